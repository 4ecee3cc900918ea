// DemoMode: plugs the bundled virtual tablets (recordings/, built into the program) one after
// the other as /dev/bus/usb/0/1, 0/2 ... in real time; each is unplugged once it has sent its
// last report and the next is plugged. Standard error names each tablet as it comes and goes
// and ends with a summary per tablet.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HostMode.h"
#include "MessageSummary.h"
#include "VirtualDevices.h"

// Where the demo draws its picture unless --picture says: $XDG_RUNTIME_DIR/input-host-demo.png,
// else $TMPDIR (or /tmp)/input-host-demo-<uid>.png.
std::string demo_picture_path();

class DemoMode : public HostMode {
public:
	MessageWriter::Policy OutputPolicy() const override { return MessageWriter::Policy::kLatest; }
	bool Check(HostSession&) override { return true; }
	bool Prepare(HostSession& session) override;
	bool Started(HostSession& session) override;
	bool Continue(HostSession& session) override;
	void Stopping(HostSession& session) override;
	void Stopped(HostSession& session) override;
	void Finished(HostSession& session) override;

private:
	// Plugs the next bundled tablet; false when none is left.
	bool _PlugNext(HostSession& session);

	VirtualDevices fDevices;
	MessageSummary fSummary;
	size_t fNext = 0;
	std::string fNode;  // the tablet plugged now
	bool fOpen = false; // its figures are still being gathered
	struct Played {
		std::string name;
		std::string node;
		MessageSummary::Figures summary;
	};
	std::vector<Played> fPlayed;
};
