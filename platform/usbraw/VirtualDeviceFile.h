// The virtual device file format (docs/virtual-devices.md): parsing a file into the device it
// describes. Pure functions over text and plain values; no threads, no locks, nothing blocks
// (load_virtual_device_file reads one regular file).
//
// Beyond the format document: several U: lines are one U: line in file order (so that long
// descriptor sets can be written one descriptor per line, each with its comment), and the
// device's descriptors are read by walking them by bLength: a configuration descriptor starts
// a configuration, an interface descriptor with bAlternateSetting 0 starts an interface of it
// (alternate settings and their endpoints are left out), an endpoint descriptor belongs to
// the interface before it, and any other descriptor is one of that interface's "other"
// descriptors (GET_OTHER_DESCRIPTOR). Counts inside the descriptors (bNumConfigurations,
// bNumInterfaces, bNumEndpoints, wTotalLength) are kept as written, so a file can describe
// a device that lies about them; requests for items that do not exist then fail.
#pragma once

#include <SupportDefs.h>
#include <USB_spec.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::usbraw {

// Limits that keep a hostile file cheap: a file is at most this many bytes, an E: report at
// most kMaxReportLength bytes.
constexpr size_t kMaxVirtualDeviceFileSize = 64 * 1024 * 1024;
constexpr size_t kMaxReportLength = 65535;

struct VirtualReport {
	bigtime_t time = 0;      // microseconds, as written
	bool error = false;      // "E: <time> error"
	std::vector<uint8> data; // the report's bytes
	int line = 0;            // where it was written
};

struct VirtualModifiers {
	bigtime_t time = 0;
	uint32 mask = 0;
};

struct VirtualInterface {
	usb_interface_descriptor descriptor = {};
	std::vector<usb_endpoint_descriptor> endpoints;
	std::vector<std::vector<uint8>> others; // whole descriptors in file order (HID class ...)
};

struct VirtualConfiguration {
	usb_configuration_descriptor descriptor = {};
	std::vector<uint8> block; // the configuration's whole descriptor block
	std::vector<VirtualInterface> interfaces;
};

struct VirtualDeviceContents {
	std::string name;
	bool hasIds = false; // an I: line was given
	uint16 bus = 0;
	uint16 vendor = 0;
	uint16 product = 0;
	bool hasRawDescriptors = false; // U: lines were given
	std::vector<uint8> rawDescriptors;

	// The device as requests see it (from U:, or built from I:).
	usb_device_descriptor device = {};
	std::vector<VirtualConfiguration> configurations;
	std::map<uint32, std::vector<uint8>> strings; // index -> whole string descriptor

	std::vector<VirtualReport> reports;
	std::vector<VirtualModifiers> modifiers; // in time order

	// X: faults.
	uint32 version = 0x0015;
	std::set<uint32> failConfig;
	std::set<std::pair<uint32, uint32>> failInterface;
	std::set<std::tuple<uint32, uint32, uint32>> failEndpoint;
	std::set<uint32> failSetConfiguration;
	std::set<std::pair<uint8, uint8>> failControl; // (bmRequestType, bRequest)
	bool failDeviceDescriptor = false;
	bool afterLastFail = false; // else: block
};

// Parses text; fileName is only used in the message. On failure *error is
// "<fileName>:<line>: <reason>" and false is returned. A file without U: and I: is refused
// at its last line.
bool parse_virtual_device(std::string_view text, const std::string& fileName, VirtualDeviceContents* contents,
                          std::string* error);

// Reads and parses the file at path (a regular file of at most kMaxVirtualDeviceFileSize).
bool load_virtual_device_file(const std::string& path, VirtualDeviceContents* contents, std::string* error);
// The same from an open descriptor of the file (read with pread; the offset is untouched).
bool read_virtual_device(int fd, const std::string& path, VirtualDeviceContents* contents,
                         std::string* error);

// Encodes UTF-8 text with \uXXXX escapes as UTF-16 code units (as S: lines are read). False
// with *reason set for invalid UTF-8 or a bad escape.
bool decode_string_text(std::string_view text, std::vector<uint16>* units, std::string* reason);

} // namespace platform::usbraw
