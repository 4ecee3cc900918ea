#include "SignalWatcher.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ExitCleanup.h"

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM};
const int kEndingSignals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

sigset_t handled_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int one : kStopSignals)
		sigaddset(&set, one);
	sigaddset(&set, SIGHUP);
	for (int one : kEndingSignals)
		sigaddset(&set, one);
	return set;
}

int64 monotonic_microseconds()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return int64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void say(const char* line, int length)
{
	// One write: another thread may hold stdio's lock of standard error.
	if (length > 0 && write(STDERR_FILENO, line, size_t(length)) < 0) {
		// Standard error is gone: nothing else can say it.
	}
}

void fault_handler(int signal)
{
	ExitCleanup::RunNow();
	// SA_RESETHAND made the action the default one again: raised once more, it ends us.
	raise(signal);
}

} // namespace

SignalWatcher& SignalWatcher::Default()
{
	// Never destroyed: the watcher thread may use it until the process is gone.
	static SignalWatcher* sWatcher = new SignalWatcher;
	return *sWatcher;
}

SignalWatcher::SignalWatcher() : fStopFD(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void SignalWatcher::BlockSignals()
{
	sigset_t set = handled_signals();
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	if (!kSanitized) {
		for (int one : kFaultSignals) {
			struct sigaction action;
			memset(&action, 0, sizeof(action));
			action.sa_handler = fault_handler;
			action.sa_flags = SA_RESETHAND | SA_NODEFER;
			sigemptyset(&action.sa_mask);
			sigaction(one, &action, nullptr);
		}
	}
}

bool SignalWatcher::Start()
{
	if (fStopFD < 0)
		return false;
	pthread_attr_t attributes;
	if (pthread_attr_init(&attributes) != 0)
		return false;
	pthread_attr_setstacksize(&attributes, size_t{256} * 1024);
	pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
	pthread_t thread;
	int error = pthread_create(&thread, &attributes, watcher_thread, this);
	pthread_attr_destroy(&attributes);
	if (error != 0) {
		errno = error;
		return false;
	}
	return true;
}

void SignalWatcher::OnStop(std::function<void()> callback)
{
	std::lock_guard<std::mutex> guard(fLock);
	fOnStop.push_back(std::move(callback));
}

void SignalWatcher::ForgetCallbacks()
{
	std::lock_guard<std::mutex> guard(fLock);
	fOnStop.clear();
	fOnHangUp.clear();
}

void SignalWatcher::OnHangUp(std::function<void()> callback)
{
	std::lock_guard<std::mutex> guard(fLock);
	fOnHangUp.push_back(std::move(callback));
}

void SignalWatcher::SetBusy(bool busy)
{
	fBusy.store(busy);
	// A stop that came meanwhile is acted on by the watcher's next slice.
}

void SignalWatcher::SetFinishing()
{
	int64 none = 0;
	fFinishingAt.compare_exchange_strong(none, monotonic_microseconds());
}

void SignalWatcher::SetEnded()
{
	int64 none = 0;
	fEndedAt.compare_exchange_strong(none, monotonic_microseconds());
}

SignalWatcher::CutOff SignalWatcher::CutOffAt(int64 stopAt, int64 finishingAt, int64 endedAt)
{
	CutOff cutOff{stopAt + kStopBudget, Cut::kMessages};
	if (finishingAt != 0 && finishingAt < cutOff.at)
		cutOff = {std::max(stopAt, finishingAt) + kFinishBudget, Cut::kFinishing};
	if (endedAt != 0 && endedAt < cutOff.at)
		cutOff = {std::max(stopAt, endedAt) + kStopBudget, Cut::kNothing};
	return cutOff;
}

void SignalWatcher::RequestStop(int signal)
{
	_Stop(signal);
}

void* SignalWatcher::watcher_thread(void* watcher)
{
	static_cast<SignalWatcher*>(watcher)->_Run();
	return nullptr;
}

void SignalWatcher::_Run()
{
	pthread_setname_np(pthread_self(), "signals");
	sigset_t set = handled_signals();
	while (true) {
		siginfo_t info;
		struct timespec slice = {0, 5L * 1000 * 1000};
		// In slices while a stop runs, so that its budget is kept.
		int signal = fStop.load() ? sigtimedwait(&set, &info, &slice) : sigwaitinfo(&set, &info);
		if (signal < 0) {
			if (fStop.load())
				_WaitForTheEnd();
			continue;
		}
		if (signal == SIGINT || signal == SIGTERM) {
			_Stop(signal);
		} else if (signal == SIGHUP) {
			fHangUps.fetch_add(1);
			// Under the lock, as the stop's (see _Stop).
			std::lock_guard<std::mutex> guard(fLock);
			for (const auto& callback : fOnHangUp)
				callback();
		} else {
			ExitCleanup::EndBySignal(signal);
		}
		if (fStop.load())
			_WaitForTheEnd();
	}
}

void SignalWatcher::_Stop(int signal)
{
	if (fStop.exchange(true))
		return;
	fStopSignal.store(signal);
	uint64_t one = 1;
	if (write(fStopFD, &one, sizeof(one)) < 0) {
		// An eventfd counter does not overflow from one write.
	}
	// With the lock held: ForgetCallbacks waits for a callback that runs (and nothing is
	// copied, which could ask for memory).
	std::lock_guard<std::mutex> guard(fLock);
	for (const auto& callback : fOnStop)
		callback();
}

// On the watcher's thread once a stop is requested: gives the orderly stop its budget, then
// cuts it short. Signals that come meanwhile are taken by the caller's next wait.
void SignalWatcher::_WaitForTheEnd()
{
	static int64 sStopAt = 0;
	if (sStopAt == 0)
		sStopAt = monotonic_microseconds();
	if (fBusy.load())
		ExitCleanup::EndNow();
	CutOff cutOff = CutOffAt(sStopAt, fFinishingAt.load(), fEndedAt.load());
	if (monotonic_microseconds() < cutOff.at)
		return;
	// What the orderly end had yet to do is not done, so this says what is lost.
	char line[200];
	int length = 0;
	if (cutOff.what == Cut::kMessages) {
		// The messages not yet written and the totals said after them.
		length = snprintf(line, sizeof(line),
		                  "input-host: the stop did not end within %lld ms and was cut short: messages "
		                  "not yet written are lost\n",
		                  static_cast<long long>(kStopBudget / 1000));
	} else if (cutOff.what == Cut::kFinishing) {
		length = snprintf(line, sizeof(line),
		                  "input-host: the stop was cut short %lld ms after the messages were written: the "
		                  "session's picture and summary are not written\n",
		                  static_cast<long long>(kFinishBudget / 1000));
	}
	say(line, std::min(length, int(sizeof(line)) - 1));
	ExitCleanup::EndNow();
}
