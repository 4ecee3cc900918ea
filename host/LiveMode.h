// LiveMode: follows the devices under the host's /dev/bus/usb (or the --usb-root directory)
// in real time until SIGINT or SIGTERM. A tablet that cannot be served (no thread for it, or
// nothing it can read) is said once on standard error; the others go on.
#pragma once

#include <memory>

#include "DeviceTracker.h"
#include "HostMode.h"

class LiveMode : public HostMode {
public:
	MessageWriter::Policy OutputPolicy() const override { return MessageWriter::Policy::kLatest; }
	bool Check(HostSession& session) override;
	bool Prepare(HostSession& session) override;
	bool Continue(HostSession& session) override;
	void Stopping(HostSession& session) override;
	void Stopped(HostSession& session) override;

private:
	std::unique_ptr<DeviceTracker> fTracker;
};
