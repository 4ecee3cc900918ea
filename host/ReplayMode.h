// ReplayMode: plugs each recording given to --replay as /dev/bus/usb/0/1, 0/2 ... before the
// add-on starts, runs on the replay clock, and ends once every device has used all its E:
// lines (or was refused, could not be opened, or cannot stream).
//
// A recording may be a file, or a stream that is read as it comes: a FIFO, "-" (standard
// input), a pipe such as <(zcat rec.vusb.gz). A stream is opened without waiting for its
// writer and read until its end before the add-on starts, a wait that a stop ends at once.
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
	~ReplayMode() override;

	MessageWriter::Policy OutputPolicy() const override { return MessageWriter::Policy::kComplete; }
	bool Check(HostSession& session) override;
	bool Prepare(HostSession& session) override;
	bool Continue(HostSession& session) override;
	void Stopping(HostSession& session) override;
	void Stopped(HostSession& session) override;

private:
	struct Source {
		std::string name; // as given
		int fd = -1;      // a stream's descriptor, or -1 for a file
	};

	void _StartProgress(HostSession& session);

	std::vector<std::string> fFiles;
	std::vector<Source> fSources;
	std::vector<std::string> fNodes; // the add-on's paths of the files, in their order
	VirtualDevices fDevices;
	std::unique_ptr<ReplayProgress> fProgress;
};
