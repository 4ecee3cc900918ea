/*
 * Represents one interface of a configuration, linking upward to the configuration it was built
 * with and downward to the endpoints it owns. Deleting it ends the life of those endpoints and of
 * the descriptor that Descriptor() points to.
 */
#pragma once

#include <List.h>
#include <SupportDefs.h>
#include <USB_spec.h>

class USBConfiguration;
class USBDevice;
class USBEndpoint;

class USBInterface {
public:
	USBInterface(uint32 index, USBConfiguration* configuration);
	~USBInterface(); // deletes its endpoints
	USBInterface(const USBInterface&) = delete;
	USBInterface& operator=(const USBInterface&) = delete;

	USBConfiguration* Configuration() const;
	USBDevice* Device() const;
	const usb_interface_descriptor* Descriptor() const;
	uint8 Class() const;
	uint8 Subclass() const;
	uint8 Protocol() const;
	const char* InterfaceString() const; // always null
	uint32 CountEndpoints() const;
	USBEndpoint* EndpointAt(uint32 index) const;
	status_t OtherDescriptorAt(uint32 index, usb_descriptor* descriptor, size_t length) const;

private:
	friend class USBDevice;

	// Borrowed; Device() and OtherDescriptorAt() follow it, so it must still exist when they are
	// called.
	USBConfiguration* fConfiguration;
	usb_interface_descriptor fDescriptor;
	uint32 fIndex;
	// Owned USBEndpoint pointers, in the order that EndpointAt() indexes.
	BList fEndpoints;
};
