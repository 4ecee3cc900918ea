// input-host: loads the tablet add-on as the input server does and prints every message it
// enqueues (docs/host.md).
//
// Threads: the main thread is the input server's thread: it runs every hook of the device
// and the event loop (HostSession). The signals are blocked by the first instruction, before
// any thread exists, and taken by the signal watcher's thread (SignalWatcher), so no hook
// ever runs in a signal handler and no signal takes its default action while the program
// sets up. The add-on's threads (the roster's looper, the polling threads) only reach the
// host through HostInput, its sinks and the DeviceTracker, which wake the loop through an
// eventfd.
//
// No exception leaves main: out of memory or threads gives one line and status 1.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <system_error>

#include "CommandLine.h"
#include "DemoMode.h"
#include "Diagnostics.h"
#include "ExitCleanup.h"
#include "HostSession.h"
#include "LiveMode.h"
#include "ReplayMode.h"
#include "SignalWatcher.h"

namespace {

// Descriptors 0 to 2 that are closed get /dev/null, so that no descriptor of ours takes
// their place. True when standard output was closed.
bool open_missing_standard_descriptors()
{
	bool outputClosed = false;
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
			continue;
		if (fd == STDOUT_FILENO)
			outputClosed = true;
		int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
		if (null >= 0 && null != fd) {
			dup2(null, fd);
			close(null);
		}
	}
	return outputClosed;
}

int run(int argc, char** argv)
{
	bool outputClosed = open_missing_standard_descriptors();
	SignalWatcher& signals = SignalWatcher::Default();
	if (!signals.Start()) {
		Diagnostics::Error("cannot start the signal watcher: {}", Diagnostics::ErrorText(errno));
		return HostSession::kExitFailure;
	}

	HostOptions options;
	options.outputClosed = outputClosed;
	int status = 0;
	if (!CommandLine::Parse(argc, argv, &options, &status))
		return status;
	if (options.list)
		return LiveMode::List(options);
	if (outputClosed) {
		Diagnostics::Error("standard output is closed: there is nowhere to write the messages");
		return HostSession::kExitFailure;
	}

	std::unique_ptr<HostMode> mode;
	if (!options.replay.empty())
		mode = std::make_unique<ReplayMode>(options.replay);
	else if (options.demo)
		mode = std::make_unique<DemoMode>();
	else
		mode = std::make_unique<LiveMode>();
	HostSession session(options, signals);
	return session.Run(*mode);
}

} // namespace

int main(int argc, char** argv)
{
	// First of all: no signal may take its default action from here on.
	SignalWatcher::BlockSignals();
	// Few malloc arenas: each one reserves 64 MiB of address space, and with a polling thread
	// per tablet the C library would make one per core (hundreds of tablets under ulimit -v
	// would fail for want of address space that holds nothing).
	mallopt(M_ARENA_MAX, 4); // NOLINT(concurrency-mt-unsafe): before any other thread
	int status = HostSession::kExitFailure;
	try {
		status = run(argc, argv);
	} catch (const std::bad_alloc&) {
		Diagnostics::Error("out of memory");
	} catch (const std::system_error& failure) {
		Diagnostics::Error("{}", failure.code() == std::errc::resource_unavailable_try_again
		                             ? "no more threads: a limit of this process"
		                             : failure.what());
	} catch (const std::exception& failure) {
		Diagnostics::Error("{}", failure.what());
	} catch (...) {
		Diagnostics::Error("an unknown failure");
	}
	ExitCleanup::SetStatus(status);
	ExitCleanup::RunNow();
	// Everything is said: a stop need not wait for the C library's exit (whose handlers may
	// take their time: a thread sanitizer's build sleeps a second there).
	std::fflush(nullptr);
	SignalWatcher::Default().SetEnded();
	return status;
}

// Earlier still than main: before the constructors of the program and of its libraries run
// (the dynamic loader has only mapped and relocated them), so that a signal that comes while
// they run waits for the watcher instead of taking its default action.
namespace {
void block_signals_first()
{
	SignalWatcher::BlockSignals();
}
} // namespace
__attribute__((section(".preinit_array"), used)) void (*const kBlockSignalsFirst)() = block_signals_first;
