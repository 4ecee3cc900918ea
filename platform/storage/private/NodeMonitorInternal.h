// Shared by the storage kit's own sources and its tests; not part of the kit's interface.
//
// Node hints: inotify does not tell the node of a removed entry, so the node monitor learns
// it by lstat when it handles the entry's creation. An entry that is gone by then would be
// removed with "node" -1, although another part of the kit may have met it alive (the
// roster's walk of a new directory stats what it finds). So the kit stats an entry of a
// directory through the monitor: when the directory is watched, the stat is made under the
// monitor's table lock and the node it finds is handed to the monitor as a hint for that
// name, which fills the node only where the monitor's own lstat of the entry's creation
// failed (see NodeMonitor.cpp for the rules and why the lock closes the window).
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

namespace platform {

// lstat of the host path of a BeOS path (stat when traverse and the entry is a symbolic
// link); 0 or an errno value, as stat_be_path. When the entry's directory is watched, its
// node is given to the node monitor as a hint (not for a followed link).
// Any thread, any lock of this layer held except the monitor's own. Takes the monitor's
// table lock, which the monitor thread holds only across file system calls (never while
// posting, waiting for a device node or calling a hook), so this never waits for the
// monitor thread beyond them. Neither blocks beyond file system calls.
int stat_entry(const std::string& bePath, bool traverse, struct stat* st);

// The same for the entry leaf of the directory open at directoryFD (any descriptor of it,
// O_PATH will do), whose node is device/node: no path is looked up, so the stat is of an
// entry of that very directory wherever it lies now. Same threads, locks and hint as
// stat_entry; never blocks beyond file system calls.
int stat_entry_at(int directoryFD, dev_t device, ino_t node, const char* leaf, bool traverse,
                  struct stat* st);

// Test seam: a function the monitor thread calls after each read of inotify, before it
// looks at the events it read (an empty function removes it). It is called on the monitor
// thread with no lock held and may block as long as it likes (a test holds the monitor
// there to make an entry vanish before the monitor can lstat it); meanwhile no notice is
// posted. Setting it does not wait for a call in progress to return. Any thread.
void set_node_monitor_read_hook(std::function<void()> hook);

// Test seam: a function that watch_node calls when it starts watching a directory, after
// inotify watches it and before the monitor scans it (an empty function removes it), with
// the directory's host path. It is called on the caller's thread with the monitor's table
// lock held, so it must only make file system calls (an entry made there is both scanned
// and reported by inotify), never call into the storage kit. Any thread.
void set_node_monitor_scan_hook(std::function<void(const std::string& hostPath)> hook);

} // namespace platform
