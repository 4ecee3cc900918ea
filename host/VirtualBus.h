// VirtualBus: a private USB directory for replays and the demo. A fresh temporary directory
// holds the USB root (with bus directory 0) and a staging area on the same file system;
// devices are plugged as 0/1, 0/2 ... in the order they come, each with its own inode, and
// the whole tree is removed when the object goes.
//
// DeviceTracker: the raw driver's observer that learns when each plugged device is done:
// it has used all its E: lines (and so its messages are written), or it was refused (closed
// by the add-on), or it could not be opened.
//
// Threads: VirtualBus belongs to the main thread. DeviceTracker's Node* calls come from
// whichever thread acts (the roster's looper, the polling threads); one mutex guards its
// state and the wake function is called after it is released (it must not block).
#pragma once

#include <UsbRawDriver.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class VirtualBus {
public:
	VirtualBus();
	~VirtualBus();
	VirtualBus(const VirtualBus&) = delete;
	VirtualBus& operator=(const VirtualBus&) = delete;

	// Empty when the directory was made, else why not.
	const std::string& Error() const { return fError; }
	// The directory that stands for /dev/bus/usb.
	const std::string& Root() const { return fRoot; }

	// Plugs the file as the next node: a hard link where possible (same file system, an inode
	// not plugged yet), else a copy. *bePath is the add-on's path of the node.
	bool PlugFile(const std::string& file, std::string* bePath, std::string* error);
	// Plugs a device written from memory: written in the staging area, then linked in whole.
	bool PlugContents(const std::string& contents, std::string* bePath, std::string* error);
	// The host path of the node plugged last.
	const std::string& LastHostPath() const { return fLastHostPath; }
	// Removes the node (the device is unplugged once its last link is gone).
	bool Unplug(const std::string& bePath);

private:
	std::string _NextNode(std::string* bePath);

	std::string fBase;
	std::string fRoot;
	std::string fStaging;
	std::string fError;
	std::string fLastHostPath;
	int32_t fNext;
	std::set<std::pair<unsigned long, unsigned long>> fPluggedInodes;
};

class DeviceTracker : public platform::usbraw::Observer {
public:
	struct Failure {
		std::string label;
		std::string reason;
	};

	explicit DeviceTracker(std::function<void()> wake);

	// A node to follow, with the name to report it by (the recording's file name) and the
	// host path it was plugged as (which the driver's reasons name; they are given the label
	// instead).
	void Expect(const std::string& bePath, const std::string& label, const std::string& hostPath = "");
	bool Done(const std::string& bePath) const;
	bool AllDone() const;
	// Nodes that could not be opened, since the last call.
	std::vector<Failure> TakeFailures();

	void NodeOpened(const std::string& bePath) override;
	void NodeOpenFailed(const std::string& bePath, const std::string& reason) override;
	void NodeClosed(const std::string& bePath) override;
	void NodeExhausted(const std::string& bePath) override;

private:
	void _Finish(const std::string& bePath);

	struct Node {
		std::string label;
		std::string hostPath;
		bool done = false;
	};

	std::function<void()> fWake;
	mutable std::mutex fLock;
	std::map<std::string, Node> fNodes;
	std::vector<Failure> fFailures;
};
