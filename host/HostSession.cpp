#include "HostSession.h"

#include <InputHost.h>
#include <InterfaceDefs.h>
#include <PathMap.h>
#include <UsbRawDriver.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "Diagnostics.h"
#include "HostMode.h"

HostSession::HostSession(const HostOptions& options) : fOptions(options) {}

HostSession::~HostSession()
{
	platform::set_input_host(nullptr);
	if (fNullOutput >= 0)
		::close(fNullOutput);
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

	fViews->Stopping();
	_ForEachDevice([](BInputServerDevice* device, const HostInput::Device& one) {
		device->Stop(one.name.c_str(), one.cookie);
	});
	fDevice.reset();
	mode.Stopped(*this);
	fViews->Uninstall();
	platform::set_input_host(nullptr);
	if (!fWriter->Flush() || fOutputFailed) {
		// A reader that went away (a closed pipe) is no failure of ours; anything else is.
		if (fWriter->FailureErrno() != EPIPE) {
			Diagnostics::Error("cannot write the messages: {}", strerror(fWriter->FailureErrno()));
			Fail();
		}
	}
	if (!fViews->Finish())
		Fail();
	mode.Finished(*this);
	if (fStatus == 0 && fRefused)
		return kExitRefused;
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

	fViews = std::make_unique<SessionViews>(fOptions);
	if (!fViews->Open())
		return false;
	enum MessageWriter::Format format = fOptions.format == "json"     ? MessageWriter::Format::kJson
	                                    : fOptions.format == "pretty" ? MessageWriter::Format::kPretty
	                                                                  : MessageWriter::Format::kText;
	// The demo's screen shows an excerpt instead of the stream, which goes nowhere.
	int output = STDOUT_FILENO;
	if (fOptions.demoScreen) {
		fNullOutput = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
		if (fNullOutput >= 0)
			output = fNullOutput;
	}
	fWriter = std::make_unique<MessageWriter>(output, format, mode.ImmediateOutput(), &fViews->Pretty());
	fWriter->SetOnFailure([this] { fLoop.Wake(); });
	fInput = std::make_unique<HostInput>(*fWriter, fOptions.clickSpeed, clickSpeedFile, fViews.get());
	platform::set_input_host(fInput.get());
	platform::usbraw::set_trace(fOptions.traceUsb);
	if (!mode.Prepare(*this))
		return false;
	fViews->Install();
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
		EventLoop::Events events = fLoop.Wait();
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
