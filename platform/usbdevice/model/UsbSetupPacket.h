// The setup packet of a USB control transfer (USB 2.0, 9.3): 8 bytes, little-endian on the
// wire, as this host stores them.
#pragma once

#include <SupportDefs.h>

namespace platform::usbdevice {

struct __attribute__((packed)) UsbSetupPacket {
	uint8 requestType; // bmRequestType: bit 7 the direction (1 = device to host), bits 5-6 the
	                   // type (0 standard, 1 class), bits 0-4 the recipient (0 device, 1
	                   // interface, 2 endpoint)
	uint8 request;     // bRequest
	uint16 value;      // wValue
	uint16 index;      // wIndex
	uint16 length;     // wLength
};
static_assert(sizeof(UsbSetupPacket) == 8);

} // namespace platform::usbdevice
