#include "Roster.h"

#include <Directory.h>
#include <Entry.h>
#include <Message.h>
#include <Node.h>
#include <NodeMonitor.h>
#include <Path.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Device.h"
#include "WatchItem.h"

namespace {

const char* const kUSBDirectory = "/dev/bus/usb";
// The raw driver's control entry: it is no device and is never opened.
const char* const kUnloadEntry = "unload";

enum {
	kLooperPriority = B_NORMAL_PRIORITY,
	kLooperPortCapacity = 100,
};

// A leaf name that a notice may carry: one path component that stays inside its directory.
bool is_plain_leaf(const char* name)
{
	return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
	       strcmp(name, "..") != 0;
}

} // namespace

// #pragma mark - USBRoster

USBRoster::USBRoster() : fLooper(nullptr) {}

USBRoster::~USBRoster()
{
	if (fLooper == nullptr)
		return;

	// The owner's part of this object is gone: devices are deleted without DeviceRemoved.
	fLooper->Lock();
	fLooper->fRoster = nullptr;
	fLooper->DestroyItem(fLooper->fRoot);
	fLooper->fRoot = nullptr;
	fLooper->Quit();
	fLooper = nullptr;
}

void USBRoster::Start()
{
	if (fLooper != nullptr)
		return;
	fLooper = new USBRosterLooper(this);
}

void USBRoster::Stop()
{
	if (fLooper == nullptr)
		return;

	fLooper->Lock();
	fLooper->DestroyItem(fLooper->fRoot);
	fLooper->fRoot = nullptr;
	// Quit releases every level of the lock that this thread holds and deletes the looper.
	fLooper->Quit();
	fLooper = nullptr;
}

bool USBRoster::LockLooper()
{
	return fLooper != nullptr && fLooper->Lock();
}

void USBRoster::UnlockLooper()
{
	if (fLooper != nullptr)
		fLooper->Unlock();
}

// #pragma mark - USBRosterLooper

USBRosterLooper::USBRosterLooper(USBRoster* roster)
    : BLooper(nullptr, kLooperPriority, kLooperPortCapacity), fMessenger(nullptr), fRoot(nullptr),
      fRoster(nullptr), fNodeDevice(-1)
{
	BEntry entry(kUSBDirectory, false);
	if (entry.InitCheck() != B_OK)
		fputs("BLAGHR!", stderr);

	fRoster = roster;
	fRoot = nullptr;

	node_ref ref;
	if (entry.GetNodeRef(&ref) == B_OK)
		fNodeDevice = ref.device;

	Run();
	bool locked = false;
	try {
		fMessenger = new BMessenger(this, nullptr, nullptr);
		// The walk runs here, on the caller's thread; notices that come meanwhile wait in
		// the port until the lock is released.
		Lock();
		locked = true;
		WatchDirectory(entry, nullptr);
		Unlock();
	} catch (...) {
		// Out of memory on the way: what was found is taken down, and the thread that runs
		// is ended (kill_thread, after which a looper may be deleted) before the failure
		// leaves the constructor, so that no looper is destroyed under a running thread.
		if (!locked)
			Lock();
		DestroyItem(fRoot);
		fRoot = nullptr;
		Unlock();
		kill_thread(Thread());
		delete fMessenger;
		fMessenger = nullptr;
		throw;
	}
}

USBRosterLooper::~USBRosterLooper()
{
	// The tree was dismantled before Quit; only the messenger is left.
	delete fMessenger;
}

WatchItem* USBRosterLooper::Root() const
{
	return fRoot;
}

void USBRosterLooper::WatchDirectory(BEntry& entry, WatchItem* parent)
{
	BDirectory directory(&entry);
	node_ref ref;
	if (directory.InitCheck() != B_OK || directory.GetNodeRef(&ref) != B_OK)
		return;

	// A directory already in the tree keeps its item, its place and its one watch. Only a
	// directory item stands for a directory: a stale device item that carries the same node
	// number never gets children.
	WatchItem* item = nullptr;
	if (parent != nullptr) {
		item = _Find(parent, ref.node);
		if (item != nullptr && item->device != DIRECTORY)
			item = nullptr;
	}
	if (item == nullptr) {
		BPath path(&entry);
		const char* leaf = path.Leaf();
		item = new (std::nothrow) WatchItem(ref.node, leaf != nullptr ? leaf : "", DIRECTORY);
		if (item == nullptr || item->name == nullptr) {
			delete item;
			return;
		}
		// Watching starts before the entries are read: an entry created meanwhile is seen by
		// the walk, by its creation notice, or by both (then the name test drops the notice).
		watch_node(&ref, B_WATCH_DIRECTORY, *fMessenger);
		if (parent == nullptr)
			fRoot = item;
		else
			parent->AddChild(item);
		_Index(item);
	}

	BEntry child;
	while (directory.GetNextEntry(&child, false) == B_OK) {
		if (child.IsDirectory()) {
			WatchDirectory(child, item);
			continue;
		}

		BPath path(&child);
		const char* leaf = path.Leaf();
		if (leaf == nullptr || strcmp(leaf, kUnloadEntry) == 0)
			continue;
		if (item->FindChild(leaf) != nullptr)
			continue;
		struct stat st;
		if (child.GetStat(&st) != B_OK)
			continue;
		_AddDevice(item, path.Path(), leaf, st.st_ino);
	}
}

void USBRosterLooper::_AddDevice(WatchItem* directory, const char* path, const char* name, ino_t node)
{
	USBDevice* device = new (std::nothrow) USBDevice(path);
	if (device != nullptr && device->InitCheck() != B_OK) {
		delete device;
		device = nullptr;
	}

	WatchItem* item = new (std::nothrow) WatchItem(node, name, device);
	if (item == nullptr || item->name == nullptr) {
		delete item;
		delete device;
		return;
	}
	directory->AddChild(item);
	_Index(item);
	ItemAdded(item);
}

WatchItem* USBRosterLooper::_Find(WatchItem* within, ino_t node)
{
	if (within == nullptr)
		return nullptr;
	if (!fIndexComplete)
		return within->Find(node);
	WatchItem* found = nullptr;
	auto [begin, end] = fByNode.equal_range(node);
	for (auto candidate = begin; candidate != end; ++candidate) {
		for (WatchItem* above = candidate->second; above != nullptr; above = above->parent) {
			if (above != within)
				continue;
			// Two in the subtree: which comes first is the walk's to say.
			if (found != nullptr)
				return within->Find(node);
			found = candidate->second;
			break;
		}
	}
	return found;
}

void USBRosterLooper::_Index(WatchItem* item)
{
	if (!fIndexComplete)
		return;
	try {
		fByNode.emplace(item->node, item);
	} catch (const std::bad_alloc&) {
		fIndexComplete = false;
		fByNode.clear();
	}
}

void USBRosterLooper::ItemAdded(WatchItem* item)
{
	if (item == nullptr || item->device == nullptr || item->device == DIRECTORY || fRoster == nullptr)
		return;

	if (fRoster->DeviceAdded(item->device) != B_OK) {
		// Refused: the item stays with an empty slot, so that its name keeps further
		// creation notices for it out until the node's removal.
		delete item->device;
		item->device = nullptr;
	}
}

void USBRosterLooper::MessageReceived(BMessage* message)
{
	int32 opcode;
	if (message->FindInt32("opcode", &opcode) != B_OK)
		return;

	switch (opcode) {
	case B_ENTRY_CREATED: {
		int32 device;
		int64 directory;
		const char* name;
		if (message->FindInt32("device", &device) != B_OK ||
		    message->FindInt64("directory", &directory) != B_OK || message->FindString("name", &name) != B_OK)
			return;
		if (strcmp(name, kUnloadEntry) == 0 || !is_plain_leaf(name))
			return;

		WatchItem* parent = _Find(fRoot, ino_t(directory));
		if (parent == nullptr || parent->device != DIRECTORY)
			return;
		if (parent->FindChild(name) != nullptr)
			return;

		entry_ref ref(device, directory, name);
		BEntry entry(&ref, false);
		if (entry.IsDirectory()) {
			WatchDirectory(entry, parent);
			return;
		}

		struct stat st;
		if (entry.GetStat(&st) != B_OK)
			return;
		BPath path(&entry);
		if (path.Path() == nullptr)
			return;
		_AddDevice(parent, path.Path(), name, st.st_ino);
		return;
	}

	case B_ENTRY_REMOVED: {
		int32 device;
		int64 directory;
		int64 node;
		if (message->FindInt32("device", &device) != B_OK ||
		    message->FindInt64("directory", &directory) != B_OK || message->FindInt64("node", &node) != B_OK)
			return;

		WatchItem* item = _Find(fRoot, ino_t(node));
		if (item == nullptr || item->parent == nullptr) {
			fputs("no item\n", stderr);
			return;
		}
		item->parent->RemoveChild(item);
		DestroyItem(item);
		return;
	}

	default:
		// B_ENTRY_MOVED among others: a moved entry keeps its old name and place.
		return;
	}
}

void USBRosterLooper::DestroyItem(WatchItem* item)
{
	if (item == nullptr)
		return;

	// The payload goes first: a directory stops its watch before anything below it is
	// released, a device is withdrawn from its owner and deleted.
	if (item->device == DIRECTORY) {
		node_ref ref(fNodeDevice, item->node);
		watch_node(&ref, B_STOP_WATCHING, *fMessenger);
	} else if (item->device != nullptr) {
		if (fRoster != nullptr)
			fRoster->DeviceRemoved(item->device);
		delete item->device;
	}
	item->device = nullptr;

	// Children newest first; the next sibling is read before a child is gone.
	WatchItem* child = item->children;
	while (child != nullptr) {
		WatchItem* next = child->next;
		DestroyItem(child);
		child = next;
	}

	if (fIndexComplete) {
		auto [begin, end] = fByNode.equal_range(item->node);
		for (auto entry = begin; entry != end; ++entry) {
			if (entry->second == item) {
				fByNode.erase(entry);
				break;
			}
		}
	}
	delete item;
}
