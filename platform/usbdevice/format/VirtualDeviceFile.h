// A virtual device file read whole: its description and every report, held in memory. For
// tests, fuzzers and tools that look at a file as a value; devices read their files through
// VirtualDeviceReader, which does not hold the reports.
//
// Pure functions over text and plain values; no threads, no locks, nothing blocks
// (load_virtual_device_file reads one regular file).
#pragma once

#include <SupportDefs.h>

#include <string>
#include <string_view>
#include <vector>

#include "VirtualDeviceParser.h"

namespace platform::usbdevice {

// A file of at most this many bytes is read whole.
constexpr size_t kMaxVirtualDeviceFileSize = size_t(64) * 1024 * 1024;

using VirtualReport = UsbReport;
using VirtualInterface = UsbInterfaceNode;
using VirtualConfiguration = UsbConfigurationNode;

struct VirtualDeviceContents : VirtualDeviceDescription {
	std::vector<VirtualReport> reports;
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

} // namespace platform::usbdevice

// The raw driver's tests knew the file's names in the raw driver's namespace.
namespace platform::usbraw {
using platform::usbdevice::decode_string_text;
using platform::usbdevice::kMaxReportLength;
using platform::usbdevice::kMaxVirtualDeviceFileSize;
using platform::usbdevice::load_virtual_device_file;
using platform::usbdevice::parse_virtual_device;
using platform::usbdevice::read_virtual_device;
using platform::usbdevice::VirtualConfiguration;
using platform::usbdevice::VirtualDeviceContents;
using platform::usbdevice::VirtualInterface;
using platform::usbdevice::VirtualModifiers;
using platform::usbdevice::VirtualReport;
} // namespace platform::usbraw
