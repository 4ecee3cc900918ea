// SignalWatcher: input-host's signals, from the first instruction of main to the end.
//
// BlockSignals (the first call of main) blocks every signal input-host handles in the main
// thread, so that every thread made later inherits the mask and no signal takes its default
// action meanwhile; a signal that comes before the watcher runs waits, pending, for it.
// The watcher's thread takes them with sigwaitinfo:
//   SIGINT, SIGTERM  a stop: the stop descriptor becomes readable, the stop callbacks run
//                    (they end every wait of the host: the event loop, the writer, the wait
//                    for a recording's writer), and the stop budget starts: an orderly stop
//                    that has not ended the process within it (a device that does not let
//                    go, a loaded machine) is cut short: one line on standard error says so
//                    (what was not yet written is lost), ExitCleanup runs and the process ends
//                    with ExitCleanup's status. Once the messages are written (SetFinishing
//                    within the budget), what is left (the session's picture and summary,
//                    files and a screen that a slow disk or a loaded machine may keep for
//                    longer) has a budget of its own, kFinishBudget, cut short the same way
//                    with a line of its own. Once main has said and written everything
//                    (SetEnded), only the C library's exit is left: it gets kStopBudget too
//                    and is then ended without a word (nothing is lost). While the main
//                    thread is inside a call that does not look at the stop (SetBusy: the
//                    add-on's Start, which opens and reads every recording), the process ends
//                    so at once. Later stops change nothing.
//   SIGHUP           the click speed is to be read again: counted, and the hang-up callback
//                    runs; never a stop.
//   SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR
//                    end the process as their default action does, after ExitCleanup.
// SIGPIPE and SIGXFSZ are ignored (a write then fails with EPIPE or EFBIG). The synchronous
// faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) run ExitCleanup in a handler and then
// take their default action (not in sanitizer builds, whose own handlers report them).
//
// Threads: one watcher thread, started by Start from the main thread and never joined: it
// ends with the process. The callbacks run on it and must not block. Every other call may be
// made from any thread.
#pragma once

#include <SupportDefs.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class SignalWatcher {
public:
	// How long an orderly stop may take before it is cut short, in microseconds.
	static const bigtime_t kStopBudget = 40000;
	// How long the rest may take once the messages are written, in microseconds.
	static const bigtime_t kFinishBudget = 1000000;
	// What a stop cut short at a time loses, and so what it says.
	enum class Cut {
		kMessages,  // the messages not yet written, and the rest
		kFinishing, // the session's picture and summary
		kNothing,   // main has ended: only the C library's exit is left
	};
	struct CutOff {
		int64 at;
		Cut what;
	};
	// When a stop that came at stopAt is cut short: kStopBudget after it; when finishing began
	// before that (finishingAt non-zero; it may be before the stop), kFinishBudget after the
	// later of the two; once main ended (endedAt non-zero) before that, kStopBudget after the
	// later of the stop and the end. Times in microseconds of one clock. Pure.
	static CutOff CutOffAt(int64 stopAt, int64 finishingAt, int64 endedAt);

	static SignalWatcher& Default();

	// Blocks the signals (see above) in the calling thread and sets the dispositions.
	static void BlockSignals();

	// Starts the thread; false with errno set when it cannot be made.
	bool Start();

	bool StopRequested() const { return fStop.load(); }
	// The signal that asked for the stop (0 while none did).
	int StopSignal() const { return fStopSignal.load(); }
	// A descriptor that becomes readable (POLLIN) once a stop is requested.
	int StopFD() const { return fStopFD; }
	// Asks for a stop as a signal would, from inside the program (tests, a fatal error that
	// wants the orderly end).
	void RequestStop(int signal);

	// Whether the main thread is inside a call that does not look at the stop (above).
	void SetBusy(bool busy);
	// The orderly end has written its messages (or given them up) and goes on to the session's
	// picture and summary (see kFinishBudget). Once; any thread.
	void SetFinishing();
	// Main has said and written everything (its streams flushed) and ends. Any thread.
	void SetEnded();

	// The number of hang-ups so far.
	uint64 HangUps() const { return fHangUps.load(); }

	// Called on the watcher's thread at the stop, and at each SIGHUP. Register before Start.
	void OnStop(std::function<void()> callback);
	// Forgets the callbacks once one that runs now has returned: before what they use goes.
	// The callbacks must not call OnStop, OnHangUp or ForgetCallbacks.
	void ForgetCallbacks();
	void OnHangUp(std::function<void()> callback);

private:
	SignalWatcher();

	static void* watcher_thread(void* watcher);
	void _Run();
	void _Stop(int signal);
	void _WaitForTheEnd();

	int fStopFD;
	std::atomic<bool> fStop{false};
	std::atomic<int> fStopSignal{0};
	std::atomic<uint64> fHangUps{0};
	std::atomic<bool> fBusy{false};
	std::atomic<int64> fFinishingAt{0}; // CLOCK_MONOTONIC microseconds; 0 until SetFinishing
	std::atomic<int64> fEndedAt{0};     // likewise, until SetEnded
	std::mutex fLock;
	std::vector<std::function<void()>> fOnStop;
	std::vector<std::function<void()>> fOnHangUp;
};
