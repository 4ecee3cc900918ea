/*
 * Packs a ToolState into the bytes of one report, and carries reports to and from the text of a
 * virtual device file. encode_report hands the state to the encoder of its layout. report_line
 * writes the time, the byte count and the bytes in the form that file_reports parses, so a report
 * survives the round trip.
 */
#include "TabletReports.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace {

std::vector<uint8> wacom_usb_report(const ToolState& tool)
{
	uint8 status = (tool.eraser ? 0x20 : 0) | ((tool.side & 2) != 0 ? 0x40 : 0);
	// The pressure is shifted to a signed byte: 0 becomes -120 (0x88), 120 becomes 0 and 247
	// becomes 127.
	return {0x00,
	        (uint8)(tool.x & 0xFF),
	        (uint8)(tool.x >> 8),
	        (uint8)(tool.y & 0xFF),
	        (uint8)(tool.y >> 8),
	        status,
	        (uint8)(int8)((int32)tool.pressure - 120)};
}

std::vector<uint8> graphire_report(const ToolState& tool)
{
	uint8 status = tool.inRange ? 0x80 : 0;
	uint8 low;
	uint8 high;
	// Pen and mouse share the last two bytes: wheel and distance for the mouse, pressure for the
	// pen.
	if (tool.mouse) {
		status |= 0x40 | (tool.mouseButtons & 7);
		low = (uint8)tool.wheel;
		high = tool.distance;
	} else {
		status |= (tool.eraser ? 0x20 : 0) | (tool.tip ? 1 : 0) | (tool.side & 6);
		low = (uint8)(tool.pressure & 0xFF);
		high = (uint8)(tool.pressure >> 8);
	}
	return {0x02,
	        status,
	        (uint8)(tool.x & 0xFF),
	        (uint8)(tool.x >> 8),
	        (uint8)(tool.y & 0xFF),
	        (uint8)(tool.y >> 8),
	        low,
	        high};
}

std::vector<uint8> intuos_report(const ToolState& tool)
{
	uint8 status = (tool.inRange ? 0x60 : 0x20) | (tool.side & 6);
	uint32 pressure = tool.pressure & 0x3FF;
	// Pressure and tilt straddle bytes: pressure 1023 with both tilts 64 ends in ff e0 40, where
	// e0 holds the two low pressure bits above the six high bits of tiltX.
	return {0x02,
	        status,
	        (uint8)(tool.x >> 8),
	        (uint8)(tool.x & 0xFF),
	        (uint8)(tool.y >> 8),
	        (uint8)(tool.y & 0xFF),
	        (uint8)(pressure >> 2),
	        (uint8)(((pressure & 3) << 6) | ((tool.tiltX & 0x7F) >> 1)),
	        (uint8)(((tool.tiltX & 1) << 7) | (tool.tiltY & 0x7F)),
	        0x00};
}

// Seven-bit fields: x and y as two seven-bit bytes below two bits of a status byte, the
// pressure sent signed (its highest bit inverted), byte 4 bit 5 the upper side switch or, held
// for as long as it is near, the eraser.
std::vector<uint8> pl_report(const ToolState& tool)
{
	// Pressure 0 becomes 0x80, sent as 0x40 in the last byte with bit 2 of buttons clear; 255
	// becomes 0x7f, sent as 0x3f with that bit set.
	uint32 pressure = (tool.pressure & 0xFF) ^ 0x80;
	bool upper = (tool.side & 4) != 0 || tool.eraser;
	uint8 status = (uint8)((tool.inRange ? 0x40 : 0) | ((tool.x >> 14) & 3));
	uint8 buttons = (uint8)((tool.tip ? 0x08 : 0) | ((tool.side & 2) != 0 ? 0x10 : 0) | (upper ? 0x20 : 0) |
	                        ((pressure & 1) << 2) | ((tool.y >> 14) & 3));
	return {0x02,
	        status,
	        (uint8)((tool.x >> 7) & 0x7F),
	        (uint8)(tool.x & 0x7F),
	        buttons,
	        (uint8)((tool.y >> 7) & 0x7F),
	        (uint8)(tool.y & 0x7F),
	        (uint8)((pressure >> 1) & 0x7F)};
}

} // namespace

std::vector<uint8> encode_report(test_layout layout, const ToolState& tool)
{
	switch (layout) {
	case kWacomUSBLayout:
		return wacom_usb_report(tool);
	case kGraphireLayout:
		return graphire_report(tool);
	case kIntuosLayout:
		return intuos_report(tool);
	case kPLLayout:
		return pl_report(tool);
	}
	return {};
}

std::string report_line(bigtime_t time, const std::vector<uint8>& report)
{
	char head[64];
	// The fraction is padded to six digits because file_reports reads it back as a whole number of
	// microseconds.
	std::snprintf(head, sizeof(head), "E: %" PRId64 ".%06" PRId64 " %zu", time / 1000000, time % 1000000,
	              report.size());
	std::string line = head;
	for (uint8 byte : report) {
		char hex[4];
		std::snprintf(hex, sizeof(hex), " %02x", byte);
		line += hex;
	}
	return line + "\n";
}

std::string wacom_ids_line(uint16 product)
{
	char line[32];
	std::snprintf(line, sizeof(line), "I: 3 056a %04x\n", product);
	return line;
}

std::vector<FileReport> file_reports(const std::string& deviceFile)
{
	std::vector<FileReport> reports;
	std::istringstream lines(deviceFile);
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("E: ", 0) != 0)
			continue;
		std::istringstream fields(line.substr(3));
		std::string time;
		std::string length;
		fields >> time >> length;
		size_t dot = time.find('.');
		if (dot == std::string::npos || length == "error")
			continue;
		FileReport report;
		// Needs a six-digit fraction: "1.010000" gives 1010000.
		report.time = std::stoll(time.substr(0, dot)) * 1000000 + std::stoll(time.substr(dot + 1));
		size_t count = std::stoul(length);
		// Stops at the stated length or at the first field that is not hexadecimal, so a short
		// line gives fewer bytes.
		for (unsigned byte; report.bytes.size() < count && fields >> std::hex >> byte;)
			report.bytes.push_back((uint8)byte);
		reports.push_back(report);
	}
	return reports;
}
