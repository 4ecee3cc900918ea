#include "HostSession.h"

#include <InputHost.h>
#include <InterfaceDefs.h>
#include <PathMap.h>
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "Diagnostics.h"
#include "ExitCleanup.h"
#include "HostMode.h"
#include "SignalWatcher.h"
#include "TabletLayout.h"
#include "UinputSink.h"

namespace {

// A smaller queue of lines for the live and demo modes (tests of what a reader that falls
// behind gets); 0 or unset: the default.
size_t queue_limit_from_environment()
{
	const char* text = getenv("INPUT_HOST_QUEUE_LINES");
	if (text == nullptr)
		return 0;
	char* end = nullptr;
	unsigned long value = strtoul(text, &end, 10);
	return end != text && *end == '\0' && value <= 1000000 ? size_t(value) : 0;
}

} // namespace

// --uinput: each message goes to the uinput device of the tablet whose polling thread sends it.
class HostSession::UinputForward : public MessageSink {
public:
	explicit UinputForward(desktop::UinputSink& sink) : fSink(sink) {}
	void Consume(const BMessage& message) override
	{
		if (std::optional<platform::usbraw::NodeIdentity> node = platform::usbraw::thread_node())
			fSink.Message(*node, message, platform::monotonic_time());
	}

private:
	desktop::UinputSink& fSink;
};

HostSession::HostSession(const HostOptions& options, SignalWatcher& signals)
    : fOptions(options), fSignals(signals)
{
}

HostSession::~HostSession()
{
	platform::set_input_host(nullptr);
	if (fUinput != nullptr && platform::usbraw::observer() == fUinput.get())
		platform::usbraw::set_observer(fNextObserver);
	// The signals' callbacks interrupt the writer and wake the event loop: none of them once
	// those go.
	fSignals.ForgetCallbacks();
	fWriter.reset();
	fOutput.reset();
	if (fNullOutput >= 0)
		::close(fNullOutput);
}

bool HostSession::StopRequested() const
{
	return fSignals.StopRequested();
}

void HostSession::Fail()
{
	fStatus = kExitFailure;
	ExitCleanup::SetStatus(fStatus);
}

int HostSession::Run(HostMode& mode)
{
	if (!_SetUp(mode)) {
		// A stop while setting up is a stop, not a failure of the run.
		if (!StopRequested())
			Fail();
		return fStatus;
	}
	// Starting the device opens and reads every device node: a stop meanwhile ends the
	// program at once (SignalWatcher).
	fSignals.SetBusy(true);
	bool started = !StopRequested() && _StartDevice();
	fSignals.SetBusy(false);
	if (started && !StopRequested() && mode.Started(*this))
		_Loop(mode);
	if (fViews != nullptr)
		fViews->Stopping();
	mode.Stopping(*this);
	_StopDevice();
	if (fUinput != nullptr)
		platform::usbraw::set_observer(fNextObserver);
	mode.Stopped(*this);
	if (fViews != nullptr)
		fViews->Uninstall();
	platform::set_input_host(nullptr);
	_EndOutput();
	// The picture and the demo's summary have a budget of their own in a stop.
	fSignals.SetFinishing();
	if (fViews != nullptr && !fViews->Finish())
		Fail();
	mode.Finished(*this);
	if (fStatus == 0 && fRefused) {
		ExitCleanup::SetStatus(kExitRefused);
		return kExitRefused;
	}
	return fStatus;
}

// Everything before the device is made. False ends the run (the reason said).
bool HostSession::_SetUp(HostMode& mode)
{
	if (StopRequested())
		return false;
	if (!fLoop.Init(fSignals)) {
		Diagnostics::Error("cannot set up the event loop: {}", Diagnostics::ErrorText(errno));
		return false;
	}
	if (!mode.Check(*this))
		return false;
	std::optional<std::string> clickSpeedFile;
	if (!fOptions.clickSpeedFile.empty()) {
		clickSpeedFile = fOptions.clickSpeedFile;
		if (!fLoop.WatchFile(fOptions.clickSpeedFile)) {
			Diagnostics::Error("cannot watch the click speed file {}: {}",
			                   Diagnostics::Escaped(fOptions.clickSpeedFile), Diagnostics::ErrorText(errno));
			return false;
		}
	}
	if (!fAddOn.Load(fOptions.addOn.empty() ? AddOn::DefaultPath() : fOptions.addOn))
		return false;

	fViews = std::make_unique<SessionViews>(fOptions);
	if (!fViews->Open())
		return false;
	// A recording that cannot be written ends the run, as output that cannot be written does.
	fViews->OnRecordingFailure([this] { fLoop.Wake(); });
	// The demo's screen shows an excerpt instead of the stream, which goes nowhere.
	int output = STDOUT_FILENO;
	if (fOptions.demoScreen) {
		fNullOutput = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (fNullOutput >= 0)
			output = fNullOutput;
	}
	fOutput = std::make_unique<OutputChannel>(output);
	MessageWriter::Policy policy = mode.OutputPolicy();
	enum MessageWriter::Format format = fOptions.format == "json"     ? MessageWriter::Format::kJson
	                                    : fOptions.format == "pretty" ? MessageWriter::Format::kPretty
	                                                                  : MessageWriter::Format::kText;
	fWriter = std::make_unique<MessageWriter>(
	    *fOutput, format, policy,
	    policy == MessageWriter::Policy::kLatest ? queue_limit_from_environment() : 0, &fViews->Pretty());
	fWriter->SetOnFailure([this] { fLoop.Wake(); });
	if (!fWriter->Start()) {
		Diagnostics::Error("cannot start the writer thread: {}", Diagnostics::ErrorText(errno));
		return false;
	}
	MessageWriter* writer = fWriter.get();
	fSignals.OnStop([writer] { writer->Interrupt(); });
	if (StopRequested())
		writer->Interrupt();
	fInput = std::make_unique<HostInput>(fOptions.clickSpeed, clickSpeedFile);
	fInput->AddSink(fViews.get());
	fInput->AddSink(fWriter.get());
	if (fOptions.uinput) {
		std::string reason;
		if (!desktop::UinputDevice::Available(&reason)) {
			Diagnostics::Error("--uinput: {}", reason);
			return false;
		}
		fUinput = std::make_unique<desktop::UinputSink>(
		    desktop::UinputSink::UinputFactory(), desktop::libwacom_size,
		    [](const std::string& line) { fmt::print(stderr, "{}\n", line); });
		// A tool that comes in while the loop waits (up to a second when no tool was in) ends
		// the wait, so that its proximity out comes on time.
		fUinput->SetWake([this] { fLoop.Wake(); });
		fUinputForward = std::make_unique<UinputForward>(*fUinput);
		fInput->AddSink(fUinputForward.get());
	}
	platform::set_input_host(fInput.get());
	platform::usbraw::set_trace(fOptions.traceUsb);
	if (!mode.Prepare(*this))
		return false;
	fViews->Install();
	if (fUinput != nullptr) {
		// The sink sees the nodes close before the mode's observer (if any) hears of them.
		fNextObserver = platform::usbraw::observer();
		fUinput->SetNext(fNextObserver);
		platform::usbraw::set_observer(fUinput.get());
	}
	return true;
}

bool HostSession::_StartDevice()
{
	BInputServerDevice* made = nullptr;
	_Hook("instantiate_input_device", [&] { made = fAddOn.Instantiate(); });
	fDevice.reset(made);
	if (fDevice == nullptr) {
		Diagnostics::Error("the add-on made no device");
		Fail();
		return false;
	}
	_Hook("InitCheck", [&] { fDevice->InitCheck(); });
	fRegistered = fInput->Devices();
	if (fRegistered.empty()) {
		Diagnostics::Error("the add-on registered no device");
		Fail();
		return false;
	}
	for (const HostInput::Device& one : fRegistered)
		_Hook("Start", [&] { fDevice->Start(one.name.c_str(), one.cookie); });
	return true;
}

void HostSession::_Loop(HostMode& mode)
{
	while (!StopRequested()) {
		if (!mode.Continue(*this))
			return;
		if (fWriter->Failed() || fViews->RecordingFailed())
			return;
		// A look at least once a second (a mode may wait for something that says nothing: a
		// node the roster never took), sooner when the tablets' proximity outs are due. A
		// deadline that appears or comes nearer meanwhile wakes the wait (the sink's wake): the loop then
		// comes round and waits for it.
		int timeoutMs = 1000;
		if (fUinput != nullptr) {
			if (std::optional<bigtime_t> deadline = fUinput->Deadline())
				timeoutMs = int(
				    std::clamp<bigtime_t>((*deadline - platform::monotonic_time() + 999) / 1000, 0, 1000));
		}
		EventLoop::Events events = fLoop.Wait(timeoutMs);
		if (fUinput != nullptr)
			fUinput->Tick(platform::monotonic_time());
		if (events.stop)
			return;
		if (events.clickSpeed) {
			for (const HostInput::Device& one : fRegistered)
				_Hook("Control", [&] {
					fDevice->Control(one.name.c_str(), one.cookie, B_CLICK_SPEED_CHANGED, nullptr);
				});
		}
	}
}

void HostSession::_StopDevice()
{
	if (fDevice == nullptr)
		return;
	if (!fRegistered.empty()) {
		for (const HostInput::Device& one : fRegistered)
			_Hook("Stop", [&] { fDevice->Stop(one.name.c_str(), one.cookie); });
	}
	_Hook("the device's destructor", [&] { fDevice.reset(); });
}

// The last of the messages, and what became of those that were not written.
void HostSession::_EndOutput()
{
	fWriter->Finish();
	if (fWriter->Failed()) {
		// A reader that went away (a closed pipe) is no failure of ours; anything else is.
		int error = fWriter->FailureErrno();
		if (error != EPIPE) {
			Diagnostics::Error("cannot write the messages: {}", Diagnostics::ErrorText(error));
			Fail();
		}
		return;
	}
	if (uint64 dropped = fWriter->Dropped(); dropped > 0)
		Diagnostics::Error("{} message{} dropped: the reader of the output fell behind", dropped,
		                   dropped == 1 ? " was" : "s were");
	if (uint64 left = fWriter->Unwritten(); left > 0)
		Diagnostics::Error(
		    "{} message{} not written: the reader of the output did not take {} before the stop", left,
		    left == 1 ? " was" : "s were", left == 1 ? "it" : "them");
}

void HostSession::_Hook(const char* name, const std::function<void()>& call)
{
	const char* what = nullptr;
	try {
		call();
		return;
	} catch (const std::bad_alloc&) {
		what = "out of memory";
	} catch (const std::exception& failure) {
		Diagnostics::Error("the add-on's {} failed: {}", name, failure.what());
	} catch (...) {
		what = "an exception that is not a std::exception";
	}
	if (what != nullptr)
		Diagnostics::Error("the add-on's {} failed: {}", name, what);
	ExitCleanup::SetStatus(kExitFailure);
	ExitCleanup::EndNow();
}
