// BEntry: one directory entry, named by a BeOS path. The storage kit reaches the host's file
// system through the path map (PathMap.h), so /dev/bus/usb may stand for any host directory.
// Paths are kept absolute and lexically normalised ("//", "." and ".." folded, no trailing
// slash). GetNodeRef of a directory and GetRef remember the directory's path by node, so
// that entry_refs (of notices, say) resolve.
// Threads: an object belongs to one thread at a time; nothing blocks beyond file system calls.
#pragma once

#include <Node.h>
#include <SupportDefs.h>

#include <sys/stat.h>

class BDirectory;
class BPath;

class BEntry {
public:
	BEntry();
	// traverse: whether a symbolic link is followed. The entry need not exist: InitCheck is
	// B_OK when the path's directory exists on the host (B_ENTRY_NOT_FOUND otherwise,
	// B_BAD_VALUE for a null or relative path, B_NAME_TOO_LONG for a component longer than
	// NAME_MAX). From an entry_ref: B_ENTRY_NOT_FOUND when its directory was never met or is
	// no longer where it was met; B_BAD_VALUE for a null, empty, ".", ".." or slashed name.
	explicit BEntry(const char* path, bool traverse = false);
	explicit BEntry(const entry_ref* ref, bool traverse = false);
	BEntry(const BDirectory* directory, const char* leaf, bool traverse = false);
	BEntry(const BEntry& other);
	BEntry& operator=(const BEntry& other);
	virtual ~BEntry();

	status_t InitCheck() const;
	status_t SetTo(const char* path, bool traverse = false);
	status_t SetTo(const entry_ref* ref, bool traverse = false);
	status_t SetTo(const BDirectory* directory, const char* leaf, bool traverse = false);
	void Unset();

	bool Exists() const;
	// lstat (stat when traversing) of the entry; B_OK or a negative status. An entry that
	// BDirectory::GetNextEntry yields (not traversing) carries the stat that the walk made
	// of it, through the node monitor as below: GetStat, GetNodeRef, IsDirectory, IsFile and
	// IsSymLink answer from it, without a new look, until the entry is set to anything
	// else; Exists always looks again. For an entry of
	// a watched directory the stat is made under the node monitor's table lock, which the
	// monitor thread holds only across file system calls, and the node found is handed to
	// the monitor (see NodeMonitorInternal.h): so a removal notice can name the node even of
	// an entry gone before the monitor looked at it.
	status_t GetStat(struct stat* st) const;
	status_t GetNodeRef(node_ref* ref) const;
	status_t GetRef(entry_ref* ref) const;
	status_t GetPath(BPath* path) const;
	// Copies the leaf name into buffer (B_FILE_NAME_LENGTH bytes).
	status_t GetName(char* buffer) const;
	bool IsDirectory() const;
	bool IsFile() const;
	bool IsSymLink() const;

	// The BeOS path; null while not initialised.
	const char* Path() const;

private:
	friend class BDirectory;
	// For GetNextEntry: path is absolute, normalised and short enough, st its lstat.
	status_t _SetWalked(const char* path, const struct stat& st);

	char* fPath;
	bool fTraverse;
	status_t fStatus;
	// Whether fStat holds the walk's stat of the entry.
	bool fHasStat;
	struct stat fStat;
};
