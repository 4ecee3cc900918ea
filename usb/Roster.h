// USBRoster: offers every raw USB device node under /dev/bus/usb to its owner and withdraws
// it when the node goes away.
//
// Threads: the looper's own thread (priority 10) handles node-monitor notices with the looper
// locked; the thread that calls Start runs the initial walk, and the thread that calls Stop
// (or destroys the roster) the teardown, both with the looper locked. DeviceAdded and
// DeviceRemoved therefore never overlap each other or a change of the tree; they must not
// call Start or Stop, nor wait for anything that needs the looper's thread.
#pragma once

#include <Entry.h>
#include <Looper.h>
#include <Messenger.h>
#include <SupportDefs.h>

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
	// roster deletes the device at once.
	virtual status_t DeviceAdded(USBDevice* device) = 0;
	// The device is deleted when this returns; the owner ends every use of it first.
	virtual void DeviceRemoved(USBDevice* device) = 0;

	// Walks /dev/bus/usb on the calling thread (DeviceAdded for every node present) and
	// follows it until Stop. Does nothing while running. Both are called from one controlling
	// thread at a time.
	void Start();
	void Stop();

protected:
	// Locks the running looper, so that no DeviceAdded or DeviceRemoved runs until Unlock;
	// false (nothing locked) while stopped. An owner uses this around walks of its own
	// device list, and its destructor keeps the lock until this base dismantles the roster.
	bool LockLooper();
	void UnlockLooper();

private:
	USBRosterLooper* fLooper;
};

class USBRosterLooper : public BLooper {
public:
	explicit USBRosterLooper(USBRoster* roster);
	~USBRosterLooper() override;

	void MessageReceived(BMessage* message) override;

	void WatchDirectory(BEntry& entry, WatchItem* parent);
	void DestroyItem(WatchItem* item);
	void ItemAdded(WatchItem* item);

private:
	friend class USBRoster;

	void _AddDevice(WatchItem* directory, const char* path, const char* name, ino_t node);

	BMessenger* fMessenger;
	WatchItem* fRoot;
	USBRoster* fRoster; // null during the roster's destructor: devices are then only deleted
	dev_t fNodeDevice;
};
