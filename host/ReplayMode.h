// ReplayMode: plugs each recording given to --replay as /dev/bus/usb/0/1, 0/2 ... before the
// add-on starts, runs on the replay clock, and ends once every device has used all its E:
// lines (or was refused, or could not be opened).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HostMode.h"
#include "ReplayProgress.h"
#include "VirtualDevices.h"

class ReplayMode : public HostMode {
public:
	explicit ReplayMode(std::vector<std::string> files);

	bool ImmediateOutput() const override { return false; }
	bool Check(HostSession& session) override;
	bool Prepare(HostSession& session) override;
	bool Continue(HostSession& session) override;
	void Stopped(HostSession& session) override;

private:
	void _StartProgress(HostSession& session);

	std::vector<std::string> fFiles;
	std::vector<std::string> fNodes; // the add-on's paths of the files, in their order
	VirtualDevices fDevices;
	std::unique_ptr<ReplayProgress> fProgress;
};
