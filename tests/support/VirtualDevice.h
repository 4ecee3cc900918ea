// Virtual devices for tests: a private USB directory into which virtual device files are
// plugged (written in a staging area on the same file system, then hard-linked in whole, so
// that a creation notice always finds the whole file) and unplugged (the link removed, which
// drops the node's link count to 0).
//
//   TestUsbRoot usb;                           // a fresh directory, made the USB root
//   std::string node = usb.Plug("0/1", "I: 3 056a 0010\nE: 0.000000 8 02 ...\n");
//   USBDevice device(node.c_str());            // node is "/dev/bus/usb/0/1"
//   usb.Unplug("0/1");
//
// Threads: a TestUsbRoot belongs to the test's thread; its methods do not block (file system
// calls only). Failures are reported as gtest failures (ADD_FAILURE) and an empty result.
#pragma once

#include <string>

#include "TestFiles.h"

class TestUsbRoot {
public:
	// Makes a fresh temporary directory (USB root and staging area). With makeRoot the
	// directory becomes the path map's USB root (platform::set_usb_root) until destruction,
	// when the previous root is restored.
	explicit TestUsbRoot(bool makeRoot = true);
	// Removes the whole tree.
	~TestUsbRoot();
	TestUsbRoot(const TestUsbRoot&) = delete;
	TestUsbRoot& operator=(const TestUsbRoot&) = delete;

	// The host directory that stands for /dev/bus/usb.
	const std::string& Root() const { return fRoot; }
	// "/dev/bus/usb/<node>" and Root() + "/<node>".
	static std::string BePath(const std::string& node);
	std::string HostPath(const std::string& node) const;

	// Plugs a device with the given file contents as node ("0/1"; missing directories are
	// made). Returns the add-on's path of the node, or "" on failure.
	std::string Plug(const std::string& node, const std::string& contents);
	// Plugs a fresh copy of an existing file (a fixture).
	std::string PlugFile(const std::string& node, const std::string& file);
	// Removes the node's link; false when it was not there.
	bool Unplug(const std::string& node);
	// Makes a directory below the root (a bus directory without devices, say).
	bool MakeDirectory(const std::string& relative);

private:
	std::string fBase;
	std::string fRoot;
	std::string fStaging;
	std::string fPreviousRoot;
	bool fMadeRoot;
	int fCounter = 0;
};
