// For the kit's own threads that end by themselves (a looper that quits from its own
// thread): nobody will wait for the thread, so its resources go when it ends and its id
// becomes unknown at once. Does not block; any thread may call it, also the thread itself.
// Without effect on an id that kill_thread or wait_for_thread has already claimed.
#pragma once

#include <OS.h>

namespace platform {

void detach_thread(thread_id thread);

// Whether the thread is known and has not ended yet (a killed or finished thread has).
// Any thread; never blocks beyond a short internal lock.
bool thread_running(thread_id thread);

} // namespace platform
