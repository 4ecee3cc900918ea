#pragma once

#include <SupportDefs.h>

#include <climits>

enum {
	B_FILE_NAME_LENGTH = NAME_MAX + 1,
	B_PATH_NAME_LENGTH = PATH_MAX,
};

// Open modes of BFile (values of the BeOS storage kit; translated to the host's flags).
enum {
	B_READ_ONLY = 0x0000,
	B_WRITE_ONLY = 0x0001,
	B_READ_WRITE = 0x0002,
	B_FAIL_IF_EXISTS = 0x0100,
	B_CREATE_FILE = 0x0200,
	B_ERASE_FILE = 0x0400,
	B_OPEN_AT_END = 0x0800,
};
