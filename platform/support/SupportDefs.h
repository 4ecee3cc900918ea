// Basic types and status codes of the support kit.
#pragma once

#include <sys/types.h> // dev_t, ino_t, off_t: the host's own, which the storage kit uses as they are

#include <cstddef>
#include <cstdint>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

typedef unsigned char uchar;

typedef int32 status_t;
typedef int64 bigtime_t;
typedef uint32 type_code;

#include "Errors.h"
