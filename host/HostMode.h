// HostMode: one way of running input-host (live, replay, demo). The session (HostSession)
// runs the parts every mode shares, in this order, and asks the mode at each step:
//   Check     before the add-on is loaded: what can be refused without it
//   Prepare   the writer and the input host exist, the device does not: the USB root, the
//             observers, the devices to plug before the add-on starts
//   Started   the device runs (InitCheck and Start done)
//   Continue  each time before the main thread waits for an event, and after each event
//   Stopping  the device is about to be stopped
//   Stopped   Stop has been called and the device deleted
//   Finished  the messages are flushed: last words on standard error
// A new mode is a new HostMode and a few lines of options (CommandLine.cpp, main.cpp).
//
// A stop (SIGINT, SIGTERM) may come in any of them: a hook that waits (for a recording's
// writer, for a device) ends its wait on SignalWatcher's stop descriptor and returns false;
// the session then ends the run as a stop, not as a failure.
//
// Threads: every hook runs on the main thread.
#pragma once

#include "MessageWriter.h"

class HostSession;

class HostMode {
public:
	virtual ~HostMode() = default;

	// Every message written at the reader's pace (replay), or the oldest dropped when the
	// reader falls behind (live, demo).
	virtual MessageWriter::Policy OutputPolicy() const = 0;

	// False ends the run with a failure (the reason said on standard error).
	virtual bool Check(HostSession& session) = 0;
	virtual bool Prepare(HostSession& session) = 0;
	// False: there is nothing to run, the device is stopped at once.
	virtual bool Started(HostSession&) { return true; }
	// False once the run is over.
	virtual bool Continue(HostSession& session) = 0;
	virtual void Stopping(HostSession&) {}
	virtual void Stopped(HostSession&) {}
	virtual void Finished(HostSession&) {}
};
