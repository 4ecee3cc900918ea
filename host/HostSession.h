// HostSession: what every mode of input-host shares: the event loop, the loaded add-on and
// its device, the message writer and the input host behind the input kit, the click speed,
// and the order in which they are set up and taken down (HostMode.h).
//
// Threads: the main thread runs Run and every hook of the device (the input server's
// thread); the add-on's threads reach the session only through HostInput, the writer and
// EventLoop::Wake.
#pragma once

#include <InputServerDevice.h>

#include <memory>
#include <vector>

#include "AddOn.h"
#include "EventLoop.h"
#include "HostInput.h"
#include "HostOptions.h"
#include "MessageWriter.h"
#include "SessionViews.h"

class HostMode;

class HostSession {
public:
	static const int kExitFailure = 1;
	// A replayed file was refused by the add-on or its device could not be opened (and no
	// worse failure happened).
	static const int kExitRefused = 3;

	explicit HostSession(const HostOptions& options);
	~HostSession();
	HostSession(const HostSession&) = delete;
	HostSession& operator=(const HostSession&) = delete;

	// Runs the mode from start to end; the exit status.
	int Run(HostMode& mode);

	const HostOptions& Options() const { return fOptions; }
	EventLoop& Loop() { return fLoop; }
	// From Prepare on.
	MessageWriter& Writer() { return *fWriter; }
	HostInput& Input() { return *fInput; }
	// From Prepare on: the lines per tablet, the recorder, the picture.
	SessionViews& Views() { return *fViews; }

	// The run fails (exit status 1) whatever else happens.
	void Fail() { fStatus = kExitFailure; }
	// The run ends with kExitRefused unless it fails.
	void Refused() { fRefused = true; }

private:
	bool _SetUp(HostMode& mode);
	void _Loop(HostMode& mode);
	void _ForEachDevice(void (*call)(BInputServerDevice*, const HostInput::Device&));

	const HostOptions& fOptions;
	EventLoop fLoop;
	AddOn fAddOn;
	std::unique_ptr<SessionViews> fViews; // outlives the writer, which uses its formatter
	std::unique_ptr<MessageWriter> fWriter;
	std::unique_ptr<HostInput> fInput;
	std::unique_ptr<BInputServerDevice> fDevice;
	std::vector<HostInput::Device> fRegistered;
	bool fOutputFailed = false;
	int fStatus = 0;
	bool fRefused = false;
	int fNullOutput = -1;
};
