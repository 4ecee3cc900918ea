// TabletEvent: the values of one pointer or wheel message of the add-on, taken out of the
// BMessage once, for the views that show them to people (the pretty lines, the picture).
//
// Pure: no threads, no locks; From reads the message only.
#pragma once

#include <Message.h>
#include <SupportDefs.h>

#include <optional>

struct TabletEvent {
	enum class Kind { kDown, kUp, kMoved, kWheel, kOther };

	Kind kind = Kind::kOther;
	uint32 what = 0;
	bigtime_t when = 0;
	bool hasPosition = false; // "x" and "y"
	float x = 0.0f, y = 0.0f;
	uint32 buttons = 0;
	std::optional<float> pressure; // absolute mode only
	bool eraser = false;           // "be:tablet_eraser" not 0
	std::optional<float> tiltX, tiltY;
	std::optional<float> wheelX, wheelY;
	std::optional<int32> clicks;
	uint32 modifiers = 0;

	static TabletEvent From(const BMessage& message);

	// The tip touches: the primary button is down, or there is pressure.
	bool InContact() const { return (buttons & 1) != 0 || pressure.value_or(0.0f) > 0.0f; }
	// The tool as people name it: "eraser", "pen" (absolute, with pressure) or "cursor"
	// (relative mode: the mouse of the tablet).
	const char* ToolName() const;
};
