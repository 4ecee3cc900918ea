#include "EvdevMapper.h"

#include <AppDefs.h>

#include <linux/input-event-codes.h>

#include <cmath>

namespace desktop {

namespace {

const uint16 kAxisCodes[] = {ABS_X, ABS_Y, ABS_PRESSURE, ABS_TILT_X, ABS_TILT_Y};
const uint16 kPenButtons[] = {BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2};
const uint16 kMouseButtons[] = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};

// The nearest count to value times scale, held to minimum..maximum (the axis' declared range,
// outside which evdev must not report; a value that is not a number is the minimum).
int32 scaled(float value, int32 scale, int32 minimum, int32 maximum)
{
	double count = double(value) * scale;
	if (!(count > minimum))
		return minimum;
	if (count >= maximum)
		return maximum;
	return static_cast<int32>(std::lround(count));
}

float find_float(const BMessage& message, const char* name, float fallback)
{
	float value;
	return message.FindFloat(name, &value) == B_OK ? value : fallback;
}

} // namespace

EvdevMapper::EvdevMapper(const TabletLayout& layout) : fLayout(layout) {}

void EvdevMapper::_Key(std::vector<EvdevEvent>& events, uint16 code, bool down)
{
	events.push_back({EV_KEY, code, down ? 1 : 0});
}

void EvdevMapper::_Abs(std::vector<EvdevEvent>& events, Axis axis, int32 value)
{
	if (fAxes[axis] == value)
		return;
	fAxes[axis] = value;
	events.push_back({EV_ABS, kAxisCodes[axis], value});
}

void EvdevMapper::_Out(std::vector<EvdevEvent>& events)
{
	if (fTool == 0)
		return;
	const uint16* keys = fTool == BTN_TOOL_MOUSE ? kMouseButtons : kPenButtons;
	for (int bit = 0; bit < 3; bit++) {
		if (fButtons & (1u << bit))
			_Key(events, keys[bit], false);
	}
	fButtons = 0;
	if (fTool != BTN_TOOL_MOUSE)
		_Abs(events, kPressure, 0);
	_Key(events, fTool, false);
	events.push_back({EV_SYN, SYN_REPORT, 0});
	fTool = 0;
}

std::vector<EvdevEvent> EvdevMapper::Map(const BMessage& message, bigtime_t now)
{
	std::vector<EvdevEvent> events;
	if (message.what == B_MOUSE_WHEEL_CHANGED) {
		float wheel = find_float(message, "be:wheel_delta_y", 0.0f);
		int32 notches = -static_cast<int32>(std::lround(wheel));
		if (!fLayout.mouse || notches == 0)
			return events;
		if (fTool != BTN_TOOL_MOUSE) {
			// Only the mouse has a wheel: it is here, though its pointer message said nothing new.
			_Out(events);
			fTool = BTN_TOOL_MOUSE;
			_Key(events, BTN_TOOL_MOUSE, true);
		}
		fLast = now;
		events.push_back({EV_REL, REL_WHEEL, notches});
		events.push_back({EV_SYN, SYN_REPORT, 0});
		return events;
	}
	if (message.what != B_MOUSE_DOWN && message.what != B_MOUSE_UP && message.what != B_MOUSE_MOVED)
		return events;

	float pressure = 0.0f;
	bool pen = message.FindFloat("be:tablet_pressure", &pressure) == B_OK;
	int32 eraser = 0;
	if (pen)
		message.FindInt32("be:tablet_eraser", &eraser);
	uint16 tool = !pen          ? uint16(BTN_TOOL_MOUSE)
	              : eraser != 0 ? uint16(BTN_TOOL_RUBBER)
	                            : uint16(BTN_TOOL_PEN);
	if ((tool == BTN_TOOL_MOUSE && !fLayout.mouse) || (tool == BTN_TOOL_RUBBER && !fLayout.eraser))
		tool = BTN_TOOL_PEN;
	if (tool != fTool) {
		_Out(events);
		fTool = tool;
		_Key(events, tool, true);
	}
	fLast = now;

	// The pen's position times the add-on's extent is the tablet's own count, on the kernel's
	// range. The mouse's is the add-on's own cursor (relative mode: its movements summed and
	// held to 0.0 to 1.0), no place on the tablet: its 0.0 to 1.0 spans the whole range.
	float x = find_float(message, "x", 0.0f);
	float y = find_float(message, "y", 0.0f);
	bool mouse = tool == BTN_TOOL_MOUSE;
	_Abs(events, kX, scaled(x, mouse ? fLayout.maxX : fLayout.extentX, 0, fLayout.maxX));
	_Abs(events, kY, scaled(y, mouse ? fLayout.maxY : fLayout.extentY, 0, fLayout.maxY));
	if (!mouse)
		_Abs(events, kPressure, scaled(pressure, fLayout.pressureScale, 0, fLayout.pressureMax));
	if (fLayout.tilt && !mouse) {
		float tiltX, tiltY;
		if (message.FindFloat("be:tablet_tilt_x", &tiltX) == B_OK)
			_Abs(events, kTiltX, scaled(tiltX, 64, kTiltMinimum, kTiltMaximum));
		if (message.FindFloat("be:tablet_tilt_y", &tiltY) == B_OK)
			_Abs(events, kTiltY, scaled(tiltY, 64, kTiltMinimum, kTiltMaximum));
	}
	int32 buttons = 0;
	message.FindInt32("buttons", &buttons);
	uint32 now3 = uint32(buttons) & 7u;
	const uint16* keys = tool == BTN_TOOL_MOUSE ? kMouseButtons : kPenButtons;
	for (int bit = 0; bit < 3; bit++) {
		uint32 mask = 1u << bit;
		if ((now3 & mask) != (fButtons & mask))
			_Key(events, keys[bit], (now3 & mask) != 0);
	}
	fButtons = now3;
	if (!events.empty())
		events.push_back({EV_SYN, SYN_REPORT, 0});
	return events;
}

std::vector<EvdevEvent> EvdevMapper::Idle(bigtime_t now)
{
	std::vector<EvdevEvent> events;
	if (std::optional<bigtime_t> deadline = Deadline(); deadline && now >= *deadline)
		_Out(events);
	return events;
}

std::vector<EvdevEvent> EvdevMapper::Leave()
{
	std::vector<EvdevEvent> events;
	_Out(events);
	return events;
}

std::optional<bigtime_t> EvdevMapper::Deadline() const
{
	// A held button or tip is no sign of the tool leaving: the add-on says nothing while the
	// pen rests on the tablet or a drag pauses, so a tool that holds one waits kHeldTimeout.
	if (fTool == 0)
		return std::nullopt;
	return fLast + (fButtons != 0 ? kHeldTimeout : kProximityTimeout);
}

} // namespace desktop
