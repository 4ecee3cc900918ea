// Small helpers of the guest programs: the clock that input-host's system_time(), usbmon's
// text and evdev (after EVIOCSCLOCKID) all read, and whole writes.
//
// No threads, no locks. write_all() may block on its descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace e2e {

// CLOCK_MONOTONIC in microseconds.
int64_t monotonic_us();

// Writes all of data, retrying after EINTR and short writes; false on any other error.
bool write_all(int fd, std::string_view data);

// The text of an errno value.
std::string error_text(int error);

// Creates (or truncates) path, empty: tells a waiting test that the program is ready.
void touch(const char* path);

} // namespace e2e
