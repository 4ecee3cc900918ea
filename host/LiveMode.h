// LiveMode: follows the devices under the host's /dev/bus/usb (or the --usb-root directory)
// in real time until SIGINT or SIGTERM. On a Linux desktop it also: forks the watchdog that
// gives the tablets back to the kernel's drivers however input-host ends (before any thread
// exists), opens only the devices --device names, and says in one line per tablet why a node
// this user may not open cannot be used (DriverHandback.h, UsbDevices.h).
//
// Threads: every hook on the main thread; the node factory and the open failure reporter it
// installs are called on the roster's threads (they take a mutex of their own only).
// A tablet that cannot be served (no thread for it, or nothing it can read) is said once on
// standard error; the others go on.
#pragma once

#include <memory>
#include <vector>

#include "DeviceTracker.h"
#include "HostMode.h"
#include "HostOptions.h"
#include "UsbDevices.h"

class LiveMode : public HostMode {
public:
	MessageWriter::Policy OutputPolicy() const override { return MessageWriter::Policy::kLatest; }
	bool Check(HostSession& session) override;
	bool Prepare(HostSession& session) override;
	bool Continue(HostSession& session) override;
	void Stopping(HostSession& session) override;
	void Stopped(HostSession& session) override;

	// --list: the USB devices under the root, one line each, on standard output; the status.
	static int List(const HostOptions& options);

private:
	std::vector<desktop::DeviceSelector> fSelectors;
	std::unique_ptr<DeviceTracker> fTracker;
};
