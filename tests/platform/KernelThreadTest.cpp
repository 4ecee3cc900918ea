// Threads, kills, waits and the clocks of the kernel kit.

#include <OS.h>
#include <ReplayClock.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Eventually.h"

namespace {

using testing_support::eventually;

// Only a guard against hanging forever; no test relies on how fast anything is.
constexpr bigtime_t kHangGuard = 30000000;

struct SleepProbe {
	bigtime_t duration = 60000000;
	std::atomic<bool> entered{false};
	std::atomic<status_t> result{1};
	std::atomic<bool> finished{false};
};

int32 sleep_a_minute(void* data)
{
	auto* probe = static_cast<SleepProbe*>(data);
	probe->entered = true;
	probe->result = snooze(probe->duration);
	probe->finished = true;
	return 7;
}

// A minute, and as long as a bigtime_t goes (which must not wrap into a deadline passed).
class KernelKillSnooze : public testing::TestWithParam<bigtime_t> {};

TEST_P(KernelKillSnooze, EndsAThreadSleepingInALongSnooze)
{
	SleepProbe probe;
	probe.duration = GetParam();
	thread_id thread = spawn_thread(sleep_a_minute, "sleeper", B_NORMAL_PRIORITY, &probe);
	ASSERT_GT(thread, 0);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(eventually([&] { return probe.entered.load(); }));

	bigtime_t start = platform::monotonic_time();
	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_LT(platform::monotonic_time() - start, kHangGuard);
	// When kill_thread has returned the function has run to its end.
	EXPECT_TRUE(probe.finished.load());
	EXPECT_EQ(probe.result.load(), B_INTERRUPTED);
	// The id is gone.
	EXPECT_EQ(kill_thread(thread), B_BAD_THREAD_ID);
	EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);
}

INSTANTIATE_TEST_SUITE_P(Durations, KernelKillSnooze,
                         testing::Values(bigtime_t(60000000), std::numeric_limits<bigtime_t>::max()));

TEST(KernelKill, ThreadNeverResumedEndsWithoutRunning)
{
	SleepProbe probe;
	// spawn_thread leaves the thread suspended. Without a resume the kill has to dispose of a
	// thread whose function has not been entered, and the id is used up all the same.
	thread_id thread = spawn_thread(sleep_a_minute, "never", B_NORMAL_PRIORITY, &probe);
	ASSERT_GT(thread, 0);
	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_FALSE(probe.entered.load());
	EXPECT_EQ(resume_thread(thread), B_BAD_THREAD_ID);
}

struct WaitProbe {
	std::atomic<bool> entered{false};
	std::atomic<status_t> result{1};
	std::atomic<int32> wakerCalls{0};
	std::atomic<bool> killSeen{false};
};

int32 wait_with_waker(void* data)
{
	auto* probe = static_cast<WaitProbe*>(data);
	// Registered before entered is set, so a kill sent once the test has seen entered finds the
	// waker in place.
	platform::KillWaker waker([probe] { probe->wakerCalls++; });
	probe->entered = true;
	// The deadline is a point on the monotonic clock, not a duration: now plus sixty seconds.
	probe->result = platform::wait_until(platform::monotonic_time() + 60000000);
	// Asked after the wait has already reported the kill, which shows that reporting it does not
	// clear the request.
	probe->killSeen = platform::kill_requested();
	// The wait may end on the kill flag before kill_thread reaches the wakers; keep the
	// waker until it is called (kill_thread calls every waker that still exists).
	eventually([probe] { return probe->wakerCalls.load() > 0; });
	return 0;
}

TEST(KernelKill, EndsAWaitUntilAndCallsTheKillWaker)
{
	WaitProbe probe;
	thread_id thread = spawn_thread(wait_with_waker, "waiter", B_NORMAL_PRIORITY, &probe);
	ASSERT_GT(thread, 0);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(eventually([&] { return probe.entered.load(); }));

	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(probe.result.load(), B_INTERRUPTED);
	// Exactly one call: the waker still exists when kill_thread gets to it, and one kill must not
	// call it twice.
	EXPECT_EQ(probe.wakerCalls.load(), 1);
	EXPECT_TRUE(probe.killSeen.load());
}

// Several wakers on one thread, made and ended in any order (a read inside a control request
// has one of its own): the kill calls each that still exists, once, and none that ended.
struct ManyWakers {
	std::atomic<bool> entered{false};
	std::atomic<int32> calls[4] = {};
};

int32 wait_with_many_wakers(void* data)
{
	auto* probe = static_cast<ManyWakers*>(data);
	std::optional<platform::KillWaker> wakers[4];
	auto make = [&](int i) { wakers[i].emplace([probe, i] { probe->calls[i]++; }); };
	make(0);
	make(1);
	make(2);
	wakers[1].reset(); // between two others
	make(3);
	wakers[3].reset(); // the newest
	probe->entered = true;
	platform::wait_until(platform::monotonic_time() + 60000000);
	eventually([probe] { return probe->calls[0].load() > 0 && probe->calls[2].load() > 0; });
	wakers[0].reset(); // the oldest, then the last one
	wakers[2].reset();
	return 0;
}

TEST(KernelKill, CallsEveryKillWakerThatStillExistsOnce)
{
	ManyWakers probe;
	thread_id thread = spawn_thread(wait_with_many_wakers, "waiter", B_NORMAL_PRIORITY, &probe);
	ASSERT_GT(thread, 0);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(eventually([&] { return probe.entered.load(); }));

	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(probe.calls[0].load(), 1);
	EXPECT_EQ(probe.calls[1].load(), 0);
	EXPECT_EQ(probe.calls[2].load(), 1);
	EXPECT_EQ(probe.calls[3].load(), 0);
}

// A wait outside this layer (as a USB library's pending transfer), ended only by the waker.
struct ForeignWait {
	std::mutex lock;
	std::condition_variable changed;
	// Guarded by lock and used as the wait's predicate, so a cancel that arrives before the wait
	// begins is not lost.
	bool cancelled = false;
	std::atomic<bool> entered{false};
	std::atomic<bool> finished{false};
};

int32 wait_foreign(void* data)
{
	auto* wait = static_cast<ForeignWait*>(data);
	// The waker has to exist before kill_requested is asked. A kill before the registration then
	// shows in the flag, and a later one calls the waker; in the reverse order a kill between the
	// two steps could be missed and the wait would not end.
	platform::KillWaker waker([wait] {
		std::lock_guard<std::mutex> guard(wait->lock);
		wait->cancelled = true;
		wait->changed.notify_all();
	});
	if (!platform::kill_requested()) {
		std::unique_lock<std::mutex> guard(wait->lock);
		// Set with the lock held. The waker needs the same lock, so a kill sent after the test
		// sees entered can set cancelled only once wait has released it.
		wait->entered = true;
		wait->changed.wait(guard, [wait] { return wait->cancelled; });
	}
	// Reached on both paths, also when the kill came first and the wait was skipped.
	wait->finished = true;
	return 0;
}

TEST(KernelKill, KillWakerEndsAWaitOutsideTheLayer)
{
	ForeignWait wait;
	thread_id thread = spawn_thread(wait_foreign, "transfer", B_NORMAL_PRIORITY, &wait);
	ASSERT_GT(thread, 0);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(eventually([&] { return wait.entered.load(); }));
	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_TRUE(wait.finished.load());
}

// The refusal travels back as the exit value. kill_thread returns after the target's function has
// ended, so a thread that killed itself this way would wait for its own end.
int32 kill_self(void*)
{
	return kill_thread(find_thread(nullptr));
}

TEST(KernelKill, SelfAndUnknownIdsAreRefused)
{
	thread_id thread = spawn_thread(kill_self, "self", B_NORMAL_PRIORITY, nullptr);
	ASSERT_GT(thread, 0);
	status_t exitValue = 1;
	// No resume_thread before this: waiting for a suspended thread starts it.
	ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
	EXPECT_EQ(exitValue, B_NOT_ALLOWED);
	EXPECT_EQ(kill_thread(0x7ffffff0), B_BAD_THREAD_ID);
	EXPECT_EQ(kill_thread(-1), B_BAD_THREAD_ID);
}

TEST(KernelKill, LaterWaitsOfAKilledThreadReturnAtOnce)
{
	// The three results are plain fields because the test reads them after kill_thread has
	// returned, when the thread has ended. Only entered is read while the thread runs.
	struct Probe {
		std::atomic<bool> entered{false};
		status_t first = 1, second = 1, third = 1;
	} probe;
	auto body = [](void* data) -> int32 {
		auto* p = static_cast<Probe*>(data);
		p->entered = true;
		p->first = snooze(60000000);
		// The kill request stays in force after the first interrupted snooze. If it were used up
		// there, this call and the wait below would each last a minute.
		p->second = snooze(60000000);
		p->third = platform::wait_until(platform::monotonic_time() + 60000000);
		return 0;
	};
	thread_id thread = spawn_thread(body, "repeat", B_NORMAL_PRIORITY, &probe);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(eventually([&] { return probe.entered.load(); }));
	ASSERT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(probe.first, B_INTERRUPTED);
	EXPECT_EQ(probe.second, B_INTERRUPTED);
	EXPECT_EQ(probe.third, B_INTERRUPTED);
}

// The pointer itself carries the number and is not dereferenced. With 64-bit pointers -9 arrives
// as 0xfffffffffffffff7, is cut to 0xfffffff7 and is -9 again.
int32 return_data(void* data)
{
	return int32(reinterpret_cast<intptr_t>(data));
}

TEST(KernelThreads, ResumeAndWaitGiveTheExitValue)
{
	thread_id first = spawn_thread(return_data, "first", B_NORMAL_PRIORITY, reinterpret_cast<void*>(42));
	thread_id second =
	    spawn_thread(return_data, "second", B_NORMAL_PRIORITY,
	                 reinterpret_cast<void*>(-9)); // NOLINT(performance-no-int-to-ptr): the data is a token
	ASSERT_GT(first, 0);
	ASSERT_GT(second, first); // ids are never reused, they count up

	EXPECT_EQ(resume_thread(first), B_OK);
	EXPECT_EQ(resume_thread(first), B_BAD_THREAD_ID); // runs already
	status_t exitValue = 0;
	EXPECT_EQ(wait_for_thread(first, &exitValue), B_OK);
	EXPECT_EQ(exitValue, 42);
	EXPECT_EQ(wait_for_thread(first, &exitValue), B_BAD_THREAD_ID);

	// Waiting for a thread that was never resumed lets it run.
	EXPECT_EQ(wait_for_thread(second, &exitValue), B_OK);
	EXPECT_EQ(exitValue, -9);

	EXPECT_EQ(resume_thread(0x7ffffff0), B_BAD_THREAD_ID);
	EXPECT_LT(spawn_thread(nullptr, "none", B_NORMAL_PRIORITY, nullptr), 0);
}

// Filled in by the thread and read after wait_for_thread, so plain fields are enough.
struct Identity {
	thread_id seen = 0;
	char name[32] = {};
};

int32 record_identity(void* data)
{
	auto* identity = static_cast<Identity*>(data);
	identity->seen = find_thread(nullptr);
	pthread_getname_np(pthread_self(), identity->name, sizeof(identity->name));
	return 0;
}

TEST(KernelThreads, RealTimePriorityRunsWithoutPermissionAndKeepsTheName)
{
	// Priority 104 asks for a real-time policy; without the right to one it runs normally.
	Identity identity;
	thread_id thread = spawn_thread(record_identity, "Intuos2 12x18 tablet", 104, &identity);
	ASSERT_GT(thread, 0);
	status_t exitValue = 1;
	ASSERT_EQ(wait_for_thread(thread, &exitValue), B_OK);
	EXPECT_EQ(exitValue, 0);
	EXPECT_EQ(identity.seen, thread);
	EXPECT_STREQ(identity.name, "Intuos2 12x18 t"); // the host keeps 15 bytes
}

// data points at the caller's policy variable, which must stay alive until the thread has been
// waited for. The return value 104 proves that the function ran, as the caller's exitValue starts
// at 0.
int32 record_policy(void* data)
{
	sched_param parameter{};
	pthread_getschedparam(pthread_self(), static_cast<int*>(data), &parameter);
	return 104;
}

// In a child process without the right to real-time policies, priority 104 still gives a
// running thread, under the normal policy.
[[noreturn]] void spawn_real_time_without_permission()
{
	// Both the soft and the hard limit become 0, so an unprivileged process can't raise the limit
	// again.
	rlimit none = {0, 0};
	if (setrlimit(RLIMIT_RTPRIO, &none) != 0)
		_exit(10);
	// Root may choose real-time policies whatever the limit says, so its rights are dropped too.
	// The group goes first, because after setuid the process may no longer change it.
	if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
		_exit(11);
	int policy = -1;
	thread_id thread = spawn_thread(record_policy, "unprivileged", 104, &policy);
	if (thread <= 0)
		_exit(12);
	status_t exitValue = 0;
	if (wait_for_thread(thread, &exitValue) != B_OK || exitValue != 104)
		_exit(13);
	// Each step has its own exit code, 10 to 14, so a failed run tells where it stopped. _exit
	// skips the exit handlers and static destructors of the test program.
	_exit(policy == SCHED_OTHER ? 0 : 14);
}

TEST(KernelThreads, RealTimePriorityFallsBackWithoutPermission)
{
	// In this style the child runs the test program afresh up to this statement, rather than going
	// on from a bare fork, which would copy just the calling thread. That matters because the
	// child spawns a thread itself.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(spawn_real_time_without_permission(), ::testing::ExitedWithCode(0), "");
}

struct Schedule {
	int policy = -1;
	int priority = -1;
};

int32 record_schedule(void* data)
{
	Schedule* schedule = static_cast<Schedule*>(data);
	sched_param parameter{};
	pthread_getschedparam(pthread_self(), &schedule->policy, &parameter);
	schedule->priority = parameter.sched_priority;
	return 0;
}

// Where the process may use real-time policies, a thread of priority 100 and more runs its
// function under round-robin from its first instruction, at the priority less 99; below 100,
// under the normal policy.
TEST(KernelThreads, RealTimePrioritiesRunUnderRoundRobinWherePermitted)
{
	int probe = 0;
	std::thread([&] {
		sched_param parameter{};
		parameter.sched_priority = 1;
		probe = pthread_setschedparam(pthread_self(), SCHED_RR, &parameter);
	}).join();
	if (probe != 0)
		GTEST_SKIP() << "this process may not use real-time policies";

	struct Case {
		int32 priority;
		int policy;
		int schedPriority;
	} cases[] = {
	    {B_REAL_TIME_DISPLAY_PRIORITY, SCHED_RR, 1},
	    {104, SCHED_RR, 5},
	    {B_REAL_TIME_PRIORITY, SCHED_RR, 21},
	    {B_NORMAL_PRIORITY, SCHED_OTHER, 0},
	};
	for (const Case& c : cases) {
		Schedule schedule;
		thread_id thread = spawn_thread(record_schedule, "schedule", c.priority, &schedule);
		ASSERT_GT(thread, 0);
		ASSERT_EQ(wait_for_thread(thread, nullptr), B_OK);
		EXPECT_EQ(schedule.policy, c.policy) << c.priority;
		EXPECT_EQ(schedule.priority, c.schedPriority) << c.priority;
	}
}

TEST(KernelThreads, OtherThreadsGetTheirOwnIds)
{
	thread_id main = find_thread(nullptr);
	EXPECT_GT(main, 0);
	EXPECT_EQ(find_thread(nullptr), main);
	EXPECT_EQ(find_thread("anything"), B_NAME_NOT_FOUND);

	thread_id other = 0;
	// A thread that spawn_thread did not create gets an id on asking for it. join orders the write
	// to other before the reads below.
	std::thread([&] { other = find_thread(nullptr); }).join();
	EXPECT_GT(other, 0);
	EXPECT_NE(other, main);
}

TEST(KernelWait, WakeAndDeadlineResults)
{
	// A deadline in the past: B_OK at once.
	EXPECT_EQ(platform::wait_until(platform::monotonic_time() - 1), B_OK);

	// A wake sent before the wait is kept for it.
	platform::wake_thread(find_thread(nullptr));
	EXPECT_EQ(platform::wait_until(platform::monotonic_time() + 60000000), B_WOULD_BLOCK);

	// A wake from another thread ends a wait early.
	std::atomic<bool> entered{false};
	std::atomic<status_t> result{1};
	// Plain, because it is written before entered is set and read after entered has been seen.
	thread_id waiter = 0;
	std::thread thread([&] {
		waiter = find_thread(nullptr);
		entered = true;
		result = platform::wait_until(platform::monotonic_time() + 60000000);
	});
	ASSERT_TRUE(eventually([&] { return entered.load(); }));
	// Repeated until the result leaves its start value 1. A wake that comes before the wait is
	// kept for it, so the order of the two threads does not matter.
	while (result.load() == 1) {
		platform::wake_thread(waiter);
		std::this_thread::yield();
	}
	thread.join();
	EXPECT_EQ(result.load(), B_WOULD_BLOCK);
	EXPECT_FALSE(platform::kill_requested());
}

// The state letter of a thread of this process ('S' while it sleeps in a wait).
char thread_state(pid_t tid)
{
	std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	size_t end = text.rfind(')');
	return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

TEST(KernelWait, OneWakeReachesAThreadAsleepInItsWaitAndADeadlineIsNeverCutShort)
{
	// One wake, sent once the waiter sleeps (not a stream of them): it ends the wait.
	std::atomic<pid_t> tid{0};
	std::atomic<thread_id> waiter{0};
	std::atomic<status_t> result{1};
	std::atomic<bool> early{false};
	std::thread thread([&] {
		waiter = find_thread(nullptr);
		tid = pid_t(gettid());
		// Lost, the wake would leave it asleep until this deadline.
		bigtime_t deadline = platform::monotonic_time() + 20000000;
		result = platform::wait_until(deadline);
		early = platform::monotonic_time() < deadline;
	});
	ASSERT_TRUE(eventually([&] { return tid.load() != 0 && thread_state(tid.load()) == 'S'; }));
	platform::wake_thread(waiter.load());
	thread.join();
	EXPECT_EQ(result.load(), B_WOULD_BLOCK);
	EXPECT_TRUE(early.load()) << "the one wake was lost: the wait lasted until its deadline";

	// A deadline passed: B_OK, and never before it; the caller's errno stays as it was.
	for (bigtime_t wait : {1, 1000, 20000}) {
		bigtime_t deadline = platform::monotonic_time() + wait;
		errno = EPIPE;
		EXPECT_EQ(platform::wait_until(deadline), B_OK) << wait;
		EXPECT_GE(platform::monotonic_time(), deadline) << wait;
		EXPECT_EQ(errno, EPIPE) << wait;
	}
}

// The clock settings outlive a test body, so TearDown undoes them for the tests that follow, also
// when an ASSERT has left the body early.
class KernelClock : public ::testing::Test {
protected:
	void TearDown() override
	{
		platform::set_replay_clock(false);
		platform::clear_thread_clock();
	}
};

TEST_F(KernelClock, ThreadClockDrivesSystemTimeOnThatThreadOnly)
{
	EXPECT_FALSE(platform::thread_clock_set());
	platform::set_thread_clock(1234567890123);
	EXPECT_TRUE(platform::thread_clock_set());
	EXPECT_EQ(system_time(), 1234567890123);
	EXPECT_EQ(system_time(), 1234567890123); // does not run on by itself

	bigtime_t other = 0;
	bool otherSet = true;
	std::thread([&] {
		otherSet = platform::thread_clock_set();
		other = system_time();
	}).join();
	EXPECT_FALSE(otherSet);
	EXPECT_NE(other, 1234567890123);

	platform::clear_thread_clock();
	// Two monotonic readings enclose system_time, which shows that without a thread clock it
	// follows the monotonic clock again.
	bigtime_t before = platform::monotonic_time();
	bigtime_t now = system_time();
	EXPECT_GE(now, before);
	EXPECT_LE(now, platform::monotonic_time());
}

TEST_F(KernelClock, SnoozeReturnsAtOnceUnderTheReplayClock)
{
	platform::set_replay_clock(true);
	EXPECT_TRUE(platform::replay_clock_enabled());
	platform::set_thread_clock(5000);
	bigtime_t start = platform::monotonic_time();
	EXPECT_EQ(snooze(60000000), B_OK);
	EXPECT_LT(platform::monotonic_time() - start, kHangGuard);
	// snooze does not move the thread's clock; transfers do.
	EXPECT_EQ(system_time(), 5000);

	// A killed thread gets B_INTERRUPTED from snooze under the replay clock too.
	struct Probe {
		std::atomic<bool> entered{false};
		std::atomic<status_t> result{1};
	} probe;
	auto body = [](void* data) -> int32 {
		auto* p = static_cast<Probe*>(data);
		p->entered = true;
		// Holds the thread until the kill is requested, whatever ends a single wait. The snooze
		// below then runs with both the replay clock and the kill in force, and the kill must win
		// over the immediate B_OK.
		while (!platform::kill_requested())
			platform::wait_until(platform::monotonic_time() + 60000000);
		p->result = snooze(60000000);
		return 0;
	};
	thread_id thread = spawn_thread(body, "replay", B_NORMAL_PRIORITY, &probe);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(eventually([&] { return probe.entered.load(); }));
	ASSERT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(probe.result.load(), B_INTERRUPTED);
}

} // namespace
