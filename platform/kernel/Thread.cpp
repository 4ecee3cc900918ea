// Threads of the kernel kit over pthreads, the replay clock and the shared wait primitive.
//
// Every thread that uses this layer has a control block: threads made by spawn_thread get
// one when they are spawned, other threads (the main thread, std::thread) on first use. The
// registry maps ids to blocks; ids count up from 1 and are never reused. Blocks are shared:
// a killer or waker that found a block keeps it alive while it uses it, whatever the thread
// does meanwhile.
//
// No exception leaves a thread: a thread function that throws ends its thread with a line on
// standard error (B_NO_MEMORY or B_ERROR as its exit value), and spawn_thread, which may not
// throw, answers B_NO_MEMORY when it has no memory for the thread's block.
//
// Stacks: 512 KiB for each spawned thread (the host's default of 8 MiB would let a few
// hundred tablets exhaust the address space under a limit such as ulimit -v); sanitizer
// builds, whose frames are larger, get 4 MiB.

#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <linux/futex.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "OS.h"
#include "ReplayClock.h"
#include "ThreadDetach.h"
#include "ThreadName.h"
#include "ThreadObserver.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const size_t kStackSize = 4 * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const size_t kStackSize = 4 * 1024 * 1024;
#else
const size_t kStackSize = size_t{512} * 1024;
#endif
#else
const size_t kStackSize = 512 * 1024;
#endif

std::atomic<platform::ThreadObserver*> sThreadObserver{nullptr};

struct ThreadControl : std::enable_shared_from_this<ThreadControl> {
	thread_id id = -1;
	bool spawned = false;
	char name[B_OS_NAME_LENGTH] = {};
	int32 priority = B_NORMAL_PRIORITY;
	thread_func func = nullptr;
	void* data = nullptr;
	pthread_t handle{};

	std::atomic<bool> killed{false};
	std::atomic<bool> woken{false}; // wake_thread pending
	// What wait_until sleeps on (a futex word, no lock: a condition variable's wait leaves its
	// mutex marked contended, and every unlock after it costs a system call): bumped by
	// kill_thread and wake_thread once they have set their flag; they wake the word only while
	// waiting is set (from before wait_until looks at the flags until it returns).
	std::atomic<uint32_t> signals{0};
	std::atomic<bool> waiting{false};

	// Guards the fields below; cond is signalled on every change of them.
	std::mutex lock;
	std::condition_variable cond;
	bool resumed = false;
	bool ended = false;  // the function (or the foreign thread) has finished
	bool waited = false; // wait_for_thread, kill_thread or detach has claimed the join
	status_t exitValue = B_OK;

	// Guards the kill wakers and the join. kill_thread holds it while it calls the wakers,
	// so a waker's owner cannot go away under the call.
	std::mutex wakerLock;
	platform::KillWaker::Link* wakers = nullptr; // the newest first

	std::mutex joinLock;
	bool joined = false;
};

using ControlPtr = std::shared_ptr<ThreadControl>;

static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex word is a plain 32-bit integer");

// Never destroyed: threads may still use it while the process exits.
struct Registry {
	std::mutex lock;
	std::unordered_map<thread_id, ControlPtr> threads;
	std::atomic<thread_id> nextId{1};
};

Registry& registry()
{
	static Registry* sRegistry = new Registry;
	return *sRegistry;
}

ControlPtr lookup(thread_id id)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> guard(r.lock);
	auto it = r.threads.find(id);
	return it == r.threads.end() ? nullptr : it->second;
}

void unregister(thread_id id)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> guard(r.lock);
	r.threads.erase(id);
}

ControlPtr new_control()
{
	auto control = std::make_shared<ThreadControl>();
	Registry& r = registry();
	control->id = r.nextId.fetch_add(1);
	std::lock_guard<std::mutex> guard(r.lock);
	r.threads.emplace(control->id, control);
	return control;
}

// The calling thread's block. A spawned thread's is kept alive by its thread function's
// frame. For a thread not made by spawn_thread the block is owned by a thread-specific key,
// whose destructor marks it ended and removes it from the registry at thread exit. No
// thread_local object here has a destructor: the C library registers those on first use
// with memory it cannot do without, and aborts the process when there is none.
thread_local ThreadControl* tSelf = nullptr;
thread_local bool tClockSet = false;
thread_local bigtime_t tClock = 0;

void foreign_thread_ended(void* value)
{
	ControlPtr* owner = static_cast<ControlPtr*>(value);
	ThreadControl& control = **owner;
	{
		std::lock_guard<std::mutex> guard(control.lock);
		control.ended = true;
	}
	control.cond.notify_all();
	unregister(control.id);
	delete owner;
}

pthread_key_t foreign_key()
{
	static const pthread_key_t sKey = [] {
		pthread_key_t key;
		if (pthread_key_create(&key, foreign_thread_ended) != 0)
			throw std::bad_alloc();
		return key;
	}();
	return sKey;
}

ThreadControl& self()
{
	if (tSelf == nullptr) {
		pthread_key_t key = foreign_key();
		ControlPtr control = new_control();
		pthread_getname_np(pthread_self(), control->name, sizeof(control->name));
		control->handle = pthread_self();
		auto owner = std::make_unique<ControlPtr>(control);
		if (pthread_setspecific(key, owner.get()) != 0) {
			unregister(control->id);
			throw std::bad_alloc();
		}
		static_cast<void>(owner.release()); // the key owns it now
		tSelf = control.get();
	}
	return *tSelf;
}

std::atomic<bool> sReplayClock{false};

// Once per process: a real-time thread was asked for and this process may not have one. The
// way to grant it is the user's rtprio limit. A file capability would not do: input-host's
// launcher loses it at its exec of input-host-main, which, given one itself, runs in secure mode
// and cannot find its libraries; and a capability on a program that loads the add-on its command
// line names would hand it to any code.
void say_no_real_time()
{
	static std::once_flag once;
	std::call_once(once, [] {
		std::string user = "<user>";
		std::vector<char> buffer(16384);
		passwd entry{};
		passwd* found = nullptr;
		if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
		    found->pw_name != nullptr && found->pw_name[0] != '\0')
			user = found->pw_name;
		fprintf(
		    stderr,
		    "input-host: the tablets' polling threads run at normal priority: this process may not use "
		    "real-time scheduling, so under load their reports can come late (latency). To grant it, give "
		    "the user an rtprio limit: a line '%s - rtprio 20' in a file under /etc/security/limits.d/, "
		    "then log in again.\n",
		    user.c_str());
	});
}

// A spawned thread of a real-time priority takes its policy itself, before it waits to be
// resumed, so its function runs under it from the start. The spawner does not set it up (a
// thread created with explicit scheduling costs the spawner a second hand-over, and where the
// policy is refused, a second thread); quietly the normal policy where the policy is refused.
void take_real_time(int32 priority)
{
	if (priority < B_REAL_TIME_DISPLAY_PRIORITY)
		return;
	sched_param parameter{};
	int low = sched_get_priority_min(SCHED_RR);
	int high = sched_get_priority_max(SCHED_RR);
	parameter.sched_priority = std::clamp(int(priority) - 99, low, high);
	if (pthread_setschedparam(pthread_self(), SCHED_RR, &parameter) == EPERM)
		say_no_real_time();
}

void* thread_entry(void* argument)
{
	ControlPtr control = *static_cast<ControlPtr*>(argument);
	delete static_cast<ControlPtr*>(argument);
	tSelf = control.get();

	char shortName[16];
	strncpy(shortName, control->name, sizeof(shortName) - 1);
	shortName[sizeof(shortName) - 1] = '\0';
	if (shortName[0] != '\0')
		pthread_setname_np(pthread_self(), shortName);
	take_real_time(control->priority);

	bool run;
	{
		std::unique_lock<std::mutex> guard(control->lock);
		control->cond.wait(guard, [&] { return control->resumed || control->killed.load(); });
		run = !control->killed.load();
	}
	status_t result = B_INTERRUPTED;
	if (run) {
		try {
			result = control->func(control->data);
		} catch (const std::bad_alloc&) {
			fprintf(stderr, "%s: out of memory; the thread ends\n", control->name);
			result = B_NO_MEMORY;
		} catch (const std::exception& failure) {
			fprintf(stderr, "%s: %s; the thread ends\n", control->name, failure.what());
			result = B_ERROR;
		} catch (...) {
			fprintf(stderr, "%s: an unknown failure; the thread ends\n", control->name);
			result = B_ERROR;
		}
	}
	if (platform::ThreadObserver* observer = sThreadObserver.load())
		observer->ThreadEnded(control->id, control->name, control->killed.load());
	{
		std::lock_guard<std::mutex> guard(control->lock);
		control->exitValue = result;
		control->ended = true;
	}
	control->cond.notify_all();
	return nullptr;
}

// Waits until the thread of a spawned block has ended and its pthread is joined. Safe from
// several threads at once; the first joins, the others wait for it.
void join(ThreadControl& control)
{
	std::lock_guard<std::mutex> guard(control.joinLock);
	if (!control.joined) {
		pthread_join(control.handle, nullptr);
		control.joined = true;
	}
}

int create_pthread(ThreadControl& control, ControlPtr* argument)
{
	pthread_attr_t attributes;
	if (pthread_attr_init(&attributes) != 0)
		return pthread_create(&control.handle, nullptr, thread_entry, argument);
	pthread_attr_setstacksize(&attributes, kStackSize);
	int error = pthread_create(&control.handle, &attributes, thread_entry, argument);
	pthread_attr_destroy(&attributes);
	return error;
}

} // namespace

namespace {

thread_id spawn(thread_func func, const char* name, int32 priority, void* data)
{
	auto control = std::make_shared<ThreadControl>();
	control->spawned = true;
	control->func = func;
	control->data = data;
	control->priority = priority;
	if (name != nullptr) {
		strncpy(control->name, name, sizeof(control->name) - 1);
		control->name[sizeof(control->name) - 1] = '\0';
	}

	Registry& r = registry();
	control->id = r.nextId.fetch_add(1);
	{
		std::lock_guard<std::mutex> guard(r.lock);
		r.threads.emplace(control->id, control);
	}
	auto* argument = new (std::nothrow) ControlPtr(control);
	int error = argument != nullptr ? create_pthread(*control, argument) : ENOMEM;
	if (error != 0) {
		delete argument;
		unregister(control->id);
		return error == EAGAIN ? B_NO_MORE_THREADS : B_NO_MEMORY;
	}
	return control->id;
}

} // namespace

thread_id spawn_thread(thread_func func, const char* name, int32 priority, void* data)
{
	if (func == nullptr)
		return B_BAD_VALUE;
	thread_id thread = B_NO_MEMORY;
	try {
		thread = spawn(func, name, priority, data);
	} catch (const std::bad_alloc&) {
		thread = B_NO_MEMORY;
	}
	if (platform::ThreadObserver* observer = sThreadObserver.load()) {
		if (thread >= 0)
			observer->ThreadSpawned(thread, name != nullptr ? name : "");
		else
			observer->ThreadSpawnFailed(name != nullptr ? name : "", thread);
	}
	return thread;
}

status_t resume_thread(thread_id thread)
{
	ControlPtr control = lookup(thread);
	if (!control || !control->spawned)
		return B_BAD_THREAD_ID;
	{
		std::lock_guard<std::mutex> guard(control->lock);
		if (control->resumed)
			return B_BAD_THREAD_ID;
		control->resumed = true;
	}
	control->cond.notify_all();
	return B_OK;
}

namespace {

// Ends a wait_until of the thread (after the flag that says why was set).
void signal_waiter(ThreadControl& control)
{
	control.signals.fetch_add(1);
	if (control.waiting.load())
		syscall(SYS_futex, &control.signals, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace

status_t kill_thread(thread_id thread)
{
	ControlPtr control = lookup(thread);
	if (!control)
		return B_BAD_THREAD_ID;
	if (tSelf == control.get())
		return B_NOT_ALLOWED;

	// The flag first: a thread that registers a waker after this sees it (KillWaker's rule).
	control->killed.store(true);
	signal_waiter(*control);
	{
		std::lock_guard<std::mutex> guard(control->lock);
	}
	control->cond.notify_all();
	{
		std::lock_guard<std::mutex> guard(control->wakerLock);
		for (platform::KillWaker::Link* link = control->wakers; link != nullptr; link = link->next)
			link->wake();
	}

	if (control->spawned) {
		{
			std::lock_guard<std::mutex> guard(control->lock);
			control->waited = true;
		}
		join(*control);
	} else {
		std::unique_lock<std::mutex> guard(control->lock);
		control->cond.wait(guard, [&] { return control->ended; });
	}
	unregister(thread);
	return B_OK;
}

status_t wait_for_thread(thread_id thread, status_t* exitValue)
{
	ControlPtr control = lookup(thread);
	if (!control || !control->spawned)
		return B_BAD_THREAD_ID;
	if (tSelf == control.get())
		return B_NOT_ALLOWED;
	{
		std::lock_guard<std::mutex> guard(control->lock);
		if (control->waited)
			return B_BAD_THREAD_ID;
		control->waited = true;
		control->resumed = true;
	}
	control->cond.notify_all();
	join(*control);
	unregister(thread);
	if (exitValue != nullptr)
		*exitValue = control->exitValue;
	return B_OK;
}

thread_id find_thread(const char* name)
{
	if (name != nullptr)
		return B_NAME_NOT_FOUND;
	return self().id;
}

status_t snooze(bigtime_t microseconds)
{
	ThreadControl& control = self();
	if (control.killed.load())
		return B_INTERRUPTED;
	if (sReplayClock.load() || microseconds <= 0)
		return B_OK;
	// As long as asked, up to the end of the clock: a sum past it would wrap into the past.
	bigtime_t now = platform::monotonic_time();
	bigtime_t deadline = microseconds > INT64_MAX - now ? INT64_MAX : now + microseconds;
	while (true) {
		status_t status = platform::wait_until(deadline);
		if (status != B_WOULD_BLOCK)
			return status;
	}
}

void debugger(const char* message)
{
	// One write, so that the line stays whole among other threads' output.
	char line[512];
	int length = snprintf(line, sizeof(line), "debugger: %s\n", message != nullptr ? message : "");
	if (length > 0) {
		size_t size = std::min(size_t(length), sizeof(line) - 1);
		if (write(STDERR_FILENO, line, size) < 0) {
			// Nowhere to say it: the abort below still tells.
		}
	}
	abort();
}

bigtime_t system_time()
{
	if (tClockSet)
		return tClock;
	return platform::monotonic_time();
}

namespace platform {

void set_thread_observer(ThreadObserver* observer)
{
	sThreadObserver.store(observer);
}

bigtime_t monotonic_time()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return bigtime_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void set_replay_clock(bool enabled)
{
	sReplayClock.store(enabled);
}

bool replay_clock_enabled()
{
	return sReplayClock.load();
}

void set_thread_clock(bigtime_t time)
{
	tClock = time;
	tClockSet = true;
}

void clear_thread_clock()
{
	tClockSet = false;
	tClock = 0;
}

bool thread_clock_set()
{
	return tClockSet;
}

std::string thread_name()
{
	return self().name;
}

bool kill_requested()
{
	return self().killed.load();
}

status_t wait_until(bigtime_t deadline)
{
	ThreadControl& control = self();
	control.waiting.store(true);
	// The futex calls set errno (ETIMEDOUT at every deadline); a caller's errno is left as it was.
	struct Done {
		ThreadControl& control;
		int savedErrno;
		~Done()
		{
			control.waiting.store(false);
			errno = savedErrno;
		}
	} done{control, errno};
	while (true) {
		// Read before the flags: a flag set after they were looked at has bumped the word
		// since, and the wait below returns at once.
		uint32_t seen = control.signals.load();
		if (control.killed.load())
			return B_INTERRUPTED;
		if (control.woken.exchange(false))
			return B_WOULD_BLOCK;
		if (deadline <= monotonic_time())
			return B_OK;
		// An absolute time on CLOCK_MONOTONIC, the clock of monotonic_time. Woken, timed out,
		// interrupted by a signal or the word changed: the loop looks again.
		timespec at{time_t(deadline / 1000000), long(deadline % 1000000) * 1000};
		syscall(SYS_futex, &control.signals, FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr,
		        FUTEX_BITSET_MATCH_ANY);
	}
}

void wake_thread(thread_id thread)
{
	ControlPtr control = lookup(thread);
	if (!control)
		return;
	control->woken.store(true);
	signal_waiter(*control);
}

bool thread_running(thread_id thread)
{
	ControlPtr control = lookup(thread);
	if (!control)
		return false;
	std::lock_guard<std::mutex> guard(control->lock);
	return !control->ended;
}

void detach_thread(thread_id thread)
{
	ControlPtr control = lookup(thread);
	if (!control || !control->spawned)
		return;
	{
		std::lock_guard<std::mutex> guard(control->lock);
		if (control->waited)
			return;
		control->waited = true;
	}
	{
		std::lock_guard<std::mutex> guard(control->joinLock);
		if (!control->joined) {
			pthread_detach(control->handle);
			control->joined = true;
		}
	}
	unregister(thread);
}

KillWaker::KillWaker(std::function<void()> wake) : fLink{std::move(wake)}, fThread(self().shared_from_this())
{
	auto* control = static_cast<ThreadControl*>(fThread.get());
	std::lock_guard<std::mutex> guard(control->wakerLock);
	fLink.next = control->wakers;
	if (fLink.next != nullptr)
		fLink.next->previous = &fLink;
	control->wakers = &fLink;
}

KillWaker::~KillWaker()
{
	auto* control = static_cast<ThreadControl*>(fThread.get());
	std::lock_guard<std::mutex> guard(control->wakerLock);
	if (fLink.previous != nullptr)
		fLink.previous->next = fLink.next;
	else
		control->wakers = fLink.next;
	if (fLink.next != nullptr)
		fLink.next->previous = fLink.previous;
}

} // namespace platform
