/*
 * Copies the fields of a message into a plain struct, each looked up by name and type. A field
 * that is not found leaves the struct's default or an empty optional, so a reader can tell a
 * missing pressure from a zero one.
 */
#include "TabletEvent.h"

#include <AppDefs.h>

TabletEvent TabletEvent::From(const BMessage& message)
{
	TabletEvent event;
	event.what = message.what;
	switch (message.what) {
	case B_MOUSE_DOWN:
		event.kind = Kind::kDown;
		break;
	case B_MOUSE_UP:
		event.kind = Kind::kUp;
		break;
	case B_MOUSE_MOVED:
		event.kind = Kind::kMoved;
		break;
	case B_MOUSE_WHEEL_CHANGED:
		event.kind = Kind::kWheel;
		break;
	default:
		break;
	}
	int64 when;
	if (message.FindInt64("when", &when) == B_OK)
		event.when = when;
	float x, y;
	// A position counts only with both coordinates; with one alone, x and y stay 0.
	if (message.FindFloat("x", &x) == B_OK && message.FindFloat("y", &y) == B_OK) {
		event.hasPosition = true;
		event.x = x;
		event.y = y;
	}
	int32 value;
	if (message.FindInt32("buttons", &value) == B_OK)
		event.buttons = uint32(value);
	if (message.FindInt32("modifiers", &value) == B_OK)
		event.modifiers = uint32(value);
	if (message.FindInt32("be:tablet_eraser", &value) == B_OK)
		event.eraser = value != 0;
	if (message.FindInt32("clicks", &value) == B_OK)
		event.clicks = value;
	float number;
	if (message.FindFloat("be:tablet_pressure", &number) == B_OK)
		event.pressure = number;
	if (message.FindFloat("be:tablet_tilt_x", &number) == B_OK)
		event.tiltX = number;
	if (message.FindFloat("be:tablet_tilt_y", &number) == B_OK)
		event.tiltY = number;
	if (message.FindFloat("be:wheel_delta_x", &number) == B_OK)
		event.wheelX = number;
	if (message.FindFloat("be:wheel_delta_y", &number) == B_OK)
		event.wheelY = number;
	return event;
}

const char* TabletEvent::ToolName() const
{
	if (eraser)
		return "eraser";
	// Tests that a pressure is present, not its value: a pen hovering at pressure 0 is still a
	// pen.
	return pressure ? "pen" : "cursor";
}
