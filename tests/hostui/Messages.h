// Messages as the add-on builds them (fields in its order), for the view tests.
#pragma once

#include <AppDefs.h>
#include <Message.h>

#include <memory>

namespace hostui_test {

// Builds messages by hand, so that a view can be tested without running the add-on. Pen holds the
// values of one pen message, by default a pen hovering at the centre, and pen_message turns them
// into fields; the other two functions take plain arguments. PictureRendererTest.cpp fills Pen by
// position, so reordering or inserting members changes what its literals mean. The caller owns the
// message it gets.
struct Pen {
	uint32 what = B_MOUSE_MOVED;
	bigtime_t when = 0;
	int32 buttons = 0;
	float x = 0.5f, y = 0.5f;
	float pressure = 0.0f;
	int32 eraser = 0;
	bool tilt = false; // an Intuos: tilt fields follow the eraser
	float tiltX = 0.0f, tiltY = 0.0f;
	int32 clicks = 0; // for B_MOUSE_DOWN
};

inline std::unique_ptr<BMessage> pen_message(const Pen& pen)
{
	auto message = std::make_unique<BMessage>(pen.what);
	message->AddInt64("when", pen.when);
	message->AddInt32("buttons", pen.buttons);
	message->AddFloat("x", pen.x);
	message->AddFloat("y", pen.y);
	message->AddFloat("be:tablet_x", pen.x);
	message->AddFloat("be:tablet_y", pen.y);
	message->AddFloat("be:tablet_pressure", pen.pressure);
	message->AddInt32("be:tablet_eraser", pen.eraser);
	if (pen.tilt) {
		message->AddFloat("be:tablet_tilt_x", pen.tiltX);
		message->AddFloat("be:tablet_tilt_y", pen.tiltY);
	}
	message->AddInt32("modifiers", 0);
	// Only a pen down carries pen.clicks: a pen up has a fixed 0, and for other messages a value
	// set in Pen is dropped.
	if (pen.what == B_MOUSE_DOWN)
		message->AddInt32("clicks", pen.clicks);
	else if (pen.what == B_MOUSE_UP)
		message->AddInt32("clicks", 0);
	return message;
}

// The relative mode of a tablet's mouse: no pressure, eraser or tilt.
inline std::unique_ptr<BMessage> cursor_message(uint32 what, bigtime_t when, int32 buttons, float x, float y)
{
	auto message = std::make_unique<BMessage>(what);
	message->AddInt64("when", when);
	message->AddInt32("buttons", buttons);
	message->AddFloat("x", x);
	message->AddFloat("y", y);
	message->AddFloat("be:tablet_x", x);
	message->AddFloat("be:tablet_y", y);
	message->AddInt32("modifiers", 0);
	// A press is fixed at 1 click, so a double click needs pen_message.
	if (what == B_MOUSE_DOWN)
		message->AddInt32("clicks", 1);
	else if (what == B_MOUSE_UP)
		message->AddInt32("clicks", 0);
	return message;
}

// Carries neither position nor buttons; PictureRendererTest.cpp expects the wheel mark where the
// move before it went.
inline std::unique_ptr<BMessage> wheel_message(bigtime_t when, float dx, float dy)
{
	auto message = std::make_unique<BMessage>(B_MOUSE_WHEEL_CHANGED);
	message->AddInt64("when", when);
	message->AddFloat("be:wheel_delta_x", dx);
	message->AddFloat("be:wheel_delta_y", dy);
	return message;
}

} // namespace hostui_test
