// What input-host knows of the USB devices present, for --list and --device: the device
// list from the USB directory and sysfs, and the selectors that name tablets.
//
// parse_device_selector and DeviceSelector::Matches are pure. describe_usb_node and
// list_usb_devices read the file system (the node's descriptor, sysfs); they block only for
// those reads and may be called from any thread.
#pragma once

#include <SupportDefs.h>

#include <optional>
#include <string>
#include <vector>

namespace desktop {

struct UsbDeviceInfo {
	std::string node; // host path of the node
	int32 bus = -1;   // -1: not known
	int32 device = -1;
	bool haveIds = false;
	uint16 vendor = 0;
	uint16 product = 0;
	std::string productString;        // sysfs' "product" (a virtual device file: its N: line's name)
	std::vector<std::string> drivers; // the drivers bound to its interfaces, in interface order
	bool mayOpen = false;             // this user may open it as input-host does (usbfs: for
	                                  // reading and writing; a virtual device file: for reading)
	std::string openError;            // why not, when not
};

// Reads what the system says of the node at hostPath. sysfs (/sys/dev/char/M:m) gives the
// numbers, ids and drivers of a real device; a virtual device file (a regular file) gives its
// ids and name from its description, read as the raw driver reads it; any other character
// node its ids from the first 18 bytes it yields. Bus and device come from the path
// (.../BBB/DDD) where sysfs does not give them and they are numbers.
UsbDeviceInfo describe_usb_node(const std::string& hostPath);
// Every node under root (root/<bus>/<device>), in path order.
std::vector<UsbDeviceInfo> list_usb_devices(const std::string& root);

// --device: "BUS:DEVICE" in decimal (001:002, 1:2), "VENDOR:PRODUCT" as four hexadecimal
// digits each (056a:0010), or a node path (anything with a '/').
struct DeviceSelector {
	enum class Kind { kBusDevice, kVendorProduct, kPath };
	Kind kind = Kind::kPath;
	int32 bus = 0, device = 0;
	uint16 vendor = 0, product = 0;
	std::string path;

	bool Matches(const UsbDeviceInfo& info) const;
};

// The selector, or nothing with *error set.
std::optional<DeviceSelector> parse_device_selector(const std::string& text, std::string* error);

// Where the project's udev rule is and how to load it: named by the line below.
constexpr const char* kUdevRule = "70-wacom-usb-tablet.rules";

// The line for a node this user may not open, when it is a supported tablet (one line with the
// fix); nothing for any other device (hubs, keyboards ...), which the add-on would refuse anyway.
std::optional<std::string> permission_line(const UsbDeviceInfo& info);

// The lines of --list: a heading, then one line per device.
std::vector<std::string> format_device_list(const std::vector<UsbDeviceInfo>& devices);

} // namespace desktop
