#pragma once

#include <SupportDefs.h>

// How a sample positions the pointer (TabletSample::mode).
enum {
	kAbsoluteMode = 0, // the pen: the pointer goes where the tool is
	kRelativeMode = 1, // the Graphire's mouse: its movement moves a cursor of its own
};

// One decoded report. The polling loop clears it before each decoding.
struct TabletSample {
	bool contact = false;
	uint32 mode = kAbsoluteMode;
	uint32 buttons = 0; // bits 0 to 2: primary, secondary, tertiary
	float x = 0.0f;     // tablet units, not normalised
	float y = 0.0f;
	float pressure = 0.0f; // 0.0 to 1.0
	int32 eraser = 0;      // 0, or 32 while the eraser end is used
	float wheelX = 0.0f;
	float wheelY = 0.0f;
	float tiltX = 0.0f; // -1.0 to 63/64
	float tiltY = 0.0f;
};
