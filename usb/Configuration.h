/*
 * Declares one node of the tree that USBDevice builds: it points back to its device and owns the
 * interfaces below it.
 */
#pragma once

#include <List.h>
#include <SupportDefs.h>
#include <USB_spec.h>

class USBDevice;
class USBInterface;

class USBConfiguration {
public:
	USBConfiguration(uint32 index, USBDevice* device);
	~USBConfiguration(); // deletes its interfaces
	USBConfiguration(const USBConfiguration&) = delete;
	USBConfiguration& operator=(const USBConfiguration&) = delete;

	USBDevice* Device() const;
	const usb_configuration_descriptor* Descriptor() const;
	uint32 CountInterfaces() const;
	USBInterface* InterfaceAt(uint32 index) const;

private:
	friend class USBDevice;
	friend class USBInterface; // its requests carry the configuration's index

	USBDevice* fDevice;
	// The number the driver knows this configuration by; it can differ from the position in the
	// device's list.
	uint32 fIndex;
	usb_configuration_descriptor fDescriptor;
	BList fInterfaces;
};
