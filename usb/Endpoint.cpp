/*
 * Answers questions about one endpoint from its stored descriptor and hands transfers to the
 * device, passing itself as the endpoint to use. The interface is the only link upward:
 * configuration and device are looked up through it on each call, so it must not be null.
 */
#include "Endpoint.h"

#include "Configuration.h"
#include "Device.h"
#include "Interface.h"

USBEndpoint::USBEndpoint(uint32 index, USBInterface* interface)
    : fInterface(interface), fDescriptor(), fIndex(index)
{
}

USBEndpoint::~USBEndpoint() {}

USBInterface* USBEndpoint::Interface() const
{
	return fInterface;
}

USBConfiguration* USBEndpoint::Configuration() const
{
	return fInterface->Configuration();
}

USBDevice* USBEndpoint::Device() const
{
	return fInterface->Device();
}

const usb_endpoint_descriptor* USBEndpoint::Descriptor() const
{
	return &fDescriptor;
}

bool USBEndpoint::IsInput() const
{
	// Bit 7 of the address is the direction: 0x81 gives 0x80, an input, while 0x02 gives 0, an
	// output.
	return (fDescriptor.endpoint_address & 0x80) != 0;
}

bool USBEndpoint::IsOutput() const
{
	return (fDescriptor.endpoint_address & 0x80) == 0;
}

bool USBEndpoint::IsIsochronous() const
{
	// The low two bits hold the transfer type and higher bits are masked off, so 0x05 still counts
	// as isochronous. A control endpoint has type 0 and fails all three type tests.
	return (fDescriptor.attributes & 3) == 1;
}

bool USBEndpoint::IsBulk() const
{
	return (fDescriptor.attributes & 3) == 2;
}

bool USBEndpoint::IsInterrupt() const
{
	return (fDescriptor.attributes & 3) == 3;
}

uint8 USBEndpoint::Interval() const
{
	return fDescriptor.interval;
}

uint16 USBEndpoint::MaxPacketSize() const
{
	return fDescriptor.max_packet_size;
}

ssize_t USBEndpoint::InterruptTransfer(void* data, size_t length) const
{
	return Device()->InterruptTransfer(this, data, length);
}

ssize_t USBEndpoint::BulkTransfer(void* data, size_t length) const
{
	return Device()->BulkTransfer(this, data, length);
}
