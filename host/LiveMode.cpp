#include "LiveMode.h"

#include <DriverHandback.h>
#include <PathMap.h>
#include <UsbRawDriver.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Diagnostics.h"
#include "HostSession.h"
#include "Usage.h"

namespace fs = std::filesystem;

namespace {

std::string usb_root(const HostOptions& options)
{
	return options.usbRoot.empty() ? "/dev/bus/usb" : options.usbRoot;
}

bool check_root(const std::string& root)
{
	std::error_code failure;
	if (!fs::is_directory(root, failure)) {
		Diagnostics::Error("the USB root {} {}", Diagnostics::Escaped(root),
		                   fs::exists(root, failure) ? "is not a directory" : "does not exist");
		return false;
	}
	return true;
}

} // namespace

int LiveMode::List(const HostOptions& options)
{
	std::string root = usb_root(options);
	if (!check_root(root))
		return HostSession::kExitFailure;
	std::string text;
	for (const std::string& line : desktop::format_device_list(desktop::list_usb_devices(root)))
		text += line + "\n";
	return write_answer(text, "the list of devices", "input-host", options.outputClosed);
}

bool LiveMode::Check(HostSession& session)
{
	for (const std::string& text : session.Options().devices) {
		std::string why;
		std::optional<desktop::DeviceSelector> selector = desktop::parse_device_selector(text, &why);
		if (!selector) {
			Diagnostics::Error("--device {}", why);
			return false;
		}
		fSelectors.push_back(*selector);
	}
	if (!check_root(usb_root(session.Options())))
		return false;
	// The tablets taken from the kernel's drivers go back to them however this process ends:
	// the watchdog is forked now, before the roster's and the tablets' threads (the signal
	// watcher's waits in sigwaitinfo meanwhile).
	std::string reason;
	if (!platform::usbraw::start_driver_handback(&reason))
		Diagnostics::Error(
		    "no watchdog to give the tablets back to the kernel's drivers should input-host be "
		    "killed: {}",
		    reason);
	return true;
}

bool LiveMode::Prepare(HostSession& session)
{
	if (!session.Options().usbRoot.empty())
		platform::set_usb_root(session.Options().usbRoot.c_str());

	// A node this user may not open: one line for a tablet, with the fix; nothing for the
	// hubs and other devices the add-on would refuse anyway. Said once per node.
	auto said = std::make_shared<std::set<std::string>>();
	auto saidLock = std::make_shared<std::mutex>();
	platform::usbraw::set_open_failure_reporter(
	    [said, saidLock](const std::string&, const std::string& hostPath, int failure, const std::string&) {
		    if (failure != EACCES && failure != EPERM)
			    return false;
		    std::optional<std::string> line = desktop::permission_line(desktop::describe_usb_node(hostPath));
		    std::lock_guard<std::mutex> lock(*saidLock);
		    if (line && said->insert(hostPath).second)
			    fmt::print(stderr, "{}\n", *line);
		    return true;
	    });

	if (!fSelectors.empty()) {
		// Only the named devices are opened at all: every other one stays with its driver.
		std::vector<desktop::DeviceSelector> selectors = fSelectors;
		platform::usbraw::set_node_factory(
		    [selectors](const std::string& bePath, const std::string& hostPath,
		                std::string* reason) -> std::unique_ptr<platform::usbraw::Node> {
			    desktop::UsbDeviceInfo info = desktop::describe_usb_node(hostPath);
			    for (const desktop::DeviceSelector& selector : selectors) {
				    if (selector.Matches(info) ||
				        (selector.kind == desktop::DeviceSelector::Kind::kPath && selector.path == bePath))
					    return platform::usbraw::open_default_node(bePath, hostPath, reason);
			    }
			    *reason = "not named by --device";
			    platform::usbraw::mark_open_failure_dealt_with();
			    return nullptr;
		    });
	}

	EventLoop& loop = session.Loop();
	fTracker = std::make_unique<DeviceTracker>([&loop] { loop.Wake(); });
	fTracker->FollowAll(true);
	fTracker->Install();
	return true;
}

bool LiveMode::Continue(HostSession&)
{
	// Said, and the others served: no failure of the run.
	fTracker->ReportFailures();
	return true;
}

void LiveMode::Stopping(HostSession&)
{
	if (fTracker)
		fTracker->SetStopping();
}

void LiveMode::Stopped(HostSession&)
{
	fTracker->ReportFailures();
	fTracker->Uninstall();
	platform::usbraw::set_node_factory(nullptr);
	platform::usbraw::set_open_failure_reporter(nullptr);
}
