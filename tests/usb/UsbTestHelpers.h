// Small builders for the USB tests: descriptor bytes, U: lines, stderr capture.
#pragma once

#include <SupportDefs.h>
#include <USB_spec.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace usbtest {

using Bytes = std::vector<uint8>;

// Multi-byte fields go out low byte first, as USB wants them: the default vendor 0x056a becomes 6a
// 05. The string indexes default to 0, which in USB means the device has no such string.
inline Bytes device_descriptor(uint8 configurations, uint16 vendor = 0x056a, uint16 product = 0x0010,
                               uint8 manufacturer = 0, uint8 productString = 0, uint8 serial = 0)
{
	return {18,
	        USB_DESCRIPTOR_DEVICE,
	        0x10,
	        0x01,
	        0,
	        0,
	        0,
	        8,
	        uint8(vendor & 0xff),
	        uint8(vendor >> 8),
	        uint8(product & 0xff),
	        uint8(product >> 8),
	        0x23,
	        0x01,
	        manufacturer,
	        productString,
	        serial,
	        configurations};
}

// The total length is written as given, not worked out from the parts that follow. A caller whose
// reader relies on it must pass the sum: 9 + 9 + 7 = 25 for one interface with one endpoint.
inline Bytes configuration_descriptor(uint8 interfaces, uint8 value = 1, uint16 totalLength = 0)
{
	return {9,
	        USB_DESCRIPTOR_CONFIGURATION,
	        uint8(totalLength & 0xff),
	        uint8(totalLength >> 8),
	        interfaces,
	        value,
	        0,
	        0x80,
	        50};
}

inline Bytes interface_descriptor(uint8 number, uint8 endpoints, uint8 interfaceClass = 3,
                                  uint8 alternate = 0)
{
	return {9, USB_DESCRIPTOR_INTERFACE, number, alternate, endpoints, interfaceClass, 1, 2, 0};
}

// The defaults describe an interrupt endpoint (attributes 3) with 8-byte packets. Bit 7 of the
// address gives the direction, so 0x81 is IN and 0x01 is OUT.
inline Bytes endpoint_descriptor(uint8 address, uint8 attributes = 3, uint16 maxPacket = 8,
                                 uint8 interval = 10)
{
	return {7,          USB_DESCRIPTOR_ENDPOINT, address,
	        attributes, uint8(maxPacket & 0xff), uint8(maxPacket >> 8),
	        interval};
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for (const Bytes& part : parts)
		all.insert(all.end(), part.begin(), part.end());
	return all;
}

inline std::string hex(const Bytes& bytes)
{
	static const char kDigits[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < bytes.size(); i++) {
		// The space goes before each byte but the first, so no blank trails: {0x05, 0x1a} gives
		// "05 1a", and no bytes give an empty string.
		if (i > 0)
			out += ' ';
		out += kDigits[bytes[i] >> 4];
		out += kDigits[bytes[i] & 0xf];
	}
	return out;
}

// "U: <hex>\n" for the bytes.
inline std::string u_line(const Bytes& bytes)
{
	return "U: " + hex(bytes) + "\n";
}

} // namespace usbtest
