/*
 * Turns a device's raw descriptor bytes into a tree and finds items in it by position. Walk steps
 * from descriptor to descriptor by bLength, with the current configuration and interface as
 * context: a descriptor is attached to them, left out, or refused when the one it needs is
 * missing. A configuration's raw block is copied only when its end is known, at the next
 * configuration or when the walk ends. The lookups by position build on one another, so an index
 * out of range at an outer level also gives null.
 */
#include "UsbDescriptorTree.h"

#include <algorithm>
#include <cstring>

namespace platform::usbdevice {

namespace {

// Bytes beyond the record's size are dropped.
template <typename T>
void copy_descriptor(T* target, const uint8* bytes, size_t length)
{
	std::memset(target, 0, sizeof(T));
	std::memcpy(target, bytes, std::min(length, sizeof(T)));
}

} // namespace

bool UsbDescriptorTree::Walk(const uint8* bytes, size_t length, UsbDescriptorTree* tree,
                             UsbDescriptorProblem* problem)
{
	*tree = UsbDescriptorTree();
	if (length < sizeof(usb_device_descriptor)) {
		*problem = {0, "needs the 18-byte device descriptor first, has " + std::to_string(length) + " bytes"};
		return false;
	}
	copy_descriptor(&tree->device, bytes, sizeof(usb_device_descriptor));

	// Both point into vectors that may move their elements when they grow, so each is taken anew
	// after an emplace_back, and interface is cleared when a configuration is added.
	UsbConfigurationNode* configuration = nullptr;
	UsbInterfaceNode* interface = nullptr;
	bool skipping = false; // inside an alternate setting
	size_t blockStart = 0;
	auto closeBlock = [&](size_t end) {
		if (configuration != nullptr)
			configuration->block.assign(bytes + blockStart, bytes + end);
	};
	auto stop = [&](size_t at, const std::string& what) {
		closeBlock(length);
		*problem = {at, "descriptor at byte " + std::to_string(at) + what};
		return false;
	};

	size_t position = sizeof(usb_device_descriptor);
	while (position < length) {
		if (length - position < 2)
			return stop(position, " is cut short");
		size_t size = bytes[position];
		uint8 type = bytes[position + 1];
		// A length of 0 would leave position where it is, and the loop would never end.
		if (size < 2)
			return stop(position, " has bLength " + std::to_string(size));
		if (size > length - position)
			return stop(position, " runs past the end (bLength " + std::to_string(size) + ")");
		const uint8* descriptor = bytes + position;
		switch (type) {
		case USB_DESCRIPTOR_CONFIGURATION:
			// With configurations at bytes 18 and 50, the first one's block is bytes 18 to 49.
			closeBlock(position);
			tree->configurations.emplace_back();
			configuration = &tree->configurations.back();
			copy_descriptor(&configuration->descriptor, descriptor, size);
			blockStart = position;
			interface = nullptr;
			skipping = false;
			break;
		case USB_DESCRIPTOR_INTERFACE:
			if (configuration == nullptr)
				return stop(position, ": an interface before any configuration");
			// Byte 3 is bAlternateSetting. A descriptor too short to have it counts as setting 0,
			// which is also what the zero fill stores.
			skipping = size > 3 && descriptor[3] != 0;
			if (!skipping) {
				configuration->interfaces.emplace_back();
				interface = &configuration->interfaces.back();
				copy_descriptor(&interface->descriptor, descriptor, size);
			}
			break;
		case USB_DESCRIPTOR_ENDPOINT:
			if (interface == nullptr)
				return stop(position, ": an endpoint before any interface");
			if (!skipping) {
				usb_endpoint_descriptor endpoint;
				copy_descriptor(&endpoint, descriptor, size);
				interface->endpoints.push_back(endpoint);
			}
			break;
		default:
			if (configuration == nullptr)
				return stop(position, ": a descriptor before any configuration");
			// Descriptors between a configuration and its first interface, or inside an alternate
			// setting, are kept only in the configuration's block.
			if (interface != nullptr && !skipping)
				interface->others.emplace_back(descriptor, descriptor + size);
			break;
		}
		position += size;
	}
	closeBlock(length);
	return true;
}

const UsbConfigurationNode* UsbDescriptorTree::Configuration(uint32 index) const
{
	return index < configurations.size() ? &configurations[index] : nullptr;
}

const UsbInterfaceNode* UsbDescriptorTree::Interface(uint32 configuration, uint32 interface) const
{
	const UsbConfigurationNode* node = Configuration(configuration);
	if (node == nullptr || interface >= node->interfaces.size())
		return nullptr;
	return &node->interfaces[interface];
}

const usb_endpoint_descriptor* UsbDescriptorTree::Endpoint(uint32 configuration, uint32 interface,
                                                           uint32 endpoint) const
{
	const UsbInterfaceNode* node = Interface(configuration, interface);
	if (node == nullptr || endpoint >= node->endpoints.size())
		return nullptr;
	return &node->endpoints[endpoint];
}

// The first match wins when several configurations share a value.
int UsbDescriptorTree::ConfigurationIndexOfValue(uint8 value) const
{
	for (size_t i = 0; i < configurations.size(); i++) {
		if (configurations[i].descriptor.configuration_value == value)
			return int(i);
	}
	return -1;
}

std::vector<uint8> UsbDescriptorTree::DeviceBytes() const
{
	// Walk copied the bytes in unchanged, so multi-byte fields come out in the byte order they
	// were read in.
	const uint8* raw = reinterpret_cast<const uint8*>(&device);
	return std::vector<uint8>(raw, raw + sizeof(device));
}

} // namespace platform::usbdevice
