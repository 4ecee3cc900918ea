/*
 * Wraps one host file descriptor, translating open modes to host flags and BeOS paths to host
 * paths. SetTo closes the previous file before anything else, so a failed call leaves the object
 * without a file. fFD is -1 whenever fStatus is not B_OK, which lets Read and Write return fStatus
 * as their error.
 */
#include "File.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "PathMap.h"

namespace {

const uint32 kAccessMask = 0x0003;
const uint32 kKnownModes = kAccessMask | B_FAIL_IF_EXISTS | B_CREATE_FILE | B_ERASE_FILE | B_OPEN_AT_END;

} // namespace

BFile::BFile() : fFD(-1), fStatus(B_NO_INIT) {}

BFile::BFile(const char* path, uint32 openMode) : fFD(-1), fStatus(B_NO_INIT)
{
	SetTo(path, openMode);
}

BFile::~BFile()
{
	Unset();
}

status_t BFile::SetTo(const char* path, uint32 openMode)
{
	Unset();
	if (path == nullptr || path[0] == '\0' || (openMode & ~kKnownModes) != 0)
		return fStatus = B_BAD_VALUE;
	int flags = O_CLOEXEC;
	switch (openMode & kAccessMask) {
	case B_READ_ONLY:
		flags |= O_RDONLY;
		break;
	case B_WRITE_ONLY:
		flags |= O_WRONLY;
		break;
	case B_READ_WRITE:
		flags |= O_RDWR;
		break;
	// The two access bits have a fourth value that names no mode.
	default:
		return fStatus = B_BAD_VALUE;
	}
	if (openMode & B_CREATE_FILE) {
		flags |= O_CREAT;
		// Counts only together with B_CREATE_FILE; alone it passes the mode check but changes
		// nothing.
		if (openMode & B_FAIL_IF_EXISTS)
			flags |= O_EXCL;
	}
	if (openMode & B_ERASE_FILE)
		flags |= O_TRUNC;
	if (openMode & B_OPEN_AT_END)
		flags |= O_APPEND;

	std::string host = platform::to_host_path(path);
	int fd;
	do {
		fd = open(host.c_str(), flags, 0644);
	} while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return fStatus = status_from_errno(errno);
	struct stat st;
	// The host lets a directory be opened for reading, so that case must be caught after the open.
	if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		close(fd);
		return fStatus = B_IS_A_DIRECTORY;
	}
	fFD = fd;
	return fStatus = B_OK;
}

void BFile::Unset()
{
	if (fFD >= 0)
		close(fFD);
	fFD = -1;
	fStatus = B_NO_INIT;
}

status_t BFile::InitCheck() const
{
	return fStatus;
}

ssize_t BFile::Read(void* buffer, size_t size)
{
	if (fFD < 0)
		return fStatus;
	if (buffer == nullptr && size > 0)
		return B_BAD_VALUE;
	ssize_t result;
	do {
		result = read(fFD, buffer, size);
	} while (result < 0 && errno == EINTR);
	return result < 0 ? ssize_t(status_from_errno(errno)) : result;
}

ssize_t BFile::Write(const void* buffer, size_t size)
{
	if (fFD < 0)
		return fStatus;
	if (buffer == nullptr && size > 0)
		return B_BAD_VALUE;
	const char* bytes = static_cast<const char*>(buffer);
	size_t done = 0;
	while (done < size) {
		ssize_t result = write(fFD, bytes + done, size - done);
		if (result < 0 && errno == EINTR)
			continue;
		// Bytes already written outweigh the error: if 60 of 100 went out before the failure, the
		// result is 60, and the caller must compare it with size.
		if (result < 0)
			return done > 0 ? ssize_t(done) : ssize_t(status_from_errno(errno));
		if (result == 0)
			break;
		done += size_t(result);
	}
	return ssize_t(done);
}
