// Shared by the storage kit's own sources; not part of the kit's interface.
//
// The directory registry: an entry_ref names its directory by node, and watch_node names a
// directory by node, but the host's file system is reached by path. So the kit remembers the
// BeOS path of every directory it meets (BEntry::GetNodeRef and GetRef, BDirectory, watch_node,
// and the node monitor for directories created or moved in watched directories), and looks
// paths up by node. A directory known to be removed is forgotten.
//
// Locks: one mutex of its own, a leaf lock (nothing else is taken while it is held). Every
// call may be made from any thread, with any other lock of this layer held; none blocks.
#pragma once

#include <Node.h>

#include <sys/stat.h>

#include <string>

namespace platform {

// Device numbers travel in notices as int32 ("device"), so node_refs are compared on the
// low 32 bits of the device number.
inline uint32 device_key(dev_t device)
{
	return uint32(device);
}

void remember_directory(dev_t device, ino_t node, const std::string& bePath);
// The BeOS path last remembered for the node, or false.
bool find_directory(dev_t device, ino_t node, std::string* bePath);
// Forgets the node when it is still remembered under bePath.
void forget_directory(dev_t device, ino_t node, const std::string& bePath);
// A directory moved from oldPath to newPath: every remembered path at or below oldPath
// now lies below newPath; with an empty newPath they are forgotten.
void move_directories(const std::string& oldPath, const std::string& newPath);

// lstat (stat when traverse) of the host path for a BeOS path; 0 or an errno value.
int stat_be_path(const std::string& bePath, bool traverse, struct stat* st);

} // namespace platform
