// BDirectory: reads a directory's entries. GetNextEntry never yields "." or "..", and a
// directory removed while it is read simply ends the walk. Its node is remembered by path
// (see Entry.h), so entry_refs into it resolve.
// Threads: an object belongs to one thread at a time; nothing blocks beyond file system calls.
#pragma once

#include <Node.h>
#include <SupportDefs.h>

class BEntry;

class BDirectory {
public:
	BDirectory();
	explicit BDirectory(const BEntry* entry);
	explicit BDirectory(const char* path);
	BDirectory(const BDirectory&) = delete;
	BDirectory& operator=(const BDirectory&) = delete;
	virtual ~BDirectory();

	status_t SetTo(const BEntry* entry);
	status_t SetTo(const char* path);
	void Unset();
	status_t InitCheck() const;

	status_t GetNodeRef(node_ref* ref) const;
	// B_OK and the next entry; B_ENTRY_NOT_FOUND at the end (or on a read error). Not
	// traversing, the entry is stat'ed once through this open directory (see Entry.h), and
	// that stat goes with it; a directory entry so met is opened by SetTo without a new look
	// at its path.
	status_t GetNextEntry(BEntry* entry, bool traverse = false);
	status_t Rewind();
	int32 CountEntries() const;

	// The directory's BeOS path; null while not initialised.
	const char* Path() const;

private:
	// Opens the directory at path (normalised) and sets the fields; B_OK or the status.
	status_t _Open(const char* path);

	char* fPath;
	void* fDir; // DIR*
	node_ref fNodeRef;
	status_t fStatus;
};
