// VirtualDevices: what the replay and the demo share: a private USB directory (VirtualBus)
// that stands for /dev/bus/usb, and the raw driver's observer (DeviceTracker) that tells when
// each plugged device is done, and why one could not be opened.
//
// Threads: the main thread's; the tracker is called from the add-on's threads and wakes the
// session's event loop.
#pragma once

#include <memory>
#include <string>

#include "VirtualBus.h"

class HostSession;

class VirtualDevices {
public:
	VirtualDevices() = default;
	~VirtualDevices();
	VirtualDevices(const VirtualDevices&) = delete;
	VirtualDevices& operator=(const VirtualDevices&) = delete;

	// Makes the directory, maps /dev/bus/usb onto it and installs the observer; false with
	// the reason said.
	bool Install(HostSession& session);
	// Removes the observer (once the device is gone).
	void Uninstall();

	VirtualBus& Bus() { return *fBus; }
	DeviceTracker& Tracker() { return *fTracker; }

	// Says why each device that could not be opened since the last call was not usable, and
	// fails the run for it.
	void ReportFailures(HostSession& session);

private:
	std::unique_ptr<VirtualBus> fBus;
	std::unique_ptr<DeviceTracker> fTracker;
	bool fInstalled = false;
};
