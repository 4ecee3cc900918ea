// WatchItem: one node of the in-memory mirror of /dev/bus/usb. No lock of its own: the
// roster's looper lock guards every tree.
#pragma once

#include <SupportDefs.h>

#include <sys/types.h>

class USBDevice;

// Payload marker of a directory item. Compared by value only, never dereferenced.
extern USBDevice* const DIRECTORY;

struct WatchItem {
	// Copies name (strdup); children, next and parent start null.
	WatchItem(ino_t node, const char* name, USBDevice* device);
	// Frees the name only: dismantling a subtree is the roster's DestroyItem.
	~WatchItem();
	WatchItem(const WatchItem&) = delete;
	WatchItem& operator=(const WatchItem&) = delete;

	// Links child at the head of this item's child list.
	void AddChild(WatchItem* child);
	// First direct child, in list order, whose name is byte for byte equal; or null.
	WatchItem* FindChild(const char* name);
	// Pre-order, newest children first: this item, then each child's subtree.
	WatchItem* Find(ino_t node);
	// Unlinks child when this item is its parent; otherwise does nothing.
	void RemoveChild(WatchItem* child);

	ino_t node;
	char* name;
	USBDevice* device;
	WatchItem* children;
	WatchItem* next;
	WatchItem* parent;
};
