// The replay clock and the wait primitive that the platform's own blocking calls share.
//
// Under the replay clock (the host's --replay) nothing waits for real time: snooze returns
// at once, and each virtual device transfer sets the calling thread's clock to the time of
// the report it delivers, so system_time() on that thread returns exactly that time.
#pragma once

#include <OS.h>

#include <functional>
#include <memory>

namespace platform {

// Real monotonic microseconds, whatever any thread's clock says.
bigtime_t monotonic_time();

// Process-wide switch. Off by default.
void set_replay_clock(bool enabled);
bool replay_clock_enabled();

// The calling thread's own clock. Once set, system_time() on this thread returns it until
// cleared. Works on any thread, also without the replay clock (tests use it to drive time).
void set_thread_clock(bigtime_t time);
void clear_thread_clock();
bool thread_clock_set();

// True once kill_thread has been asked to end the calling thread.
bool kill_requested();

// Sleeps the calling thread until the monotonic deadline, or until it is killed, or until
// wake_thread is called for it. Returns B_OK when the deadline passed, B_INTERRUPTED when
// killed, B_WOULD_BLOCK when woken early for another reason. Ignores the replay clock.
status_t wait_until(bigtime_t deadline);

// Wakes the given thread out of wait_until (B_WOULD_BLOCK there). Harmless when it is not
// waiting: the wake is then kept, and that thread's next wait_until returns B_WOULD_BLOCK at
// once (so a wake sent just before the wait is not lost). Used by backends that wait for a
// device in slices. Never blocks beyond a short internal lock; callable from any thread.
void wake_thread(thread_id thread);

// While it exists, kill_thread on the calling thread also calls the given function (from
// the killing thread, before it joins). For waits that are not wait_until, such as a
// pending transfer in a USB library. The function must not block for long.
// Rules: create and destroy the waker on the thread it guards, without holding any lock
// that the function takes (kill_thread calls the function with an internal lock held that
// the waker's constructor and destructor also take). A kill that came before the waker
// existed does not call it: after creating it, test kill_requested() before blocking.
// While the waker exists, its function may be called at any moment from another thread.
// Making one allocates nothing (a blocking read makes one for each wait): it links itself
// into its thread's list.
class KillWaker {
public:
	explicit KillWaker(std::function<void()> wake);
	~KillWaker();
	KillWaker(const KillWaker&) = delete;
	KillWaker& operator=(const KillWaker&) = delete;

	// A link of a thread's list of wakers (kept by the kit's threads, guarded by their lock).
	struct Link {
		std::function<void()> wake;
		Link* previous = nullptr;
		Link* next = nullptr;
	};

private:
	Link fLink;
	std::shared_ptr<void> fThread; // the guarded thread's own state, kept while linked
};

} // namespace platform
