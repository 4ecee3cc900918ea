// The node monitor: directory watches over inotify.
//
// watch_node(ref, B_WATCH_DIRECTORY, target) sends target a B_NODE_MONITOR message for each
// entry created in or removed from the directory:
//   "opcode" int32 B_ENTRY_CREATED, "device" int32, "directory" int64 (the directory's node),
//            "name" string (the new entry's leaf)
//   "opcode" int32 B_ENTRY_REMOVED, "device" int32, "directory" int64, "node" int64 (the removed
//            entry's own node number, which the monitor remembers from when it saw the entry)
//   "opcode" int32 B_ENTRY_MOVED for an entry moved into, out of or within the directory, with
//            "device", "from directory", "to directory" (int64), "name" and "node".
// One thread of this layer (started on the first watch, ended at exit) reads inotify and posts
// the notices in the order the events came; when the target's port is full it waits, so no
// notice is lost. An inotify queue overflow is written to standard error.
// B_STOP_WATCHING ends the watch; notices already posted stay queued. Neither call blocks on
// the monitor thread.
#pragma once

#include <Messenger.h>
#include <Node.h>
#include <SupportDefs.h>

enum {
	B_STOP_WATCHING = 0x0000,
	B_WATCH_NAME = 0x0001,
	B_WATCH_STAT = 0x0002,
	B_WATCH_ATTR = 0x0004,
	B_WATCH_DIRECTORY = 0x0008,
	B_WATCH_ALL = 0x000f,
};

enum {
	B_ENTRY_CREATED = 1,
	B_ENTRY_REMOVED = 2,
	B_ENTRY_MOVED = 3,
	B_STAT_CHANGED = 4,
	B_ATTR_CHANGED = 5,
	B_DEVICE_MOUNTED = 6,
	B_DEVICE_UNMOUNTED = 7,
};

// The node must be a directory the storage kit has met (through BEntry, BDirectory or a
// notice), so that its path is known. B_OK, B_BAD_VALUE, B_ENTRY_NOT_FOUND, or a status from
// the host. Watching the same node for the same target twice is one watch.
status_t watch_node(const node_ref* node, uint32 flags, BMessenger target);
// Ends every watch of the target.
status_t stop_watching(BMessenger target);
