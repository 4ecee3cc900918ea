#include "LiveMode.h"

#include <PathMap.h>

#include <filesystem>
#include <string>

#include "Diagnostics.h"
#include "HostSession.h"

namespace fs = std::filesystem;

bool LiveMode::Check(HostSession& session)
{
	const std::string& given = session.Options().usbRoot;
	std::string root = given.empty() ? "/dev/bus/usb" : given;
	std::error_code failure;
	if (!fs::is_directory(root, failure)) {
		Diagnostics::Error("the USB root {} {}", Diagnostics::Escaped(root),
		                   fs::exists(root, failure) ? "is not a directory" : "does not exist");
		return false;
	}
	return true;
}

bool LiveMode::Prepare(HostSession& session)
{
	if (!session.Options().usbRoot.empty())
		platform::set_usb_root(session.Options().usbRoot.c_str());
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
}
