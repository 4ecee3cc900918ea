// HostSession: what every mode of input-host shares: the event loop, the loaded add-on and
// its device, the output and its writer, the input host behind the input kit, the click
// speed, and the order in which they are set up and taken down (HostMode.h).
//
// Stops: the signal watcher interrupts the writer at once (no wait for the reader then
// lasts), and the session, which looks at the stop between its steps and in the event loop,
// stops the device and ends. A hook of the add-on that throws is reported by name and ends
// the program at once (the add-on's state is unknown then): exit status 1.
//
// Threads: the main thread runs Run and every hook of the device (the input server's
// thread); the add-on's threads reach the session only through HostInput, the sinks and
// EventLoop::Wake; the signal watcher through the writer's Interrupt and the loop.
#pragma once

#include <InputServerDevice.h>
#include <UsbRawDriver.h>

#include <functional>
#include <memory>
#include <vector>

#include "AddOn.h"
#include "EventLoop.h"
#include "HostInput.h"
#include "HostOptions.h"
#include "MessageWriter.h"
#include "OutputChannel.h"
#include "SessionViews.h"

class HostMode;
namespace desktop {
class UinputSink;
}
class SignalWatcher;

class HostSession {
public:
	static const int kExitFailure = 1;
	// A replayed file was refused by the add-on or its device could not be opened (and no
	// worse failure happened).
	static const int kExitRefused = 3;

	HostSession(const HostOptions& options, SignalWatcher& signals);
	~HostSession();
	HostSession(const HostSession&) = delete;
	HostSession& operator=(const HostSession&) = delete;

	// Runs the mode from start to end; the exit status.
	int Run(HostMode& mode);

	const HostOptions& Options() const { return fOptions; }
	EventLoop& Loop() { return fLoop; }
	SignalWatcher& Signals() { return fSignals; }
	bool StopRequested() const;
	// From Prepare on.
	MessageWriter& Writer() { return *fWriter; }
	HostInput& Input() { return *fInput; }
	// From Prepare on: the lines per tablet, the recorder, the picture.
	SessionViews& Views() { return *fViews; }

	// The run fails (exit status 1) whatever else happens.
	void Fail();
	// The run ends with kExitRefused unless it fails.
	void Refused() { fRefused = true; }
	int Status() const { return fStatus; }

private:
	bool _SetUp(HostMode& mode);
	bool _StartDevice();
	void _Loop(HostMode& mode);
	void _StopDevice();
	void _EndOutput();
	// Runs a hook of the add-on; one that throws ends the program (see above).
	void _Hook(const char* name, const std::function<void()>& call);

	const HostOptions& fOptions;
	SignalWatcher& fSignals;
	EventLoop fLoop;
	AddOn fAddOn;
	std::unique_ptr<SessionViews> fViews; // outlives the writer, which uses its formatter
	int fNullOutput = -1;                 // the demo's screen: the stream goes nowhere
	std::unique_ptr<OutputChannel> fOutput;
	std::unique_ptr<MessageWriter> fWriter;
	std::unique_ptr<HostInput> fInput;
	// --uinput: the tablets' Linux input devices; it observes the raw driver's nodes before
	// the mode's own observer, which it calls in turn.
	std::unique_ptr<desktop::UinputSink> fUinput;
	class UinputForward;
	std::unique_ptr<MessageSink> fUinputForward; // the stream's sink that feeds fUinput
	platform::usbraw::Observer* fNextObserver = nullptr;
	std::unique_ptr<BInputServerDevice> fDevice;
	std::vector<HostInput::Device> fRegistered;
	int fStatus = 0;
	bool fRefused = false;
};
