// input-host: loads the tablet add-on as the input server does and prints every message it
// enqueues (docs/host.md).
//
// Threads: the main thread is the input server's thread: it runs every hook of the device
// and the event loop (HostSession). SIGINT, SIGTERM and SIGHUP are blocked in every thread
// (the mask is set before any thread exists) and read from a signalfd by the event loop, so
// no hook ever runs in a signal handler. The add-on's threads (the roster's looper, the
// polling threads) only reach the host through HostInput and the DeviceTracker, which wake
// the loop through an eventfd.
#include <memory>

#include "CommandLine.h"
#include "DemoMode.h"
#include "HostSession.h"
#include "LiveMode.h"
#include "ReplayMode.h"

int main(int argc, char** argv)
{
	HostOptions options;
	int status = 0;
	if (!CommandLine::Parse(argc, argv, &options, &status))
		return status;

	std::unique_ptr<HostMode> mode;
	if (!options.replay.empty())
		mode = std::make_unique<ReplayMode>(options.replay);
	else if (options.demo)
		mode = std::make_unique<DemoMode>();
	else
		mode = std::make_unique<LiveMode>();
	HostSession session(options);
	return session.Run(*mode);
}
