/*
 * Points the add-on's USB root at a private VirtualBus and follows its devices with a
 * DeviceTracker, whose callback wakes the session's event loop.
 */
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
	// The tracker says what could not be opened, naming the files given.
	platform::usbraw::set_report_open_failures(false);
	fTracker->Install();
	return true;
}

void VirtualDevices::Uninstall()
{
	// Null when Install failed or never ran. The tracker is kept afterwards, so the destructor's
	// call reaches it again.
	if (fTracker)
		fTracker->Uninstall();
}

void VirtualDevices::ReportFailures(HostSession& session)
{
	if (fTracker && fTracker->ReportFailures() > 0)
		session.Fail();
}
