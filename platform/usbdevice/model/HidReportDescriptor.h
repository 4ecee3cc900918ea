// A HID report descriptor that fits a tablet's reports, for a device that brings none of its
// own (descriptors built from a virtual device file's I: line): what a host's HID stack needs
// to bind the device and to size its interrupt transfers.
//
// One Digitizer application collection (usage Pen for the PL display tablets, whose kernel
// driver wants one, usage Digitizer for the others, as a Graphire's own descriptor has it)
// holds one input report per report id that the reports begin with, each as long as the
// longest report with that id less the id byte (bytes of 0 to 255), and the one-byte feature
// reports 2 and 3 through which a host switches the tablet's mode. A report id of 0 cannot be
// one: reports that begin with 0 make a descriptor without report ids, its one input report
// as long as the longest report. A device that starts in mouse mode also gets a boot-mouse
// application collection as report 1 (three buttons, X, Y and wheel, relative: 5 bytes with
// the id), unless its reports use id 1 themselves.
//
// Pure.
#pragma once

#include <SupportDefs.h>

#include <map>
#include <vector>

namespace platform::usbdevice {

struct HidReportShape {
	uint16 product = 0;                  // the USB product id (PL models: 0x30 to 0x35)
	std::map<uint8, size_t> longestById; // first byte -> the longest report beginning with it
	bool mouse = false;                  // a boot-mouse report 1 as well
};

std::vector<uint8> make_report_descriptor(const HidReportShape& shape);

// The boot-mouse report that a device in mouse mode sends when its file gives none: report 1,
// no button, no motion.
std::vector<uint8> default_mouse_report();

} // namespace platform::usbdevice
