// EvdevMapper: turns the add-on's messages for one tablet into Linux input events, as the
// kernel's wacom driver would report the same tablet (the layout is TabletLayout's). Pure:
// no I/O and no clock of its own; time comes in as arguments. One object per tablet; not
// thread-safe (its owner calls it under its own lock).
//
// What a message gives:
// - B_MOUSE_DOWN, B_MOUSE_UP and B_MOUSE_MOVED carry the tool's state: a message with a
//   "be:tablet_pressure" field comes from the pen (BTN_TOOL_RUBBER when "be:tablet_eraser"
//   is not 0, else BTN_TOOL_PEN), one without it from the mouse (BTN_TOOL_MOUSE). The pen's
//   "x" and "y" times the add-on's extent give ABS_X and ABS_Y (the tablet's own counts, on
//   the kernel's range); the mouse's, the add-on's own cursor in its relative mode, times the
//   axis' maximum. The pressure times the layout's scale gives ABS_PRESSURE, the tilt times
//   64 ABS_TILT_X and ABS_TILT_Y; "buttons" bit 0, 1 and 2 give BTN_TOUCH, BTN_STYLUS and
//   BTN_STYLUS2 for the pen and BTN_LEFT, BTN_RIGHT and BTN_MIDDLE for the mouse.
// - B_MOUSE_WHEEL_CHANGED gives REL_WHEEL = -"be:wheel_delta_y" (the kernel's sign: a
//   wheel turned towards the user is negative) when it is not 0. The add-on sends a wheel
//   message for every report whose wheel movement is not 0 (and one of 0 when the wheel
//   stops), so a steady turn gives one REL_WHEEL per report, as the kernel's driver does.
// Values are rounded to the nearest count and held to the axis' range (TabletLayout): a
// position beyond the kernel's extent reads as its edge. Only what changed since the last
// event written goes out (the kernel drops unchanged values too); each group ends with
// SYN_REPORT.
//
// Proximity. The add-on sends nothing when a tool leaves the tablet: its messages only come
// while the tool is close enough to be read, and not even then while nothing changes. So:
// - a tool comes into proximity with its first message (BTN_TOOL_* 1);
// - it leaves when a message of another tool comes (its own frame first: the held buttons
//   and touch released, pressure 0, BTN_TOOL_* 0, SYN_REPORT; then the new tool's), when
//   kProximityTimeout passes without a message while no button and not the tip is held, or
//   kHeldTimeout while one is (Idle), or when the tablet goes (Leave).
// A pen held perfectly still above the tablet therefore leaves after kProximityTimeout and
// comes back with its next movement. A tool with a button or the tip held stays in for longer
// (the tip resting on the tablet, a paused drag, a side switch held): the add-on sends nothing
// while nothing changes, and sends nothing when a tool leaves either, so silence says little
// about proximity then. kHeldTimeout bounds both faults the mapper can make: a still hold of
// longer is released (and pressed again with the next message), and a tool taken out of range
// with a button held keeps it that long.
#pragma once

#include <Message.h>
#include <SupportDefs.h>

#include <array>
#include <optional>
#include <vector>

#include "TabletLayout.h"

namespace desktop {

struct EvdevEvent {
	uint16 type;
	uint16 code;
	int32 value;
	bool operator==(const EvdevEvent&) const = default;
};

class EvdevMapper {
public:
	// How long a tool stays in proximity without a message.
	static constexpr bigtime_t kProximityTimeout = 200000;
	static constexpr bigtime_t kHeldTimeout = 2000000;

	explicit EvdevMapper(const TabletLayout& layout);

	// The events for one message that reached the host at now (microseconds, any monotonic
	// clock); empty when it changes nothing or is no pointer or wheel message.
	std::vector<EvdevEvent> Map(const BMessage& message, bigtime_t now);
	// The tool's proximity out once kProximityTimeout (kHeldTimeout while it holds a button or
	// the tip) has passed since its last message.
	std::vector<EvdevEvent> Idle(bigtime_t now);
	// The tool's proximity out, whatever the time (the tablet is going).
	std::vector<EvdevEvent> Leave();
	// When Idle has something to do, or nothing while no tool is in proximity.
	std::optional<bigtime_t> Deadline() const;

	// The tool key in proximity (BTN_TOOL_PEN ...), or 0.
	uint16 Tool() const { return fTool; }

private:
	enum Axis { kX, kY, kPressure, kTiltX, kTiltY, kAxisCount };

	void _Out(std::vector<EvdevEvent>& events);
	void _Key(std::vector<EvdevEvent>& events, uint16 code, bool down);
	void _Abs(std::vector<EvdevEvent>& events, Axis axis, int32 value);

	TabletLayout fLayout;
	uint16 fTool = 0;
	uint32 fButtons = 0; // the button keys held, as the message's bits
	std::array<std::optional<int32>, kAxisCount> fAxes;
	bigtime_t fLast = 0;
};

} // namespace desktop
