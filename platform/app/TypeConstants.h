/*
 * Type codes written as multi-character constants, whose integer values the compiler defines.
 */
#pragma once

#include <SupportDefs.h>

enum {
	B_ANY_TYPE = 'ANYT',
	B_INT32_TYPE = 'LONG',
	B_INT64_TYPE = 'LLNG',
	B_FLOAT_TYPE = 'FLOT',
	B_STRING_TYPE = 'CSTR',
};
