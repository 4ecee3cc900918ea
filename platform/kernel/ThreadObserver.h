// The host's view of the kernel kit's threads: which threads spawn_thread made, which it
// could not make, and which ended by themselves. input-host uses it to learn that a
// tablet's polling thread could not start or ended without being asked to, which no message
// of the add-on tells.
//
// Not part of the kit's interface: for the stand-in's own sources, the host and the tests.
#pragma once

#include <OS.h>

namespace platform {

// Called on the thread the event concerns, with no lock of this layer held; must not block
// nor call back into spawn_thread, kill_thread or wait_for_thread.
class ThreadObserver {
public:
	virtual ~ThreadObserver() = default;
	// On the spawning thread, once the new thread exists (before it is resumed).
	virtual void ThreadSpawned(thread_id thread, const char* name) = 0;
	// On the spawning thread, when spawn_thread fails with status.
	virtual void ThreadSpawnFailed(const char* name, status_t status) = 0;
	// On the thread itself, after its function returned (or ended by an exception):
	// killed tells whether kill_thread had asked it to end.
	virtual void ThreadEnded(thread_id thread, const char* name, bool killed) = 0;
};

// One observer at a time (null: none). Install before the threads it should see are
// spawned, remove once they have ended; the object must outlive every call in flight.
// Thread-safe.
void set_thread_observer(ThreadObserver* observer);

} // namespace platform
