// node_ref and entry_ref: plain records that name a node, and an entry by its directory.
// The kit looks an entry_ref's directory up among the directories it has met (Entry.h).
// Defaults: device and node (directory) -1, name null.
#pragma once

#include <SupportDefs.h>

struct node_ref {
	node_ref();
	node_ref(dev_t device, ino_t node);
	bool operator==(const node_ref& other) const;
	bool operator!=(const node_ref& other) const;
	bool operator<(const node_ref& other) const;

	dev_t device;
	ino_t node;
};

struct entry_ref {
	entry_ref();
	entry_ref(dev_t device, ino_t directory, const char* name);
	entry_ref(const entry_ref& other);
	entry_ref& operator=(const entry_ref& other);
	~entry_ref();

	status_t set_name(const char* name);
	bool operator==(const entry_ref& other) const;

	dev_t device;
	ino_t directory;
	char* name; // owned copy, or null
};
