#include "VirtualDevices.h"

#include <PathMap.h>
#include <UsbRawDriver.h>

#include "Diagnostics.h"
#include "HostSession.h"

VirtualDevices::~VirtualDevices()
{
	Uninstall();
}

bool VirtualDevices::Install(HostSession& session)
{
	fBus = std::make_unique<VirtualBus>();
	if (!fBus->Error().empty()) {
		Diagnostics::Error("{}", fBus->Error());
		return false;
	}
	EventLoop& loop = session.Loop();
	fTracker = std::make_unique<DeviceTracker>([&loop] { loop.Wake(); });
	platform::set_usb_root(fBus->Root().c_str());
	platform::usbraw::set_observer(fTracker.get());
	fInstalled = true;
	return true;
}

void VirtualDevices::Uninstall()
{
	if (fInstalled)
		platform::usbraw::set_observer(nullptr);
	fInstalled = false;
}

void VirtualDevices::ReportFailures(HostSession& session)
{
	for (const DeviceTracker::Failure& failure : fTracker->TakeFailures()) {
		// The reason names the file and line where it can.
		if (failure.reason.compare(0, failure.label.size(), failure.label) == 0)
			Diagnostics::Error("{} (not a usable recording)", failure.reason);
		else
			Diagnostics::Error("{}: not a usable recording: {}", failure.label, failure.reason);
		session.Fail();
	}
}
