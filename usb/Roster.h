// USBRoster: offers every raw USB device node under /dev/bus/usb to its owner and withdraws
// it when the node goes away.
//
// Threads: the looper's own thread (priority 10) handles node-monitor notices with the looper
// locked; the thread that calls Start runs the initial walk, and the thread that calls Stop
// (or destroys the roster) the teardown, both with the looper locked. DeviceAdded and
// DeviceRemoved therefore never overlap each other or a change of the tree; they must not
// call Start or Stop, nor wait for anything that needs the looper's thread.
// The looper's thread is owned by the roster from Start to Stop (or the roster's destructor),
// and has ended when either returns. An owner that is destroyed while the roster runs takes
// LockLooper in its own destructor (and keeps it), so that no callback reaches its part of
// the object while it is torn down.
#pragma once

#include <Entry.h>
#include <Looper.h>
#include <Messenger.h>
#include <SupportDefs.h>

#include <sys/types.h>

#include <unordered_map>

class USBDevice;
class USBRosterLooper;
struct WatchItem;

class USBRoster {
public:
	USBRoster();
	// A running roster is dismantled: its devices are deleted without DeviceRemoved.
	virtual ~USBRoster();
	USBRoster(const USBRoster&) = delete;
	USBRoster& operator=(const USBRoster&) = delete;

	// B_OK: the owner uses the device until DeviceRemoved. Anything else: refused, and the
	// roster deletes the device at once. Called with the looper locked, on the thread that
	// calls Start (nodes present then) or on the looper's thread (nodes created later).
	virtual status_t DeviceAdded(USBDevice* device) = 0;
	// The device is deleted when this returns; the owner ends every use of it first. Called
	// with the looper locked, on the looper's thread (node removed) or the thread calling Stop.
	virtual void DeviceRemoved(USBDevice* device) = 0;

	// Walks /dev/bus/usb on the calling thread (DeviceAdded for every node present) and
	// follows it until Stop. Does nothing while running. Both are called from one controlling
	// thread at a time, never from inside DeviceAdded or DeviceRemoved.
	void Start();
	// Stops every directory watch, calls DeviceRemoved for each device still held (on this
	// thread) and deletes it, then quits the looper (its thread has ended when Stop returns).
	// Does nothing while stopped. Blocks while a notice is being handled. A lock that this
	// thread holds through LockLooper is released by the quit: no UnlockLooper follows.
	void Stop();

protected:
	// Locks the running looper, so that no DeviceAdded or DeviceRemoved runs until Unlock;
	// false (nothing locked) while stopped. An owner uses this around walks of its own
	// device list, and its destructor keeps the lock until this base dismantles the roster.
	// The lock is recursive; LockLooper blocks while a notice is being handled. UnlockLooper
	// does nothing while stopped.
	bool LockLooper();
	void UnlockLooper();

private:
	USBRosterLooper* fLooper;
};

// The looper behind a running roster. Every member below that touches the tree is called
// with the looper locked (MessageReceived by the looper's own thread, the others by whoever
// holds the lock); none blocks except through the owner's callbacks.
class USBRosterLooper : public BLooper {
public:
	// Starts the looper's thread, then walks /dev/bus/usb on the calling thread with the
	// looper locked ("BLAGHR!" on standard error when the path's entry fails InitCheck).
	explicit USBRosterLooper(USBRoster* roster);
	// Only the messenger is left to release: the tree is dismantled before Quit.
	~USBRosterLooper() override;

	// One node-monitor notice: B_ENTRY_CREATED adds and offers, B_ENTRY_REMOVED withdraws;
	// anything else, or a notice that lacks a field, is dropped.
	void MessageReceived(BMessage* message) override;

	// Adds (or finds) the directory's item below parent (the root when null), watches it and
	// walks its entries, recursively.
	void WatchDirectory(BEntry& entry, WatchItem* parent);
	// Releases the item's payload, then its children newest first, then the item. Does not
	// unlink it from its parent.
	void DestroyItem(WatchItem* item);
	// Offers a new device item's device to the owner; a refused device is deleted and the
	// item's slot emptied.
	void ItemAdded(WatchItem* item);

	// The item of /dev/bus/usb; null when it could not be read (or after the teardown).
	WatchItem* Root() const;

private:
	friend class USBRoster;

	void _AddDevice(WatchItem* directory, const char* path, const char* name, ino_t node);
	// within->Find(node), through fByNode: the item itself when it is the only one with that
	// number in within's subtree (the usual case), the walk of the subtree when there are more.
	WatchItem* _Find(WatchItem* within, ino_t node);
	// Enters an item just linked into the tree; without memory the index is given up.
	void _Index(WatchItem* item);

	BMessenger* fMessenger;
	WatchItem* fRoot;
	// Every item linked into the tree (until DestroyItem) by node number. Without it each
	// notice walked the whole tree, and each directory walked the subtree of its parent.
	std::unordered_multimap<ino_t, WatchItem*> fByNode;
	bool fIndexComplete = true;
	USBRoster* fRoster; // null during the roster's destructor: devices are then only deleted
	dev_t fNodeDevice;
};
