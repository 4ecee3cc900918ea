/*
 * Gives read access to one endpoint's descriptor and starts interrupt and bulk transfers on it.
 * The interface that lists an endpoint deletes it, so pointers to it must not be used after that
 * interface is gone.
 */
#pragma once

#include <SupportDefs.h>
#include <USB_spec.h>

#include <sys/types.h>

class USBConfiguration;
class USBDevice;
class USBInterface;

class USBEndpoint {
public:
	USBEndpoint(uint32 index, USBInterface* interface);
	~USBEndpoint();
	USBEndpoint(const USBEndpoint&) = delete;
	USBEndpoint& operator=(const USBEndpoint&) = delete;

	USBInterface* Interface() const;
	USBConfiguration* Configuration() const;
	USBDevice* Device() const;
	const usb_endpoint_descriptor* Descriptor() const;

	bool IsInput() const;
	bool IsOutput() const;
	bool IsIsochronous() const;
	bool IsBulk() const;
	bool IsInterrupt() const;
	uint8 Interval() const;
	uint16 MaxPacketSize() const;

	// May block until the device answers, goes away, or the calling thread is killed.
	ssize_t InterruptTransfer(void* data, size_t length) const;
	ssize_t BulkTransfer(void* data, size_t length) const;

private:
	friend class USBDevice;

	// Borrowed, not deleted here; it must be alive whenever Configuration(), Device() or a
	// transfer is called.
	USBInterface* fInterface;
	// Starts zeroed. Descriptor() returns its address, which is valid only as long as this object.
	usb_endpoint_descriptor fDescriptor;
	uint32 fIndex;
};
