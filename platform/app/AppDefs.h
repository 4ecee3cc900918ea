// Message codes of the application kit.
#pragma once

#include <SupportDefs.h>

// Gives messages four-character codes and mouse buttons single-bit values, so primary and tertiary
// together make 0x05.
enum {
	B_MOUSE_DOWN = '_MDN',          // 0x5F4D444E
	B_MOUSE_UP = '_MUP',            // 0x5F4D5550
	B_MOUSE_MOVED = '_MMV',         // 0x5F4D4D56
	B_MOUSE_WHEEL_CHANGED = '_MWC', // 0x5F4D5743
	B_NODE_MONITOR = '_NDM',
	B_QUIT_REQUESTED = '_QRQ',
};

enum {
	B_PRIMARY_MOUSE_BUTTON = 0x01,
	B_SECONDARY_MOUSE_BUTTON = 0x02,
	B_TERTIARY_MOUSE_BUTTON = 0x04,
};

// Multi-character literals have implementation-defined values, so a compiler that packs them
// differently stops here.
static_assert(B_MOUSE_DOWN == 0x5F4D444E && B_MOUSE_UP == 0x5F4D5550 && B_MOUSE_MOVED == 0x5F4D4D56 &&
              B_MOUSE_WHEEL_CHANGED == 0x5F4D5743);
