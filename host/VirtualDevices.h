// VirtualDevices: what the replay and the demo share: a private USB directory (VirtualBus)
// that stands for /dev/bus/usb, and the DeviceTracker that tells when each plugged device is
// done and why one could not be served.
//
// Threads: the main thread's; the tracker is called from the add-on's threads and wakes the
// session's event loop.
#pragma once

#include <memory>
#include <string>

#include "DeviceTracker.h"
#include "VirtualBus.h"

class HostSession;

class VirtualDevices {
public:
	VirtualDevices() = default;
	~VirtualDevices();
	VirtualDevices(const VirtualDevices&) = delete;
	VirtualDevices& operator=(const VirtualDevices&) = delete;

	// Makes the directory, maps /dev/bus/usb onto it and installs the tracker; false with
	// the reason said.
	bool Install(HostSession& session);
	// Removes the tracker (once the device is gone).
	void Uninstall();

	// Installed, with a tracker.
	bool Ready() const { return fTracker != nullptr; }
	VirtualBus& Bus() { return *fBus; }
	DeviceTracker& Tracker() { return *fTracker; }

	// Says why each device that could not be served since the last call was not, and fails
	// the run for it.
	void ReportFailures(HostSession& session);

private:
	std::unique_ptr<VirtualBus> fBus;
	std::unique_ptr<DeviceTracker> fTracker;
};
