// BFile: a plain file opened with the open modes of StorageDefs.h (B_WRITE_ONLY |
// B_CREATE_FILE | B_ERASE_FILE, 0x601, creates the file or empties it). A new file gets mode
// 0644 less the umask. Unknown mode bits are B_BAD_VALUE; a directory is B_IS_A_DIRECTORY.
// Write writes the whole buffer unless the host fails. Threads: one thread at a time; calls
// block only in file system calls.
#pragma once

#include <StorageDefs.h>
#include <SupportDefs.h>

class BFile {
public:
	BFile();
	BFile(const char* path, uint32 openMode);
	BFile(const BFile&) = delete;
	BFile& operator=(const BFile&) = delete;
	virtual ~BFile(); // closes the file

	status_t SetTo(const char* path, uint32 openMode);
	void Unset();
	status_t InitCheck() const;

	// Bytes moved, or a negative status.
	ssize_t Read(void* buffer, size_t size);
	ssize_t Write(const void* buffer, size_t size);

private:
	int fFD;
	status_t fStatus;
};
