// input-host: loads the tablet add-on as the input server does and prints every message it
// enqueues (docs/host.md).
//
// Threads: the main thread is the input server's thread: it runs every hook of the device
// (InitCheck, Start, Stop, Control, the destructor) and the event loop. SIGINT, SIGTERM and
// SIGHUP are blocked in every thread (the mask is set before any thread exists) and read
// from a signalfd by the event loop, so no hook ever runs in a signal handler. The add-on's
// threads (the roster's looper, the polling threads) only reach the host through HostInput
// and the DeviceTracker, which wake the loop through an eventfd.
#include <InputHost.h>
#include <InputServerDevice.h>
#include <PathMap.h>
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AddOnLocation.h"
#include "CommandLine.h"
#include "EmbeddedRecordings.h"
#include "HostInput.h"
#include "MessageWriter.h"
#include "VirtualBus.h"

namespace fs = std::filesystem;

namespace {

const int kExitFailure = 1;

struct Options {
	std::vector<std::string> replay;
	bool demo = false;
	std::string usbRoot;
	std::string format = "text";
	bigtime_t clickSpeed = 500000;
	std::string clickSpeedFile;
	bool traceUsb = false;
	std::string addOn;
};

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args)
{
	fmt::print(stderr, "input-host: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

// The N: line of a recording, for the demo's captions.
std::string recording_name(const std::string& contents, const std::string& fallback)
{
	size_t at = 0;
	while (at < contents.size()) {
		size_t end = contents.find('\n', at);
		if (end == std::string::npos)
			end = contents.size();
		std::string line = contents.substr(at, end - at);
		if (line.rfind("N: ", 0) == 0)
			return line.substr(3);
		at = end + 1;
	}
	return fallback;
}

// Everything the event loop watches.
class EventLoop {
public:
	EventLoop() : fSignals(-1), fWake(-1), fInotify(-1), fWatch(-1) {}
	~EventLoop()
	{
		for (int fd : {fSignals, fWake, fInotify}) {
			if (fd >= 0)
				::close(fd);
		}
	}

	bool Init(sigset_t* signals)
	{
		fSignals = signalfd(-1, signals, SFD_CLOEXEC);
		fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		return fSignals >= 0 && fWake >= 0;
	}

	bool WatchFile(const std::string& path)
	{
		fs::path file(path);
		fWatchedName = file.filename().string();
		std::string directory = file.parent_path().empty() ? "." : file.parent_path().string();
		fInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
		if (fInotify < 0)
			return false;
		fWatch = inotify_add_watch(fInotify, directory.c_str(),
		                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
		                               IN_ATTRIB | IN_MODIFY);
		return fWatch >= 0;
	}

	// Safe from any thread: wakes Wait.
	void Wake()
	{
		uint64_t one = 1;
		ssize_t ignored = ::write(fWake, &one, sizeof(one));
		(void)ignored;
	}

	struct Events {
		bool stop = false;       // SIGINT or SIGTERM
		bool clickSpeed = false; // SIGHUP or the click speed file changed
		bool woken = false;
	};

	Events Wait()
	{
		Events events;
		pollfd fds[3] = {{fSignals, POLLIN, 0}, {fWake, POLLIN, 0}, {fInotify, POLLIN, 0}};
		int count = fInotify >= 0 ? 3 : 2;
		if (::poll(fds, nfds_t(count), -1) < 0)
			return events;
		if (fds[0].revents & POLLIN) {
			signalfd_siginfo info;
			while (::read(fSignals, &info, sizeof(info)) == sizeof(info)) {
				if (info.ssi_signo == SIGHUP)
					events.clickSpeed = true;
				else
					events.stop = true;
				pollfd more = {fSignals, POLLIN, 0};
				if (::poll(&more, 1, 0) <= 0)
					break;
			}
		}
		if (fds[1].revents & POLLIN) {
			uint64_t value;
			ssize_t ignored = ::read(fWake, &value, sizeof(value));
			(void)ignored;
			events.woken = true;
		}
		if (count == 3 && (fds[2].revents & POLLIN)) {
			alignas(inotify_event) char buffer[4096];
			ssize_t length;
			while ((length = ::read(fInotify, buffer, sizeof(buffer))) > 0) {
				for (char* at = buffer; at < buffer + length;) {
					inotify_event* event = reinterpret_cast<inotify_event*>(at);
					if (event->len > 0 && fWatchedName == event->name)
						events.clickSpeed = true;
					at += sizeof(inotify_event) + event->len;
				}
			}
		}
		return events;
	}

private:
	int fSignals;
	int fWake;
	int fInotify;
	int fWatch;
	std::string fWatchedName;
};

// The loaded add-on and its one device.
class AddOn {
public:
	~AddOn()
	{
		// The library stays loaded: a device's code may still be referenced by threads the
		// platform keeps (the node monitor) until exit.
	}

	bool Load(const std::string& path)
	{
		fHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (fHandle == nullptr) {
			const char* reason = dlerror();
			error("cannot load the add-on {}: {}", path, reason != nullptr ? reason : "unknown reason");
			return false;
		}
		dlerror();
		void* symbol = dlsym(fHandle, "instantiate_input_device");
		if (symbol == nullptr) {
			error("the add-on {} has no entry point instantiate_input_device", path);
			return false;
		}
		fInstantiate = reinterpret_cast<BInputServerDevice* (*)()>(symbol);
		return true;
	}

	BInputServerDevice* Instantiate() { return fInstantiate(); }

private:
	void* fHandle = nullptr;
	BInputServerDevice* (*fInstantiate)() = nullptr;
};

void print_summary(const std::string& name, const MessageWriter::Summary& summary)
{
	auto count = [&](const char* what) -> uint64 {
		auto found = summary.counts.find(what);
		return found != summary.counts.end() ? found->second : 0;
	};
	uint64 downs = count("B_MOUSE_DOWN"), ups = count("B_MOUSE_UP");
	bool works = summary.messages > 0 && downs > 0 && ups > 0;
	fmt::print(stderr, "  {:<28} {}  {} messages: {} down, {} up, {} moved, {} wheel\n", name,
	           works ? "works" : "NO STROKES", summary.messages, downs, ups, count("B_MOUSE_MOVED"),
	           count("B_MOUSE_WHEEL_CHANGED"));
	if (summary.havePosition) {
		std::string extras;
		if (summary.maxClicks >= 2)
			extras += ", double click";
		if (summary.buttonsSeen & ~1u)
			extras += fmt::format(", buttons 0x{:x}", summary.buttonsSeen);
		if (summary.eraserSeen)
			extras += ", eraser";
		if (summary.tiltSeen)
			extras += ", tilt";
		if (summary.wheelSum > 0.0f)
			extras += ", wheel";
		fmt::print(stderr, "  {:<28}        x {:.2f}..{:.2f}, y {:.2f}..{:.2f}, pressure up to {:.2f}{}\n",
		           "", summary.minX, summary.maxX, summary.minY, summary.maxY, summary.maxPressure, extras);
	}
}

// A device that did not open: the reason names the file and line where it can.
void report_failure(const DeviceTracker::Failure& failure)
{
	if (failure.reason.compare(0, failure.label.size(), failure.label) == 0)
		error("{} (not a usable recording)", failure.reason);
	else
		error("{}: not a usable recording: {}", failure.label, failure.reason);
}

int run(const Options& options)
{
	bool replay = !options.replay.empty();
	bool demo = options.demo;

	// Before any thread exists: the signals go to the event loop only.
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	sigaddset(&signals, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);
	signal(SIGPIPE, SIG_IGN);
	EventLoop loop;
	if (!loop.Init(&signals)) {
		error("cannot set up the event loop: {}", strerror(errno));
		return kExitFailure;
	}

	for (const std::string& file : options.replay) {
		std::ifstream readable(file);
		if (!readable || fs::is_directory(file)) {
			error("cannot read the recording {}: {}", file, readable ? "is a directory" : strerror(errno));
			return kExitFailure;
		}
	}
	if (!replay && !demo) {
		std::string root = options.usbRoot.empty() ? "/dev/bus/usb" : options.usbRoot;
		std::error_code failure;
		if (!fs::is_directory(root, failure)) {
			error("the USB root {} {}", root,
			      fs::exists(root, failure) ? "is not a directory" : "does not exist");
			return kExitFailure;
		}
	}
	std::optional<std::string> clickSpeedFile;
	if (!options.clickSpeedFile.empty()) {
		clickSpeedFile = options.clickSpeedFile;
		if (!loop.WatchFile(options.clickSpeedFile)) {
			error("cannot watch the click speed file {}: {}", options.clickSpeedFile, strerror(errno));
			return kExitFailure;
		}
	}

	AddOn addOn;
	if (!addOn.Load(options.addOn.empty() ? default_add_on_path() : options.addOn))
		return kExitFailure;

	MessageWriter writer(
	    STDOUT_FILENO, options.format == "json" ? MessageWriter::Format::kJson : MessageWriter::Format::kText,
	    !replay);
	bool outputFailed = false;
	writer.SetOnFailure([&loop] { loop.Wake(); });
	HostInput host(writer, options.clickSpeed, clickSpeedFile);
	platform::set_input_host(&host);
	platform::usbraw::set_trace(options.traceUsb);

	std::unique_ptr<VirtualBus> bus;
	DeviceTracker tracker([&loop] { loop.Wake(); });
	std::vector<std::string> nodes;
	int status = 0;
	if (replay || demo) {
		bus = std::make_unique<VirtualBus>();
		if (!bus->Error().empty()) {
			error("{}", bus->Error());
			return kExitFailure;
		}
		platform::set_usb_root(bus->Root().c_str());
		platform::usbraw::set_observer(&tracker);
	} else if (!options.usbRoot.empty()) {
		platform::set_usb_root(options.usbRoot.c_str());
	}
	if (replay) {
		for (const std::string& file : options.replay) {
			std::string bePath, reason;
			if (!bus->PlugFile(file, &bePath, &reason)) {
				error("{}", reason);
				return kExitFailure;
			}
			tracker.Expect(bePath, file, bus->LastHostPath());
			nodes.push_back(bePath);
		}
		platform::set_replay_clock(true);
	}

	std::unique_ptr<BInputServerDevice> device(addOn.Instantiate());
	if (device == nullptr) {
		error("the add-on made no device");
		return kExitFailure;
	}
	device->InitCheck();
	std::vector<HostInput::Device> registered = host.Devices();
	if (registered.empty()) {
		error("the add-on registered no device");
		device.reset();
		platform::usbraw::set_observer(nullptr);
		platform::set_input_host(nullptr);
		return kExitFailure;
	}
	for (const HostInput::Device& one : registered)
		device->Start(one.name.c_str(), one.cookie);

	// The demo plugs its tablets one after the other while the device runs.
	size_t demoNext = 0;
	std::string demoNode;
	std::vector<std::pair<std::string, MessageWriter::Summary>> summaries;
	auto plugNextDemo = [&]() -> bool {
		while (demoNext < kEmbeddedRecordingCount) {
			const EmbeddedRecording& recording = kEmbeddedRecordings[demoNext++];
			std::string contents(recording.contents, recording.size);
			std::string name = recording_name(contents, recording.fileName);
			std::string reason;
			writer.TakeSummary();
			if (!bus->PlugContents(contents, &demoNode, &reason)) {
				error("{}", reason);
				status = kExitFailure;
				continue;
			}
			summaries.emplace_back(name, MessageWriter::Summary());
			fmt::print(stderr, "input-host: plugged in {} ({}) as {}\n", name, recording.fileName, demoNode);
			tracker.Expect(demoNode, recording.fileName);
			return true;
		}
		return false;
	};
	if (demo) {
		writer.SetCollectSummary(true);
		if (kEmbeddedRecordingCount == 0 || kEmbeddedRecordings[0].contents == nullptr) {
			error("this build holds no bundled recordings");
			status = kExitFailure;
		} else if (!plugNextDemo()) {
			status = kExitFailure;
		}
	}

	bool running = !(demo && demoNode.empty());
	while (running) {
		for (const DeviceTracker::Failure& failure : tracker.TakeFailures()) {
			report_failure(failure);
			status = kExitFailure;
		}
		if (writer.Failed()) {
			outputFailed = true;
			break;
		}
		if (replay && tracker.AllDone())
			break;
		if (demo && tracker.Done(demoNode)) {
			writer.Flush();
			summaries.back().second = writer.TakeSummary();
			bus->Unplug(demoNode);
			fmt::print(stderr, "input-host: unplugged {}\n", summaries.back().first);
			if (!plugNextDemo())
				break;
			continue;
		}
		EventLoop::Events events = loop.Wait();
		if (events.stop)
			break;
		if (events.clickSpeed) {
			for (const HostInput::Device& one : registered)
				device->Control(one.name.c_str(), one.cookie, B_CLICK_SPEED_CHANGED, nullptr);
		}
	}

	for (const HostInput::Device& one : registered)
		device->Stop(one.name.c_str(), one.cookie);
	device.reset();
	for (const DeviceTracker::Failure& failure : tracker.TakeFailures()) {
		report_failure(failure);
		status = kExitFailure;
	}
	platform::usbraw::set_observer(nullptr);
	platform::set_input_host(nullptr);
	if (!writer.Flush() || outputFailed) {
		// A reader that went away (a closed pipe) is no failure of ours; anything else is.
		if (writer.FailureErrno() != EPIPE) {
			error("cannot write the messages: {}", strerror(writer.FailureErrno()));
			status = kExitFailure;
		}
	}
	if (demo && !summaries.empty()) {
		fmt::print(stderr, "\ninput-host: demo summary, {} virtual tablets:\n", summaries.size());
		for (const auto& [name, summary] : summaries)
			print_summary(name, summary);
	}
	return status;
}

} // namespace

int main(int argc, char** argv)
{
	Options options;
	CLI::App app{"input-host: loads the Wacom tablet input server add-on as the input server does, starts\n"
	             "its device and prints every message it sends, one line each, on standard output.\n"
	             "Diagnostics go to standard error. SIGINT or SIGTERM stop the device and end the program.",
	             "input-host"};
	app.get_formatter()->column_width(36);
	app.set_version_flag("--version", version_line("input-host"), "Print the version and exit.");
	app.footer("Examples:\n"
	           "  input-host --demo                        play the bundled virtual tablets\n"
	           "  input-host --replay pen.vusb --format json\n"
	           "                                           replay a recording, exit when it ends\n"
	           "  input-host --usb-root /tmp/usb           follow the devices plugged into /tmp/usb/<bus>/\n"
	           "  input-host                               follow the host's /dev/bus/usb until Ctrl-C");

	auto* replay =
	    app.add_option("--replay", options.replay,
	                   "Replay these virtual device files (docs/virtual-devices.md) on the replay\n"
	                   "clock, plugged as /dev/bus/usb/0/1, 0/2 ... in this order; exits once every\n"
	                   "device has used all its reports. Example: --replay a.vusb b.vusb")
	        ->expected(1, -1)
	        ->type_name("FILE...");
	auto* demo = app.add_flag("--demo", options.demo,
	                          "Plug the bundled virtual tablets one after the other in real time, print\n"
	                          "their messages and a summary per tablet. Example: --demo");
	auto* root =
	    app.add_option("--usb-root", options.usbRoot,
	                   "Live: the directory that stands for /dev/bus/usb (it holds the bus\n"
	                   "directories). Default: the host's /dev/bus/usb. Example: --usb-root /tmp/usb")
	        ->type_name("DIR");
	app.add_option("--format", options.format,
	               "Output: text (name=value pairs) or json (one object a line). Default: text.\n"
	               "Example: --format json")
	    ->check(CLI::IsMember({"text", "json"}))
	    ->type_name("text|json");
	auto* speed = app.add_option("--click-speed", options.clickSpeed,
	                             "The double-click interval get_click_speed answers, in microseconds.\n"
	                             "Default: 500000. Example: --click-speed 250000")
	                  ->check(microseconds_validator())
	                  ->type_name("MICROSECONDS");
	auto* speedFile =
	    app.add_option("--click-speed-file", options.clickSpeedFile,
	                   "get_click_speed reads the interval (decimal microseconds) from FILE and\n"
	                   "fails while FILE is missing or unreadable; the device is told\n"
	                   "(B_CLICK_SPEED_CHANGED) when FILE changes and on SIGHUP.\n"
	                   "Example: --click-speed-file /tmp/click-speed")
	        ->type_name("FILE");
	app.add_flag("--trace-usb", options.traceUsb,
	             "Write every raw USB driver request on standard error, one line each.\n"
	             "Example: --trace-usb");
	app.add_option("--add-on", options.addOn,
	               "Load this add-on instead of the wacom_tablet.so beside input-host.\n"
	               "Example: --add-on build/default/bin/wacom_tablet.so")
	    ->type_name("PATH");
	replay->excludes(demo);
	root->excludes(replay)->excludes(demo);
	speed->excludes(speedFile);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError& failure) {
		return usage_exit(app, failure, "input-host");
	}
	return run(options);
}
