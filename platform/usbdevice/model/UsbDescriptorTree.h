// The descriptor tree of one USB device, made once from the bytes its descriptors are read as:
// the 18-byte device descriptor followed by each configuration's whole block (as reading a
// Linux usbfs node yields them, and as a virtual device file's U: lines give them).
//
// One walk by bLength makes it: a configuration descriptor starts a configuration (its block
// runs to the next configuration descriptor), an interface descriptor with bAlternateSetting 0
// starts an interface of it (alternate settings and everything after them up to the next
// interface are left out), an endpoint descriptor belongs to the interface before it, and any
// other descriptor after an interface is one of that interface's "other" descriptors
// (GET_OTHER_DESCRIPTOR; HID class descriptors ...). A descriptor shorter than its record is
// zero-filled. Counts inside the descriptors (bNumConfigurations, bNumInterfaces,
// bNumEndpoints, wTotalLength) are kept as written: the tree holds what the bytes hold.
//
// The walk checks every bound. It stops at the first descriptor that is cut short, that has a
// bLength below 2 or past the end, or that stands where it cannot (an interface or another
// descriptor before any configuration, an endpoint before any interface), and says where and
// why; the tree then holds everything before that descriptor, and the block of the
// configuration it stood in runs to the end of the bytes. A virtual device file refuses such
// bytes; the usbfs backend keeps what the walk read.
//
// Plain data and pure functions: no threads, no locks, nothing blocks.
#pragma once

#include <SupportDefs.h>
#include <USB_spec.h>

#include <string>
#include <vector>

namespace platform::usbdevice {

struct UsbInterfaceNode {
	usb_interface_descriptor descriptor = {};
	std::vector<usb_endpoint_descriptor> endpoints;
	std::vector<std::vector<uint8>> others; // whole descriptors, in order
};

struct UsbConfigurationNode {
	usb_configuration_descriptor descriptor = {};
	std::vector<uint8> block; // the configuration's whole descriptor block
	std::vector<UsbInterfaceNode> interfaces;
};

// Where the walk stopped: a byte offset into the walked bytes and what is wrong there, as
// "descriptor at byte 27: an endpoint before any interface".
struct UsbDescriptorProblem {
	size_t offset = 0;
	std::string reason;
};

struct UsbDescriptorTree {
	usb_device_descriptor device = {};
	std::vector<UsbConfigurationNode> configurations;

	// Walks the bytes into *tree (replacing what it held). True when every byte was walked;
	// false with *problem set when the walk stopped early (the tree keeps what came before).
	// Fewer than 18 bytes: no tree at all ("needs the 18-byte device descriptor first, has N
	// bytes", offset 0).
	static bool Walk(const uint8* bytes, size_t length, UsbDescriptorTree* tree,
	                 UsbDescriptorProblem* problem);

	// The item at a position of the enumeration (not a descriptor value); null outside it.
	const UsbConfigurationNode* Configuration(uint32 index) const;
	const UsbInterfaceNode* Interface(uint32 configuration, uint32 interface) const;
	const usb_endpoint_descriptor* Endpoint(uint32 configuration, uint32 interface, uint32 endpoint) const;
	// The index of the configuration whose bConfigurationValue is value, or -1.
	int ConfigurationIndexOfValue(uint8 value) const;
	// The device descriptor's 18 bytes.
	std::vector<uint8> DeviceBytes() const;
};

} // namespace platform::usbdevice
