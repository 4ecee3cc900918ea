// VirtualBus: a private USB directory for replays and the demo, in a scratch directory of
// its own (ScratchDirectory: removed however input-host ends, but for SIGKILL, and then by the
// next run). It holds the USB root (with bus directory 0) and a staging area on the same file
// system; devices are plugged as 0/1, 0/2 ... in the order they come, each with its own
// inode.
//
// Threads: the main thread's.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "ScratchDirectory.h"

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
	// Plugs what the descriptor gives until its end (a pipe, a FIFO, standard input): read
	// as it comes into the staging area, then linked in whole. The read waits for the
	// descriptor's writer, poll()ing stopFD too: a stop ends it at once (false, *error empty).
	bool PlugStream(int fd, int stopFD, std::string* bePath, std::string* error);
	// The host path of the node plugged last.
	const std::string& LastHostPath() const { return fLastHostPath; }
	// The paths the next Plug call plugs its node at: a tracker that must see every event of
	// the node (the roster may open it, and fail, before the Plug call returns) expects it
	// first.
	void PeekNext(std::string* bePath, std::string* hostPath) const;
	// Removes the node (the device is unplugged once its last link is gone).
	bool Unplug(const std::string& bePath);

private:
	std::string _NextNode(std::string* bePath);

	std::unique_ptr<ScratchDirectory> fScratch;
	std::string fBase;
	std::string fRoot;
	std::string fStaging;
	std::string fError;
	std::string fLastHostPath;
	int32_t fNext;
	std::set<std::pair<unsigned long, unsigned long>> fPluggedInodes;
};
