/*
 * Holds one interface's descriptor and the endpoints that belong to it, and reaches the device
 * through its configuration. Descriptor fields are returned as stored, while requests for other
 * descriptors go to the device together with the configuration's and this interface's index.
 */
#include "Interface.h"

#include "Configuration.h"
#include "Device.h"
#include "Endpoint.h"

// The 20 is the list's growth step, not a limit on endpoints.
USBInterface::USBInterface(uint32 index, USBConfiguration* configuration)
    : fConfiguration(configuration), fDescriptor(), fIndex(index), fEndpoints(20)
{
}

USBInterface::~USBInterface()
{
	// BList stores untyped pointers and does not delete them; the cast makes the endpoint's
	// destructor run.
	for (int32 i = 0; i < fEndpoints.CountItems(); i++)
		delete static_cast<USBEndpoint*>(fEndpoints.ItemAt(i));
	fEndpoints.MakeEmpty();
}

USBConfiguration* USBInterface::Configuration() const
{
	return fConfiguration;
}

USBDevice* USBInterface::Device() const
{
	return fConfiguration->Device();
}

const usb_interface_descriptor* USBInterface::Descriptor() const
{
	return &fDescriptor;
}

uint8 USBInterface::Class() const
{
	return fDescriptor.interface_class;
}

uint8 USBInterface::Subclass() const
{
	return fDescriptor.interface_subclass;
}

uint8 USBInterface::Protocol() const
{
	return fDescriptor.interface_protocol;
}

const char* USBInterface::InterfaceString() const
{
	return nullptr;
}

uint32 USBInterface::CountEndpoints() const
{
	// Taken from the descriptor, not from the list's length, so callers still check EndpointAt()
	// for null.
	return fDescriptor.num_endpoints;
}

USBEndpoint* USBInterface::EndpointAt(uint32 index) const
{
	// BList takes a signed index: 0x80000000 would turn negative in the cast. ItemAt() itself
	// returns null past the end.
	if (index > uint32(INT32_MAX))
		return nullptr;
	return static_cast<USBEndpoint*>(fEndpoints.ItemAt(int32(index)));
}

status_t USBInterface::OtherDescriptorAt(uint32 index, usb_descriptor* descriptor, size_t length) const
{
	return Device()->GetOtherDescr(fConfiguration->fIndex, fIndex, index, descriptor, length);
}
