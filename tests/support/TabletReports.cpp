#include "TabletReports.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::vector<uint8> wacom_usb_report(const ToolState& tool)
{
	uint8 status = (tool.eraser ? 0x20 : 0) | ((tool.side & 2) != 0 ? 0x40 : 0);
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

std::vector<uint8> pl_report(const ToolState& tool)
{
	uint32 pressure = tool.pressure & 0xFF;
	uint8 buttons = (tool.tip ? 0x08 : 0) | ((tool.side & 2) != 0 ? 0x10 : 0) |
	                ((tool.side & 4) != 0 ? 0x20 : 0) | ((pressure & 1) != 0 ? 0x04 : 0);
	return {0x02,
	        (uint8)(tool.inRange ? 0x20 : 0),
	        (uint8)(tool.x >> 8),
	        (uint8)(tool.x & 0xFF),
	        buttons,
	        (uint8)(tool.y >> 8),
	        (uint8)(tool.y & 0xFF),
	        (uint8)(pressure >> 1)};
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
