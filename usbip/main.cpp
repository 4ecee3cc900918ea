// vusb-attach: presents virtual device files (docs/virtual-devices.md) to the local kernel as
// USB devices, through Linux's USB/IP virtual host controller (vhci-hcd), and serves each
// until it is detached. See --help and docs/vusb-attach.md.
//
// Threads: the main thread reads the files, attaches the devices, waits for signals
// (SIGTERM, SIGINT: a signalfd) and for devices that end, and detaches them; each attached
// device has one serving thread (AttachedDevice.h), joined by the main thread.
#include <poll.h>
#include <unistd.h>

#include <sys/signalfd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "AttachedDevice.h"
#include "VhciController.h"

namespace {

using usbip::AttachedDevice;

// sysexits.h: a failure of the input, of the service wanted, of the permission.
constexpr int kExitFailure = 1;
constexpr int kExitUnavailable = 69;
constexpr int kExitNoPermission = 77;

struct Options {
	std::vector<std::string> files;
	bool unplugAfterLast = false;
	bool keepAll = false;
	std::string errorStatus = "EPROTO";
	std::string root = usbip::kVhciRoot;
};

// The statuses an error line may answer with: the ones a host controller gives a failed
// interrupt transfer.
const std::map<std::string, int> kStatuses = {
    {"EPROTO", EPROTO},       {"EILSEQ", EILSEQ},       {"ETIME", ETIME},   {"ETIMEDOUT", ETIMEDOUT},
    {"EPIPE", EPIPE},         {"EOVERFLOW", EOVERFLOW}, {"ECOMM", ECOMM},   {"ENOSR", ENOSR},
    {"EREMOTEIO", EREMOTEIO}, {"ESHUTDOWN", ESHUTDOWN}, {"ENODEV", ENODEV}, {"ECONNRESET", ECONNRESET},
};

void say(const std::string& line)
{
	std::fprintf(stdout, "%s\n", line.c_str());
	std::fflush(stdout);
}

void complain(const std::string& line)
{
	std::fprintf(stderr, "vusb-attach: %s\n", line.c_str());
}

std::string numbers(const AttachedDevice& device)
{
	char text[96];
	if (device.Bus() > 0)
		std::snprintf(text, sizeof(text), "bus=%d device=%d node=/dev/bus/usb/%03d/%03d port=%d",
		              device.Bus(), device.Device(), device.Bus(), device.Device(), device.Port());
	else
		std::snprintf(text, sizeof(text), "bus=? device=? node=? port=%d", device.Port());
	return text;
}

// Whether a stop signal waits in the signalfd (it is left there).
bool stop_asked(int signals)
{
	pollfd readable = {signals, POLLIN, 0};
	return ::poll(&readable, 1, 0) == 1;
}

void report_detached(AttachedDevice& device)
{
	if (!device.LinkError().empty())
		complain(device.File() + ": " + device.LinkError());
	say("detached " + numbers(device) + " sent=" + std::to_string(device.Sent()) +
	    " lost=" + std::to_string(device.Lost()) + " file=" + device.File());
}

int run(const Options& options)
{
	usbip::UsbipServerOptions serverOptions;
	serverOptions.keepAll = options.keepAll;
	serverOptions.errorStatus = -kStatuses.at(options.errorStatus);

	// The files first: a malformed one stops everything before anything is attached.
	std::vector<std::unique_ptr<AttachedDevice>> devices;
	for (const std::string& file : options.files) {
		auto device = std::make_unique<AttachedDevice>(file, serverOptions, options.unplugAfterLast);
		std::string error;
		if (!device->Load(&error)) {
			complain(error);
			return kExitFailure;
		}
		devices.push_back(std::move(device));
	}

	usbip::VhciController controller(options.root);
	std::string reason;
	bool missing = false;
	if (!controller.Check(&reason, &missing)) {
		complain(reason);
		return missing ? kExitUnavailable : kExitNoPermission;
	}

	// From here on a stop signal detaches the devices: it is read from a signalfd.
	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	pthread_sigmask(SIG_BLOCK, &stops, nullptr);
	std::signal(SIGPIPE, SIG_IGN);
	int signals = signalfd(-1, &stops, SFD_CLOEXEC);
	if (signals < 0) {
		complain("signalfd: " + std::generic_category().message(errno));
		return kExitFailure;
	}

	int status = 0;
	for (size_t i = 0; i < devices.size(); i++) {
		AttachedDevice& device = *devices[i];
		if (stop_asked(signals)) {
			// No more devices are attached; those that are detached below.
			for (size_t rest = i; rest < devices.size(); rest++)
				devices[rest]->Stop(controller);
			break;
		}
		std::string error;
		// A devid of our own for each device: busnum 1, devnum from 2 on.
		if (!device.Attach(controller, (1u << 16) | uint32(i + 2), &error)) {
			complain(device.File() + ": " + error);
			status = kExitFailure;
			device.Stop(controller);
			continue;
		}
		device.WaitForNumbers(controller, 10000, signals);
		say("attached " + numbers(device) + " file=" + device.File());
	}

	for (;;) {
		std::vector<pollfd> fds = {{signals, POLLIN, 0}};
		std::vector<AttachedDevice*> waiting;
		for (auto& device : devices) {
			if (!device->Stopped()) {
				fds.push_back({device->Done(), POLLIN, 0});
				waiting.push_back(device.get());
			}
		}
		if (waiting.empty())
			break;
		if (::poll(fds.data(), fds.size(), -1) < 0) {
			if (errno == EINTR)
				continue;
			complain("poll: " + std::generic_category().message(errno));
			status = kExitFailure;
			break;
		}
		if ((fds[0].revents & POLLIN) != 0) {
			signalfd_siginfo info;
			[[maybe_unused]] ssize_t got = ::read(signals, &info, sizeof(info));
			for (AttachedDevice* device : waiting) {
				device->Stop(controller);
				// A link that failed before the signal came fails the run still.
				if (device->Outcome() == usbip::UsbipLink::State::kFailed)
					status = kExitFailure;
				report_detached(*device);
			}
			break;
		}
		for (size_t i = 0; i < waiting.size(); i++) {
			if ((fds[i + 1].revents & POLLIN) == 0)
				continue;
			AttachedDevice* device = waiting[i];
			if (device->Outcome() == usbip::UsbipLink::State::kFailed)
				status = kExitFailure;
			device->Stop(controller);
			report_detached(*device);
		}
	}
	::close(signals);
	return status;
}

int vusb_attach(int argc, char** argv)
{
	Options options;
	CLI::App app{
	    "vusb-attach - present virtual tablets to the kernel as USB devices, over USB/IP\n"
	    "\n"
	    "DESCRIPTION\n"
	    "  Each FILE is a virtual device file (docs/virtual-devices.md): a USB device's descriptors\n"
	    "  (or its vendor and product ids) and the interrupt reports it sends over time. vusb-attach\n"
	    "  attaches each to the local kernel through the USB/IP virtual host controller (the\n"
	    "  vhci-hcd module of a stock Linux kernel) as a full-speed USB device, and answers the\n"
	    "  kernel's requests from the file: descriptors, strings, a HID report descriptor (the\n"
	    "  file's R: line, or one that fits its reports), HID class requests, the faults of its\n"
	    "  X: lines. The kernel then treats it as it treats a tablet on a real bus: its drivers\n"
	    "  bind, usbfs and evdev nodes appear, and any input stack can read it.\n"
	    "\n"
	    "  Reports are sent as a real tablet sends them: the first when the host first polls the\n"
	    "  device, each later one at its time after the first one's; a report waits in the\n"
	    "  device until the host polls, and one not taken before the next is made is replaced by\n"
	    "  it and counted as lost. An 'E: <time> error' line fails the transfer that takes it.\n"
	    "  Once its reports are used up a device stays attached as an idle tablet, until SIGTERM\n"
	    "  or SIGINT detaches every device and ends the program (or, with --unplug-after-last,\n"
	    "  it is detached then); a stop that comes while the devices are being attached attaches\n"
	    "  no further file. A device the kernel detaches (usbip detach, or writing its port\n"
	    "  to the controller's detach file) ends too. FILE - is standard input, read as it comes.\n"
	    "\n"
	    "  Attaching needs root and the vhci-hcd module (modprobe vhci-hcd).",
	    "vusb-attach"};
	app.get_formatter()->column_width(30);
	app.set_version_flag("--version", std::string("vusb-attach ") + WACOM_VERSION,
	                     "Print the version and exit.");
	app.footer(
	    "OUTPUT\n"
	    "  One line on standard output per device when it is attached and when it is detached:\n"
	    "    attached bus=B device=D node=/dev/bus/usb/BBB/DDD port=P file=FILE\n"
	    "    detached bus=B device=D node=/dev/bus/usb/BBB/DDD port=P sent=N lost=M file=FILE\n"
	    "  B and D are the kernel's bus and device numbers (? when the kernel has not enumerated\n"
	    "  the device within 10 s, or its link ended or a stop came first), P the controller's\n"
	    "  port. sent counts the file's reports (E: lines, error lines too) given to the host's\n"
	    "  transfers, whatever they answered (data, the error status, -EOVERFLOW), counted as\n"
	    "  the answer is queued; lost those replaced before the host polled. Failures after the\n"
	    "  last report are not counted. Diagnostics go to standard error.\n"
	    "\n"
	    "EXIT STATUS\n"
	    "  0   every device was served and detached\n"
	    "  1   a file could not be read or is malformed (nothing is attached then), or a device\n"
	    "      could not be attached or its link failed\n"
	    "  2   the command line is wrong (- given more than once too)\n"
	    "  69  there is no USB/IP virtual host controller: load it with 'modprobe vhci-hcd'\n"
	    "  77  attaching is not allowed: run as root\n"
	    "\n"
	    "EXAMPLES\n"
	    "  sudo modprobe vhci-hcd\n"
	    "  sudo vusb-attach recordings/graphire.vusb          serve a Graphire until Ctrl-C\n"
	    "  sudo vusb-attach --unplug-after-last a.vusb b.vusb  two tablets, each unplugged at its end\n"
	    "  sudo vusb-attach --keep-all --error-status EPIPE pen.vusb\n"
	    "                                                    every report delivered, error lines stall");
	app.add_option("FILE", options.files, "The virtual device files to attach, in this order.")
	    ->required()
	    ->type_name("FILE...");
	app.add_flag("--unplug-after-last", options.unplugAfterLast,
	             "Detach each device once its reports are used up (its last report taken or lost).");
	app.add_flag("--keep-all", options.keepAll,
	             "Keep every report until the host takes it, in order, instead of replacing a report\n"
	             "that was not taken by the next one (for tests of decoding that must not depend on\n"
	             "timing; reports then wait in memory).");
	std::vector<std::string> names;
	names.reserve(kStatuses.size());
	for (const auto& [name, value] : kStatuses)
		names.push_back(name);
	app.add_option("--error-status", options.errorStatus,
	               "The status an 'E: <time> error' line fails its transfer with. Default: EPROTO (a\n"
	               "bus error). EPIPE stalls the endpoint: it fails every transfer until the host\n"
	               "clears the halt (CLEAR_FEATURE ENDPOINT_HALT).")
	    ->check(CLI::IsMember(names))
	    ->type_name("ERRNO");
	app.add_option("--vhci", options.root,
	               "The controller's sysfs directory. Default: " + std::string(usbip::kVhciRoot) + ".")
	    ->type_name("DIR");
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError& failure) {
		// --help is a success; any other refusal of the command line is status 2.
		int status = app.exit(failure);
		return status == 0 ? 0 : 2;
	}
	if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
		complain("standard input (-) can be given only once");
		return 2;
	}
	return run(options);
}

} // namespace

int main(int argc, char** argv)
{
	// Nothing is meant to throw past vusb_attach; should anything (memory running out), it is
	// reported, and the kernel lets each device go as its link closes on the way out.
	try {
		return vusb_attach(argc, argv);
	} catch (const std::exception& failure) {
		complain(std::string("unexpected failure: ") + failure.what());
		return kExitFailure;
	}
}
