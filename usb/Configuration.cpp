/*
 * Holds one configuration's descriptor and the interfaces it owns; USBDevice fills in both as a
 * friend, and until then they are empty.
 */
#include "Configuration.h"

#include "Interface.h"

USBConfiguration::USBConfiguration(uint32 index, USBDevice* device)
    : fDevice(device), fIndex(index), fDescriptor(), fInterfaces(20)
{
}

USBConfiguration::~USBConfiguration()
{
	for (int32 i = 0; i < fInterfaces.CountItems(); i++)
		delete static_cast<USBInterface*>(fInterfaces.ItemAt(i));
	fInterfaces.MakeEmpty();
}

USBDevice* USBConfiguration::Device() const
{
	return fDevice;
}

const usb_configuration_descriptor* USBConfiguration::Descriptor() const
{
	return &fDescriptor;
}

// The count the device declares; InterfaceAt can return null below it, because interfaces that
// could not be read are left out.
uint32 USBConfiguration::CountInterfaces() const
{
	return fDescriptor.number_interfaces;
}

USBInterface* USBConfiguration::InterfaceAt(uint32 index) const
{
	if (index > uint32(INT32_MAX))
		return nullptr;
	return static_cast<USBInterface*>(fInterfaces.ItemAt(int32(index)));
}
