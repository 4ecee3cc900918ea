// The names the kernel kit keeps for its threads, for a host that shows what a thread does
// (the polling thread of a tablet is named after the tablet's model).
#pragma once

#include <string>

namespace platform {

// The calling thread's name as given to spawn_thread (up to B_OS_NAME_LENGTH - 1 bytes, not
// the 15 that the host system shows), or the host system's name of a thread not made by
// spawn_thread. Never blocks; callable from any thread.
std::string thread_name();

} // namespace platform
