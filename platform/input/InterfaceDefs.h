// The two system settings an input device reads: keyboard modifiers and the click speed.
#pragma once

#include <SupportDefs.h>

enum {
	B_SHIFT_KEY = 0x00000001,
	B_COMMAND_KEY = 0x00000002,
	B_CONTROL_KEY = 0x00000004,
	B_CAPS_LOCK = 0x00000008,
	B_SCROLL_LOCK = 0x00000010,
	B_NUM_LOCK = 0x00000020,
	B_OPTION_KEY = 0x00000040,
	B_MENU_KEY = 0x00000080,
};

// The keyboard modifier state: the calling thread's replay state where one is set (a virtual
// device's M: lines), else the host's answer (0 without a host).
uint32 modifiers();

// The double-click interval in microseconds, from the host (500000 without a host).
// A negative status leaves *interval unchanged.
status_t get_click_speed(bigtime_t* interval);
