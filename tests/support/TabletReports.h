// Interrupt reports as the supported tablets send them, built from the state of the tool, for
// tests that script a session report by report. One encoder per report layout; each writes only
// the bits that layout carries. Pure functions.
#pragma once

#include <SupportDefs.h>

#include <string>
#include <vector>

#include "TestTablets.h"

struct ToolState {
	bool inRange = true; // the tool is near enough to be reported (no effect on Wacom USB reports)
	uint16 x = 0;        // tablet counts
	uint16 y = 0;
	// Tip pressure in the layout's own counts: Wacom USB 0 to 247 (sent as the signed byte
	// count - 120), Graphire 0 to 65535, Intuos 0 to 1023, PL 0 to 255.
	uint32 pressure = 0;
	bool tip = false;    // the tip switch, where the layout has one (Graphire, PL)
	uint32 side = 0;     // side switches: 2 the lower, 4 the upper
	bool eraser = false; // the eraser end (Wacom USB, Graphire, PL)
	uint8 tiltX = 64;    // the raw 7-bit tilt fields of the Intuos layout (64: upright)
	uint8 tiltY = 64;
	// The Graphire's mouse, instead of the pen:
	bool mouse = false;
	uint32 mouseButtons = 0; // 1 left, 2 right, 4 middle
	int8 wheel = 0;          // movement of the wheel in this report
	uint8 distance = 40;     // closeness to the tablet; above 29 the mouse is in contact
};

// The report of the layout, of exactly the length its tablets send.
std::vector<uint8> encode_report(test_layout layout, const ToolState& tool);
// "E: <seconds>.<microseconds> <length> <hex bytes>\n", a report line of a virtual device file.
std::string report_line(bigtime_t time, const std::vector<uint8>& report);
// "I: 3 056a <product>\n".
std::string wacom_ids_line(uint16 product);

// The E: lines of a virtual device file, in file order (error lines and continuation lines are
// left out): the report's time in microseconds and its bytes.
struct FileReport {
	bigtime_t time;
	std::vector<uint8> bytes;
};
std::vector<FileReport> file_reports(const std::string& deviceFile);
