#include "Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Entry.h"
#include "NodeMonitorInternal.h"
#include "PathMap.h"
#include "StorageDefs.h"
#include "StorageInternal.h"

namespace {

bool is_dot_or_dot_dot(const char* name)
{
	return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

BDirectory::BDirectory() : fPath(nullptr), fDir(nullptr), fStatus(B_NO_INIT) {}

BDirectory::BDirectory(const BEntry* entry) : fPath(nullptr), fDir(nullptr), fStatus(B_NO_INIT)
{
	SetTo(entry);
}

BDirectory::BDirectory(const char* path) : fPath(nullptr), fDir(nullptr), fStatus(B_NO_INIT)
{
	SetTo(path);
}

BDirectory::~BDirectory()
{
	Unset();
}

status_t BDirectory::SetTo(const BEntry* entry)
{
	Unset();
	if (entry == nullptr)
		return fStatus = B_BAD_VALUE;
	if (entry->InitCheck() != B_OK)
		return fStatus = entry->InitCheck();
	if (entry->fHasStat && !entry->fTraverse && S_ISDIR(entry->fStat.st_mode)) {
		// A directory that a walk has just met: its path is normalised and was in a
		// directory then. Only when it cannot be opened now are the path's rules asked,
		// for their status.
		fStatus = _Open(entry->Path());
		if (fStatus == B_OK)
			return B_OK;
	}
	return SetTo(entry->Path());
}

status_t BDirectory::SetTo(const char* path)
{
	Unset();
	// The entry's rules for the path (absolute, NAME_MAX, a directory above it), and its
	// normalised form.
	BEntry entry(path);
	if (entry.InitCheck() != B_OK)
		return fStatus = entry.InitCheck();
	return fStatus = _Open(entry.Path());
}

status_t BDirectory::_Open(const char* path)
{
	std::string host = platform::to_host_path(path);
	int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return status_from_errno(errno);
	struct stat st;
	if (fstat(fd, &st) != 0) {
		int error = errno;
		close(fd);
		return status_from_errno(error);
	}
	DIR* dir = fdopendir(fd);
	if (dir == nullptr) {
		int error = errno;
		close(fd);
		return status_from_errno(error);
	}
	fPath = strdup(path);
	if (fPath == nullptr) {
		closedir(dir);
		return B_NO_MEMORY;
	}
	fDir = dir;
	fNodeRef = node_ref(st.st_dev, st.st_ino);
	platform::remember_directory(st.st_dev, st.st_ino, fPath);
	return B_OK;
}

void BDirectory::Unset()
{
	if (fDir != nullptr)
		closedir(static_cast<DIR*>(fDir));
	fDir = nullptr;
	free(fPath);
	fPath = nullptr;
	fNodeRef = node_ref();
	fStatus = B_NO_INIT;
}

status_t BDirectory::InitCheck() const
{
	return fStatus;
}

status_t BDirectory::GetNodeRef(node_ref* ref) const
{
	if (fStatus != B_OK)
		return fStatus;
	if (ref == nullptr)
		return B_BAD_VALUE;
	*ref = fNodeRef;
	platform::remember_directory(fNodeRef.device, fNodeRef.node, fPath);
	return B_OK;
}

status_t BDirectory::GetNextEntry(BEntry* entry, bool traverse)
{
	if (fStatus != B_OK)
		return fStatus;
	if (entry == nullptr)
		return B_BAD_VALUE;
	DIR* dir = static_cast<DIR*>(fDir);
	std::string prefix = strcmp(fPath, "/") == 0 ? std::string() : std::string(fPath);
	while (true) {
		errno = 0;
		struct dirent* found = readdir(dir);
		if (found == nullptr) {
			// The end, a read error, or a directory removed meanwhile: the walk ends.
			entry->Unset();
			return B_ENTRY_NOT_FOUND;
		}
		if (is_dot_or_dot_dot(found->d_name))
			continue;
		std::string path = prefix + "/" + found->d_name;
		// Looked at through the open directory (no path lookup, and the node monitor's hint
		// as for BEntry::GetStat); the stat goes with the entry. One that cannot be stat'ed
		// so (gone already, say) is set by its path as any other.
		if (!traverse && path.size() < size_t(B_PATH_NAME_LENGTH)) {
			struct stat st;
			if (platform::stat_entry_at(dirfd(dir), fNodeRef.device, fNodeRef.node, found->d_name, false,
			                            &st) == 0 &&
			    entry->_SetWalked(path.c_str(), st) == B_OK)
				return B_OK;
		}
		// An entry that cannot be named any more (its directory is gone, the path grew too
		// long) is passed over.
		if (entry->SetTo(path.c_str(), traverse) == B_OK)
			return B_OK;
	}
}

status_t BDirectory::Rewind()
{
	if (fStatus != B_OK)
		return fStatus;
	rewinddir(static_cast<DIR*>(fDir));
	return B_OK;
}

int32 BDirectory::CountEntries() const
{
	if (fStatus != B_OK)
		return fStatus;
	std::string host = platform::to_host_path(fPath);
	DIR* dir = opendir(host.c_str());
	if (dir == nullptr)
		return status_from_errno(errno);
	int32 count = 0;
	while (struct dirent* found = readdir(dir)) {
		if (!is_dot_or_dot_dot(found->d_name))
			count++;
	}
	closedir(dir);
	return count;
}

const char* BDirectory::Path() const
{
	return fPath;
}
