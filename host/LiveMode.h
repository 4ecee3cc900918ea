// LiveMode: follows the devices under the host's /dev/bus/usb (or the --usb-root directory)
// in real time until SIGINT or SIGTERM.
#pragma once

#include "HostMode.h"

class LiveMode : public HostMode {
public:
	bool ImmediateOutput() const override { return true; }
	bool Check(HostSession& session) override;
	bool Prepare(HostSession& session) override;
	bool Continue(HostSession&) override { return true; }
};
