// BFile: a plain file opened with the open modes of StorageDefs.h.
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
