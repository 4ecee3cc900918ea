// Everything that describes one USB device apart from its reports: the descriptor tree, the
// string descriptors, and the faults it is made to show (a virtual device file's X: lines).
// Plain data.
#pragma once

#include <SupportDefs.h>

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "UsbDescriptorTree.h"

namespace platform::usbdevice {

struct UsbDeviceDescription : UsbDescriptorTree {
	std::map<uint32, std::vector<uint8>> strings; // index (1 to 255) -> whole string descriptor

	// Faults.
	uint32 version = 0x0015; // the raw driver version the device's node answers
	std::set<uint32> failConfig;
	std::set<std::pair<uint32, uint32>> failInterface;
	std::set<std::tuple<uint32, uint32, uint32>> failEndpoint;
	std::set<uint32> failSetConfiguration;
	std::set<std::pair<uint8, uint8>> failControl; // (bmRequestType, bRequest)
	bool failDeviceDescriptor = false;
	bool afterLastFail = false; // once the reports are used up transfers fail; else they wait

	// The HID report descriptor that GET_DESCRIPTOR (report) to an interface answers.
	std::vector<uint8> reportDescriptor;
	// A device that starts in mouse mode sends mouseReport instead of each of its reports until
	// a SET_REPORT of feature report 2 with mode byte 2 switches it to tablet mode.
	bool mouseMode = false;
	std::vector<uint8> mouseReport;
};

} // namespace platform::usbdevice
