// TabletWatch: what happened to each USB device, seen from the host's side of the raw driver
// (its Tap): which were taken as tablets, which the add-on refused, which could not be
// opened, which were unplugged. It says each once, as one line, and feeds the recorder.
//
//   input-host: taken /dev/bus/usb/0/1: 056a:0042 Wacom Intuos2 6x8" USB, tablet mode on
//   input-host: refused /dev/bus/usb/0/2: 046d:c077, not a supported tablet
//   input-host: cannot open /dev/bus/usb/0/3: Permission denied
//   input-host: unplugged /dev/bus/usb/0/1: Wacom Intuos2 6x8" USB
//
// A device is taken when its first interrupt transfer is made: the add-on polls only the
// tablets it accepted, and names each polling thread after the tablet's model, so the model
// is that thread's name. Tablet mode is on when the add-on's SET_REPORT request succeeded. A
// device that was closed without a transfer was refused. Closes after Stopping are the
// host's own and are not unplugs.
//
// Threads: the Tap calls come from the roster's looper thread and the polling threads, at
// once; one mutex guards the per-node state and is released before the say function and the
// recorder are called. say is called from those threads and must not block for long. A
// transfer while no node waits for its first one takes no lock (the count of those nodes is
// read alone: a node's polling thread starts after its open counted it).
#pragma once

#include <UsbRawDriver.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TabletRecorder;

class TabletWatch : public platform::usbraw::Tap {
public:
	using Say = std::function<void(const std::string& line)>;

	struct Tablet {
		std::string node;
		uint16 vendor = 0, product = 0;
		std::string model;
		bool tabletMode = false;
	};
	struct Counts {
		int taken = 0;
		int refused = 0;
		int cannotOpen = 0;
		int unplugged = 0;
	};

	explicit TabletWatch(Say say, TabletRecorder* recorder = nullptr);

	// From now on closes are the host's own (it is stopping the device): nothing more is said.
	void Stopping();
	// Whether a node that cannot be opened is said (default); a host that reports those
	// itself (naming the file a virtual device came from) turns it off.
	void SayOpenFailures(bool say);
	// A name for people that the lines give beside the node (a replayed file's name).
	void Label(const std::string& node, const std::string& label);
	Counts Totals() const;
	// Interrupt transfers made on every node so far.
	uint64 Transfers() const { return fTransfers.load(std::memory_order_relaxed); }
	// The tablets taken so far, in the order they were taken.
	std::vector<Tablet> Taken() const;
	// What happened to one node: whether it was taken, refused or could not be opened.
	bool WasTaken(const std::string& node) const;
	bool WasRefusedOrUnopened(const std::string& node) const;

	void NodeOpened(const std::string& bePath) override;
	void NodeOpenFailed(const std::string& bePath, const std::string& reason) override;
	void NodeClosed(const std::string& bePath) override;
	void RequestDone(const std::string& bePath, uint32 command, const usb_raw_request& request,
	                 int result) override;

	// "056a:0042".
	static std::string Ids(uint16 vendor, uint16 product);

private:
	enum class State { kOpen, kTaken, kRefused, kCannotOpen, kGone };

	// The node as the lines name it: "/dev/bus/usb/0/1" or "/dev/bus/usb/0/1 (pen.vusb)".
	std::string _Shown(const std::string& node) const;
	struct Node {
		State state = State::kOpen;
		bool haveIds = false;
		uint16 vendor = 0, product = 0;
		bool tabletModeAsked = false;
		bool tabletMode = false;
		std::string model;
		int order = 0;
	};

	Say fSay;
	TabletRecorder* fRecorder;
	mutable std::mutex fLock;
	std::map<std::string, Node> fNodes;
	std::map<std::string, std::string> fLabels;
	Counts fCounts;
	bool fStopping = false;
	bool fSayOpenFailures = true;
	int fNextOrder = 0;
	std::atomic<uint64> fTransfers{0};
	std::atomic<int> fOpen{0}; // nodes in State::kOpen; changed with fLock held
};
