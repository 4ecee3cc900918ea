// Shared pieces of the roster tests: a temporary USB root with plug and unplug helpers, one
// journal that orders what the roster, the raw driver and the node monitor did, a capture of
// standard error, and a looper made directly (for notices built by hand).
//
// Threads: the journal and the observer are called from any thread (the looper's, the node
// monitor's, the test's); the journal's mutex is a leaf lock. UsbRoot and StderrCapture are
// used by the test's thread only.
#pragma once

#include <Message.h>
#include <Messenger.h>
#include <UsbRawDriver.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RecordingRoster.h"

class USBRosterLooper;

// In the order they happened: "added P", "refused P", "removed P" (the roster's owner),
// "opened P", "open-failed P", "closed P" (the raw driver, P the node's /dev/bus/usb path),
// "watch N", "stop N" (directory watches started and stopped, N the directory's node).
class Journal {
public:
	static Journal& Get();

	void Add(const std::string& entry);
	void Clear();
	std::vector<std::string> Entries() const;
	size_t Count(const std::string& entry) const;
	// Position of the first entry equal to entry at or after from; -1 when there is none.
	long IndexOf(const std::string& entry, size_t from = 0) const;
	bool WaitFor(const std::string& entry,
	             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
	bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& condition,
	               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
	mutable std::mutex fLock;
	mutable std::condition_variable fChanged;
	std::vector<std::string> fEntries;
};

// Writes the raw driver's open and close reports into the journal while installed.
class JournalObserver : public platform::usbraw::Observer {
public:
	JournalObserver();
	~JournalObserver() override;

	void NodeOpened(const std::string& bePath) override;
	void NodeOpenFailed(const std::string& bePath, const std::string& reason) override;
	void NodeClosed(const std::string& bePath) override;
	void NodeExhausted(const std::string& bePath) override;
};

// A fresh host directory that /dev/bus/usb maps onto, removed afterwards. Paths given to it
// are relative to /dev/bus/usb ("0/1").
class UsbRoot {
public:
	// withRoot false: the directory that /dev/bus/usb maps onto does not exist (its parent
	// does); missingParent: neither exists.
	explicit UsbRoot(bool withRoot = true, bool missingParent = false);
	~UsbRoot();
	UsbRoot(const UsbRoot&) = delete;
	UsbRoot& operator=(const UsbRoot&) = delete;

	std::string Host(const std::string& relative) const;
	static std::string Be(const std::string& relative);

	void MakeDir(const std::string& relative) const;
	void RemoveDir(const std::string& relative) const;
	// Writes the file in a staging directory of the same file system and hard-links it in,
	// so that a creation notice always finds the whole file. The staged copy stays until the
	// root goes: each plugged node keeps a node number of its own for the test's life.
	void Plug(const std::string& relative, const std::string& content = kValidDevice);
	// The two halves of Plug: Stage writes the file (test thread), Link plugs it (any thread).
	std::string Stage(const std::string& content = kValidDevice);
	bool Link(const std::string& staged, const std::string& relative) const;
	// Makes the directory that /dev/bus/usb maps onto (and its parent) when it is missing.
	void CreateRoot() const;
	void Unplug(const std::string& relative) const;
	// Moves a new file from outside the USB root into it (a rename, not a creation).
	void MoveIn(const std::string& relative, const std::string& content = kValidDevice);
	ino_t Node(const std::string& relative) const;

	static const std::string kValidDevice;
	static const std::string kInvalidDevice;

private:
	std::string fBase;
	std::string fRoot;
	std::string fStaging;
	int fStaged = 0;
};

// Redirects standard error into a file from construction to Finish().
class StderrCapture {
public:
	StderrCapture();
	~StderrCapture();
	StderrCapture(const StderrCapture&) = delete;
	StderrCapture& operator=(const StderrCapture&) = delete;
	std::string Finish();

private:
	int fSaved;
	int fFile;
	std::string fPath;
};

// A looper made directly for a roster that is not started, and taken down as Stop does.
class DirectLooper {
public:
	explicit DirectLooper(USBRoster* roster);
	~DirectLooper(); // Lock, DestroyItem(root), Quit

	USBRosterLooper* operator->() const { return fLooper; }
	USBRosterLooper* Get() const { return fLooper; }

private:
	USBRosterLooper* fLooper;
};

// Builders for node-monitor notices.
BMessage CreatedNotice(dev_t device, ino_t directory, const char* name);
BMessage RemovedNotice(dev_t device, ino_t directory, ino_t node);
// The host device number of the USB root, as the notices carry it.
dev_t RootDevice(const UsbRoot& root);
