// Threads, pauses, the system clock and the atomic operations of the kernel kit.
#pragma once

#include <SupportDefs.h>

typedef int32 thread_id;
typedef int32 (*thread_func)(void* data);

enum {
	B_OS_NAME_LENGTH = 32,
};

enum {
	B_IDLE_PRIORITY = 0,
	B_LOWEST_ACTIVE_PRIORITY = 1,
	B_LOW_PRIORITY = 5,
	B_NORMAL_PRIORITY = 10,
	B_DISPLAY_PRIORITY = 15,
	B_URGENT_DISPLAY_PRIORITY = 20,
	B_REAL_TIME_DISPLAY_PRIORITY = 100,
	B_URGENT_PRIORITY = 110,
	B_REAL_TIME_PRIORITY = 120,
};

// Threads: each thread made here is owned by whoever spawned it, who ends it with
// kill_thread or wait_for_thread. Every call here may be made from any thread.
//
// Creates a suspended thread that runs func(data) once resumed. Priorities of
// B_REAL_TIME_DISPLAY_PRIORITY (100) and more run under a real-time policy where the
// process may use one, else under the normal policy; lack of permission is never a failure.
// The name is kept to B_OS_NAME_LENGTH - 1 bytes (the host shows its first 15).
// Returns the new id (> 0) or a negative status.
thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data);

// Lets a thread made by spawn_thread run. B_BAD_THREAD_ID for an unknown id or a thread
// that runs already.
status_t resume_thread(thread_id thread);

// Ends a thread cooperatively: marks it as killed, wakes whatever of this layer it waits in
// (a snooze, wait_until, a pending raw USB transfer through its KillWaker, a message port),
// then joins it. Every later wait of
// this layer on that thread returns at once with B_INTERRUPTED, so a thread whose loop
// waits in this layer ends promptly. When kill_thread returns, the thread has run its last
// instruction. A thread may not kill itself (B_NOT_ALLOWED). A thread that was never
// resumed is ended without running. B_BAD_THREAD_ID for an unknown id.
// May block until the thread's function returns. After it the id is unknown.
// A thread not made by spawn_thread cannot be joined: kill_thread marks and wakes it, then
// waits until it has exited.
status_t kill_thread(thread_id thread);

// Resumes the thread if it is still suspended, waits until it has ended and gives its
// return value. B_BAD_THREAD_ID for an unknown id, one already waited for or killed, or a
// thread not made by spawn_thread; B_NOT_ALLOWED for the calling thread itself.
// A thread made by spawn_thread that ends without anyone waiting for it or killing it keeps
// its id (and its host thread's resources) until then.
status_t wait_for_thread(thread_id thread, status_t* exitValue);

// The calling thread's id. The name argument must be null: looking up by name is not
// supported (B_NAME_NOT_FOUND). Threads not made by spawn_thread get an id on first use.
thread_id find_thread(const char* name);

// Pauses the calling thread for the given microseconds (at once under the replay clock).
// B_OK after the full pause; B_INTERRUPTED when the thread is killed meanwhile.
status_t snooze(bigtime_t microseconds);
// What the native kit does on a misuse it catches (deleting a looper that runs, locking
// one that was deleted ...): it drops into the debugger. Here the message goes to standard
// error, "debugger: <message>", and the program ends at once (abort, SIGABRT): nothing that
// the misuse may have corrupted runs any further.
[[noreturn]] void debugger(const char* message);

// Monotonic microseconds. On a thread whose clock was set (the replay clock, below) it
// returns that thread's time.
bigtime_t system_time();

// Atomic operations on a 32-bit or 64-bit value in memory shared between threads: each is one
// indivisible step and a full barrier (ordered with every other memory access of the calling
// thread). Any thread may call them; none blocks.
void atomic_set(int32* value, int32 newValue);
int32 atomic_get(int32* value);
void atomic_set64(int64* value, int64 newValue);
int64 atomic_get64(int64* value);
