// Standard USB descriptors (USB 2.0, chapter 9): packed, little-endian on the wire.
#pragma once

#include <SupportDefs.h>

// Each record below starts with the same two bytes, length and descriptor_type, so the type can be
// checked against these values before the rest is read. The two HID types have no record of their
// own here; usb_descriptor fits their common head.
enum {
	USB_DESCRIPTOR_DEVICE = 0x01,
	USB_DESCRIPTOR_CONFIGURATION = 0x02,
	USB_DESCRIPTOR_STRING = 0x03,
	USB_DESCRIPTOR_INTERFACE = 0x04,
	USB_DESCRIPTOR_ENDPOINT = 0x05,
	USB_DESCRIPTOR_HID = 0x21,
	USB_DESCRIPTOR_HID_REPORT = 0x22,
};

struct __attribute__((packed)) usb_device_descriptor {
	uint8 length;
	uint8 descriptor_type;
	uint16 usb_version;
	uint8 device_class;
	uint8 device_subclass;
	uint8 device_protocol;
	uint8 max_packet_size_0;
	uint16 vendor_id;
	uint16 product_id;
	uint16 device_version;
	uint8 manufacturer;
	uint8 product;
	uint8 serial_number;
	uint8 num_configurations;
};
static_assert(sizeof(usb_device_descriptor) == 18);

// Packing matters for the size: the fields add up to 9 bytes, which the alignment of total_length
// would otherwise round up to 10.
struct __attribute__((packed)) usb_configuration_descriptor {
	uint8 length;
	uint8 descriptor_type;
	uint16 total_length;
	uint8 number_interfaces;
	uint8 configuration_value;
	uint8 configuration;
	uint8 attributes;
	uint8 max_power;
};
static_assert(sizeof(usb_configuration_descriptor) == 9);

struct __attribute__((packed)) usb_interface_descriptor {
	uint8 length;
	uint8 descriptor_type;
	uint8 interface_number;
	uint8 alternate_setting;
	uint8 num_endpoints;
	uint8 interface_class;
	uint8 interface_subclass;
	uint8 interface_protocol;
	uint8 interface;
};
static_assert(sizeof(usb_interface_descriptor) == 9);

// max_packet_size sits at offset 4 and interval at 6; unpacked, a padding byte would make this 8.
struct __attribute__((packed)) usb_endpoint_descriptor {
	uint8 length;
	uint8 descriptor_type;
	uint8 endpoint_address;
	uint8 attributes;
	uint16 max_packet_size;
	uint8 interval;
};
static_assert(sizeof(usb_endpoint_descriptor) == 7);

// sizeof counts one byte of string, so allocate by length: 10 means 8 bytes of text, or 4 code
// units.
struct __attribute__((packed)) usb_string_descriptor {
	uint8 length;
	uint8 descriptor_type;
	uchar string[1]; // (length - 2) / 2 UTF-16LE code units follow
};

struct __attribute__((packed)) usb_descriptor {
	uint8 length;
	uint8 descriptor_type;
	uint8 data[1]; // length - 2 bytes follow
};
