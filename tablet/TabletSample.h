#pragma once

#include <SupportDefs.h>

// One decoded report. The polling loop clears it before each decoding.
struct TabletSample {
	bool contact = false;
	uint32 mode = 0;    // 0 absolute (pen), 1 relative (the mouse of the Graphire family)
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
