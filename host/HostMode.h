// HostMode: one way of running input-host (live, replay, demo). The session (HostSession)
// runs the parts every mode shares, in this order, and asks the mode at each step:
//   Check     before the add-on is loaded: what can be refused without it
//   Prepare   the writer and the input host exist, the device does not: the USB root, the
//             observers, the devices to plug before the add-on starts
//   Started   the device runs (InitCheck and Start done)
//   Continue  each time before the main thread waits for an event, and after each event
//   Stopped   Stop has been called and the device deleted
//   Finished  the messages are flushed: last words on standard error
// A new mode is a new HostMode and a few lines of options (CommandLine.cpp, main.cpp).
//
// Threads: every hook runs on the main thread.
#pragma once

class HostSession;

class HostMode {
public:
	virtual ~HostMode() = default;

	// Every line written at once (live, demo), or collected and written in blocks (replay).
	virtual bool ImmediateOutput() const = 0;

	// False ends the run with a failure (the reason said on standard error).
	virtual bool Check(HostSession& session) = 0;
	virtual bool Prepare(HostSession& session) = 0;
	// False: there is nothing to run, the device is stopped at once.
	virtual bool Started(HostSession&) { return true; }
	// False once the run is over.
	virtual bool Continue(HostSession& session) = 0;
	virtual void Stopped(HostSession&) {}
	virtual void Finished(HostSession&) {}
};
