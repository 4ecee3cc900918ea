// The node monitor: directory watches over inotify.
//
// watch_node(ref, B_WATCH_DIRECTORY, target) sends target a B_NODE_MONITOR message for each
// entry created in or removed from the directory:
//   "opcode" int32 B_ENTRY_CREATED, "device" int32, "directory" int64 (the directory's node),
//            "name" string (the new entry's leaf)
//   "opcode" int32 B_ENTRY_REMOVED, "device" int32, "directory" int64, "node" int64 (the removed
//            entry's own node number, which the monitor remembers from when it saw the entry),
//            "name" string (its leaf)
//   "opcode" int32 B_ENTRY_MOVED for an entry moved into, out of or within the directory, with
//            "device", "from directory", "to directory" (int64), "name" and "node". A move
//            between two watched directories is one notice, sent to the targets of both; a
//            directory outside every watch is -1, and "name" is the new leaf where known.
// "device" is the directory's device number cut to int32; node_refs are compared on those 32
// bits. Entries present when the watch starts are not reported. An entry that vanished
// before the monitor could lstat it (created and removed at once) has "node" -1, unless the
// storage kit met it alive meanwhile (BEntry::GetStat of it, as a walk of the directory
// with BDirectory::GetNextEntry does): then its removal names the node that stat found.
//
// Thread: one thread of this layer, "node monitor", spawned by the first watch that starts
// and ended at process exit by a static owner (an eventfd wakes it, kill_thread ends a post
// it waits in, and joins it). It reads inotify with a large buffer, handles every event of
// each read, and posts the notices in the order the events came, to each target's port
// (platform::MessagePort::Post): while the port is full it waits, so no notice is lost; a
// closed port drops that notice and ends the target's watches. An inotify queue overflow is
// written to standard error, and every watched directory is then scanned again so that
// what changed meanwhile arrives as creations and removals.
//
// Locks: both calls take the monitor's table lock, which the monitor thread never holds
// while posting or waiting for a device node, so neither waits for the monitor thread, and
// both may be called with a looper locked (also from that looper's own thread, while the
// monitor waits for room in its port). Neither blocks beyond file system calls. The same
// holds for BEntry::GetStat, which takes that lock for an entry of a watched directory.
// B_STOP_WATCHING ends the watch; notices already posted stay queued, and a notice the
// monitor is posting at that very moment may still arrive.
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

// The node must be a directory the storage kit has met (through BEntry::GetNodeRef or
// GetRef, BDirectory, or a notice), so that its path is known, and still be there.
// flags: B_WATCH_DIRECTORY (other bits are ignored with it; without it B_BAD_VALUE), or
// B_STOP_WATCHING. B_OK; B_BAD_VALUE for a null node, an invalid or closed target, or a
// stop of a watch that does not exist; B_ENTRY_NOT_FOUND for a node never met, gone, or not
// a directory; or a status from the host. Watching the same node for the same target twice
// is one watch.
status_t watch_node(const node_ref* node, uint32 flags, BMessenger target);
// Ends every watch of the target. B_OK, or B_BAD_VALUE for an invalid target.
status_t stop_watching(BMessenger target);
