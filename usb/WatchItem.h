// WatchItem: one node of the in-memory mirror of /dev/bus/usb. No lock of its own: the
// roster's looper lock guards every tree.
#pragma once

#include <SupportDefs.h>

#include <sys/types.h>

#include <string_view>
#include <unordered_map>
#include <vector>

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

	// Links child at the head of this item's child list. Link children through AddChild and
	// RemoveChild only: FindChild relies on its index of their names.
	void AddChild(WatchItem* child);
	// First direct child, in list order, whose name is byte for byte equal; or null. Looked up
	// by name, not by a walk of the list: a directory of thousands of nodes asks it for each.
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

private:
	// The named children by name (keys are their own copies of it), each name's children
	// oldest first, so the last is the first in list order. Without memory for an entry the
	// index is given up and FindChild walks the list.
	std::unordered_map<std::string_view, std::vector<WatchItem*>> fChildNames;
	bool fNamesComplete = true;
};
