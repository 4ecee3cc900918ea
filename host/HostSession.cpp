#include "HostSession.h"

#include <InputHost.h>
#include <InterfaceDefs.h>
#include <PathMap.h>
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "Diagnostics.h"
#include "HostMode.h"
#include "TabletLayout.h"
#include "UinputSink.h"

HostSession::HostSession(const HostOptions& options) : fOptions(options) {}

HostSession::~HostSession()
{
	platform::set_input_host(nullptr);
	if (fUinput != nullptr && platform::usbraw::observer() == fUinput.get())
		platform::usbraw::set_observer(fNextObserver);
}

int HostSession::Run(HostMode& mode)
{
	if (!_SetUp(mode))
		return kExitFailure;

	fDevice.reset(fAddOn.Instantiate());
	if (fDevice == nullptr) {
		Diagnostics::Error("the add-on made no device");
		return kExitFailure;
	}
	fDevice->InitCheck();
	fRegistered = fInput->Devices();
	if (fRegistered.empty()) {
		Diagnostics::Error("the add-on registered no device");
		fDevice.reset();
		mode.Stopped(*this);
		platform::set_input_host(nullptr);
		return kExitFailure;
	}
	_ForEachDevice([](BInputServerDevice* device, const HostInput::Device& one) {
		device->Start(one.name.c_str(), one.cookie);
	});

	if (mode.Started(*this))
		_Loop(mode);

	_ForEachDevice([](BInputServerDevice* device, const HostInput::Device& one) {
		device->Stop(one.name.c_str(), one.cookie);
	});
	fDevice.reset();
	if (fUinput != nullptr)
		platform::usbraw::set_observer(fNextObserver);
	mode.Stopped(*this);
	platform::set_input_host(nullptr);
	if (!fWriter->Flush() || fOutputFailed) {
		// A reader that went away (a closed pipe) is no failure of ours; anything else is.
		if (fWriter->FailureErrno() != EPIPE) {
			Diagnostics::Error("cannot write the messages: {}", strerror(fWriter->FailureErrno()));
			Fail();
		}
	}
	mode.Finished(*this);
	return fStatus;
}

// Everything before the device is made.
bool HostSession::_SetUp(HostMode& mode)
{
	// Before any thread exists: the signals go to the event loop only.
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	sigaddset(&signals, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);
	signal(SIGPIPE, SIG_IGN);
	if (!fLoop.Init(&signals)) {
		Diagnostics::Error("cannot set up the event loop: {}", strerror(errno));
		return false;
	}

	if (!mode.Check(*this))
		return false;
	std::optional<std::string> clickSpeedFile;
	if (!fOptions.clickSpeedFile.empty()) {
		clickSpeedFile = fOptions.clickSpeedFile;
		if (!fLoop.WatchFile(fOptions.clickSpeedFile)) {
			Diagnostics::Error("cannot watch the click speed file {}: {}", fOptions.clickSpeedFile,
			                   strerror(errno));
			return false;
		}
	}
	if (!fAddOn.Load(fOptions.addOn.empty() ? AddOn::DefaultPath() : fOptions.addOn))
		return false;

	fWriter = std::make_unique<MessageWriter>(STDOUT_FILENO,
	                                          fOptions.format == "json" ? MessageWriter::Format::kJson
	                                                                    : MessageWriter::Format::kText,
	                                          mode.ImmediateOutput());
	fWriter->SetOnFailure([this] { fLoop.Wake(); });
	fInput = std::make_unique<HostInput>(*fWriter, fOptions.clickSpeed, clickSpeedFile);
	if (fOptions.uinput) {
		std::string reason;
		if (!desktop::UinputDevice::Available(&reason)) {
			Diagnostics::Error("--uinput: {}", reason);
			return false;
		}
		fUinput = std::make_unique<desktop::UinputSink>(
		    desktop::UinputSink::UinputFactory(), desktop::libwacom_size,
		    [](const std::string& line) { fmt::print(stderr, "{}\n", line); });
		desktop::UinputSink* sink = fUinput.get();
		fInput->SetForward([sink](const BMessage& message) {
			if (std::optional<platform::usbraw::NodeIdentity> node = platform::usbraw::thread_node())
				sink->Message(*node, message, platform::monotonic_time());
		});
	}
	platform::set_input_host(fInput.get());
	platform::usbraw::set_trace(fOptions.traceUsb);
	if (!mode.Prepare(*this))
		return false;
	if (fUinput != nullptr) {
		// The sink sees the nodes close before the mode's observer (if any) hears of them.
		fNextObserver = platform::usbraw::observer();
		fUinput->SetNext(fNextObserver);
		platform::usbraw::set_observer(fUinput.get());
	}
	return true;
}

void HostSession::_Loop(HostMode& mode)
{
	while (true) {
		if (!mode.Continue(*this))
			return;
		if (fWriter->Failed()) {
			fOutputFailed = true;
			return;
		}
		// The tablets' proximity outs are due at the sink's deadline.
		int timeoutMs = -1;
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
			_ForEachDevice([](BInputServerDevice* device, const HostInput::Device& one) {
				device->Control(one.name.c_str(), one.cookie, B_CLICK_SPEED_CHANGED, nullptr);
			});
		}
	}
}

void HostSession::_ForEachDevice(void (*call)(BInputServerDevice*, const HostInput::Device&))
{
	for (const HostInput::Device& one : fRegistered)
		call(fDevice.get(), one);
}
