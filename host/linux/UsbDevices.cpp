/*
 * Finds USB device nodes, describes each one, and matches or prints the descriptions. Listing
 * walks the bus directories and describes every node found; a description draws on the node
 * itself, on sysfs or on a virtual device's file, whichever applies. Selectors parsed from the
 * user's text are then compared with those descriptions, and the table and the permission hint are
 * made from them. Missing information is not an error: the fields concerned keep their defaults,
 * and haveIds tells whether the ids count.
 */
#include "UsbDevices.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "TabletLayout.h"
#include "VirtualDeviceReader.h"

namespace fs = std::filesystem;

namespace desktop {

namespace {

// Gives the first line of a sysfs file without trailing blanks. A file that is missing or cannot
// be read gives an empty string, which parse_number then refuses.
std::string read_attribute(const fs::path& path)
{
	std::ifstream file(path);
	std::string value;
	std::getline(file, value);
	while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
		value.pop_back();
	return value;
}

// True only when the whole text is a number that fits T: "012" in base 10 gives 12, while an empty
// text, a leading space or a value too large gives false. With trailing characters the result is
// false although *value has been set ("12ab" leaves 12), so callers that need certainty check the
// result.
template <typename T>
bool parse_number(const std::string& text, int base, T* value)
{
	if (text.empty())
		return false;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
	return error == std::errc() && end == text.data() + text.size();
}

// Exactly four digits here and at most three in is_decimal, so no text passes both: "0560:0010"
// can only be ids and "001:002" only a bus and device.
bool is_hex4(const std::string& text)
{
	return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); });
}

bool is_decimal(const std::string& text)
{
	return !text.empty() && text.size() <= 3 &&
	       std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

namespace {

// A virtual device file is only read, as the raw driver reads it: the user may open it when
// the file may be read, and its ids and name are those of its description. Only a regular
// file is read: a FIFO's lines would be taken from the reader that serves it.
void describe_virtual_file(const std::string& hostPath, UsbDeviceInfo* info)
{
	int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		info->openError = std::generic_category().message(errno);
		return;
	}
	// Set before the description is read, so a file that opens but does not parse is listed as
	// openable, without ids.
	info->mayOpen = true;
	platform::usbdevice::VirtualDeviceReader reader(fd, hostPath);
	std::string error;
	if (reader.ReadDescription(&error)) {
		const platform::usbdevice::VirtualDeviceDescription& description = reader.Description();
		info->haveIds = true;
		info->vendor = description.device.vendor_id;
		info->product = description.device.product_id;
		info->productString = description.name;
	}
	close(fd);
}

} // namespace

// Tries three sources in turn: a regular file is a virtual device, a character device with a sysfs
// entry is read from there, and anything else falls back to the descriptor and the path.
UsbDeviceInfo describe_usb_node(const std::string& hostPath)
{
	UsbDeviceInfo info;
	info.node = hostPath;
	fs::path path(hostPath);
	// Zeroed so that the device numbers read further down are defined even when stat fails.
	struct stat st {};
	bool found = stat(hostPath.c_str(), &st) == 0;
	if (found && S_ISREG(st.st_mode)) {
		describe_virtual_file(hostPath, &info);
		// The last two parts of the path are taken as bus and device, as under /dev/bus/usb: a
		// file 001/002 gives 1 and 2. Names that do not start with a digit leave the defaults.
		parse_number(path.parent_path().filename().string(), 10, &info.bus);
		parse_number(path.filename().string(), 10, &info.device);
		return info;
	}

	// Read and write access is what the answer is about, so this open is separate from the
	// read-only one in the fallback. The descriptor is closed at once.
	int fd = open(hostPath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
	if (fd >= 0) {
		info.mayOpen = true;
		close(fd);
	} else {
		info.openError = std::generic_category().message(errno);
	}

	bool character = found && S_ISCHR(st.st_mode);
	std::error_code failure;
	// The node's device numbers lead to its sysfs directory: 189 and 1 give /sys/dev/char/189:1.
	// This works whatever the node's path is.
	fs::path sys = fs::path("/sys/dev/char") / fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
	if (character && fs::exists(sys / "idVendor", failure)) {
		// Both ids must parse; one alone does not set haveIds.
		info.haveIds = parse_number(read_attribute(sys / "idVendor"), 16, &info.vendor) &&
		               parse_number(read_attribute(sys / "idProduct"), 16, &info.product);
		parse_number(read_attribute(sys / "busnum"), 10, &info.bus);
		parse_number(read_attribute(sys / "devnum"), 10, &info.device);
		info.productString = read_attribute(sys / "product");
		// The interfaces are the subdirectories named <device>:<configuration>.<interface>.
		fs::path device = fs::canonical(sys, failure);
		// The interface number is kept beside the driver only for sorting, as a directory is read
		// in no particular order.
		std::vector<std::pair<int, std::string>> interfaces;
		for (const fs::directory_entry& entry : fs::directory_iterator(device, failure)) {
			std::string name = entry.path().filename().string();
			if (name.find(':') == std::string::npos)
				continue;
			int number = 0;
			parse_number(read_attribute(entry.path() / "bInterfaceNumber"), 16, &number);
			std::string driver;
			// The link's last part is the driver's name. An interface with no driver bound has no
			// link; its empty name is kept, so the list still has one entry per interface.
			fs::path link = fs::read_symlink(entry.path() / "driver", failure);
			if (!failure)
				driver = link.filename().string();
			failure.clear();
			interfaces.emplace_back(number, driver);
		}
		std::sort(interfaces.begin(), interfaces.end());
		for (auto& [number, driver] : interfaces)
			info.drivers.push_back(driver);
		return info;
	}

	// A usbfs node without a sysfs entry (a container's copy of /dev/bus/usb): the ids of the
	// device descriptor it yields.
	int readable = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	// Only a character device is asked for a descriptor; bytes from any other kind of file would
	// not be ids.
	if (readable >= 0 && character) {
		uint8 descriptor[18];
		// A USB device descriptor is 18 bytes long and starts with that length and the type 1. A
		// short read or other content leaves haveIds unset.
		if (pread(readable, descriptor, sizeof(descriptor), 0) == ssize_t(sizeof(descriptor)) &&
		    descriptor[0] == 18 && descriptor[1] == 1) {
			info.haveIds = true;
			// Descriptor fields are little-endian: the bytes 6a 05 make 0x056a.
			info.vendor = uint16(descriptor[8] | (descriptor[9] << 8));
			info.product = uint16(descriptor[10] | (descriptor[11] << 8));
		}
	}
	if (readable >= 0)
		close(readable);
	parse_number(path.parent_path().filename().string(), 10, &info.bus);
	parse_number(path.filename().string(), 10, &info.device);
	return info;
}

// Expects two levels, bus directories with nodes inside. A root that is missing or unreadable
// gives an empty list, since the iterators report through the error code instead of throwing.
std::vector<UsbDeviceInfo> list_usb_devices(const std::string& root)
{
	std::vector<std::string> nodes;
	std::error_code failure;
	for (const fs::directory_entry& bus : fs::directory_iterator(root, failure)) {
		if (!bus.is_directory(failure))
			continue;
		for (const fs::directory_entry& node : fs::directory_iterator(bus.path(), failure)) {
			if (!node.is_directory(failure))
				nodes.push_back(node.path().string());
		}
	}
	// Sorting the paths as text gives bus and device order because usbfs pads its names with
	// zeros: 001/009 comes before 001/010.
	std::sort(nodes.begin(), nodes.end());
	std::vector<UsbDeviceInfo> devices;
	devices.reserve(nodes.size());
	for (const std::string& node : nodes)
		devices.push_back(describe_usb_node(node));
	return devices;
}

std::optional<DeviceSelector> parse_device_selector(const std::string& text, std::string* error)
{
	DeviceSelector selector;
	// Tested first, so a path that contains a colon is still a path.
	if (text.find('/') != std::string::npos) {
		selector.kind = DeviceSelector::Kind::kPath;
		selector.path = text;
		return selector;
	}
	size_t colon = text.find(':');
	// Exactly one colon is allowed; "1:2:3" falls through to the error.
	if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
		std::string left = text.substr(0, colon), right = text.substr(colon + 1);
		if (is_hex4(left) && is_hex4(right)) {
			selector.kind = DeviceSelector::Kind::kVendorProduct;
			parse_number(left, 16, &selector.vendor);
			parse_number(right, 16, &selector.product);
			return selector;
		}
		if (is_decimal(left) && is_decimal(right)) {
			selector.kind = DeviceSelector::Kind::kBusDevice;
			parse_number(left, 10, &selector.bus);
			parse_number(right, 10, &selector.device);
			return selector;
		}
	}
	// The caller may pass null when it does not want the text.
	if (error == nullptr)
		return std::nullopt;
	*error = "\"" + text +
	         "\" names no device: give BUS:DEVICE (001:002), VENDOR:PRODUCT (056a:0010) or the node's path "
	         "(/dev/bus/usb/001/002)";
	return std::nullopt;
}

bool DeviceSelector::Matches(const UsbDeviceInfo& info) const
{
	switch (kind) {
	case Kind::kBusDevice:
		return info.bus == bus && info.device == device;
	case Kind::kVendorProduct:
		// Without haveIds the id fields hold no real values, so they are not compared. Several
		// devices of one model all match.
		return info.haveIds && info.vendor == vendor && info.product == product;
	case Kind::kPath: {
		std::error_code failure;
		// Equal text matches even when the node no longer exists, where the comparison below
		// fails.
		if (info.node == path)
			return true;
		// Finds the same node under another name, such as a symbolic link. An error counts as no
		// match.
		return fs::equivalent(fs::path(info.node), fs::path(path), failure);
	}
	}
	return false;
}

std::optional<std::string> permission_line(const UsbDeviceInfo& info)
{
	// The hint is meant for supported tablets only, so a device with unknown ids or another model
	// gives nothing.
	if (!info.haveIds)
		return std::nullopt;
	std::optional<std::string> model = tablet_model_name(info.vendor, info.product);
	if (!model)
		return std::nullopt;
	return fmt::format("input-host: cannot open {} ({:04x}:{:04x}) at {}: {}. Give your user access with the "
	                   "project's udev rule {} (the package installs it; or copy packaging/udev/{} to "
	                   "/etc/udev/rules.d/), then: sudo udevadm control --reload && sudo udevadm trigger "
	                   "--subsystem-match=usb --attr-match=idVendor=056a. It is tried again as soon as its "
	                   "permissions change.",
	                   *model, info.vendor, info.product, info.node,
	                   info.openError.empty() ? "permission denied" : info.openError, kUdevRule, kUdevRule);
}

// Works in two passes: all rows are built first, because the column widths depend on the longest
// entry of each. The header is returned even when there are no devices.
std::vector<std::string> format_device_list(const std::vector<UsbDeviceInfo>& devices)
{
	struct Row {
		std::string where, id, model, drivers, access, node;
	};
	std::vector<Row> rows;
	rows.reserve(devices.size());
	// The columns are as wide as their longest entry, and at least as wide as a model's name.
	size_t modelWidth = 32, driversWidth = 14, accessWidth = 0;
	for (const UsbDeviceInfo& info : devices) {
		Row row;
		// Both numbers must be known, or a dash is shown; 1 and 2 give 001:002, the form that
		// parse_device_selector accepts.
		row.where = info.bus >= 0 && info.device >= 0 ? fmt::format("{:03}:{:03}", info.bus, info.device)
		                                              : std::string("-");
		row.id = info.haveIds ? fmt::format("{:04x}:{:04x}", info.vendor, info.product) : "-";
		if (info.haveIds) {
			if (std::optional<std::string> name = tablet_model_name(info.vendor, info.product))
				row.model = *name;
		}
		if (row.model.empty())
			row.model = info.productString.empty() ? "(not a supported tablet)"
			                                       : "(not a supported tablet: " + info.productString + ")";
		for (const std::string& driver : info.drivers) {
			std::string shown = driver.empty() ? "none" : driver;
			if (row.drivers.find(shown) == std::string::npos)
				row.drivers += (row.drivers.empty() ? "" : ",") + shown;
		}
		// A dash means that no interfaces are known, as for a virtual file or a node without
		// sysfs, whereas "none" stands for an interface without a driver.
		if (row.drivers.empty())
			row.drivers = info.drivers.empty() ? "-" : "none";
		row.access = info.mayOpen ? "may open" : "may not open (" + info.openError + ")";
		row.node = info.node;
		modelWidth = std::max(modelWidth, row.model.size());
		driversWidth = std::max(driversWidth, row.drivers.size());
		accessWidth = std::max(accessWidth, row.access.size());
		rows.push_back(std::move(row));
	}
	std::vector<std::string> lines;
	// The last heading needs no width, as the node's path below it has no heading of its own.
	lines.push_back(fmt::format("{:<8} {:<9} {:<{}} {:<{}} {}", "BUS:DEV", "ID", "MODEL", modelWidth,
	                            "DRIVER", driversWidth, "THIS USER"));
	for (const Row& row : rows)
		lines.push_back(fmt::format("{:<8} {:<9} {:<{}} {:<{}} {:<{}}  {}", row.where, row.id, row.model,
		                            modelWidth, row.drivers, driversWidth, row.access, accessWidth,
		                            row.node));
	return lines;
}

} // namespace desktop
