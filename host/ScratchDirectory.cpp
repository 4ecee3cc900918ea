#include "ScratchDirectory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "Diagnostics.h"
#include "ExitCleanup.h"

namespace {

const char kPrefix[] = "input-host.";
const size_t kSuffixLength = 6; // mkdtemp's XXXXXX
// A scratch directory is locked within microseconds of being made: one without a lock this
// many seconds after is nobody's.
const time_t kUnlockedAge = 60;

bool is_scratch_name(const char* name)
{
	size_t prefix = sizeof(kPrefix) - 1;
	return strncmp(name, kPrefix, prefix) == 0 && strlen(name) == prefix + kSuffixLength;
}

} // namespace

std::string ScratchDirectory::Parent()
{
	const char* tmp = getenv("TMPDIR");
	return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

int ScratchDirectory::RemoveStale(const std::string& parent)
{
	DIR* directory = opendir(parent.c_str());
	if (directory == nullptr)
		return 0;
	std::vector<std::string> stale;
	while (struct dirent* entry = readdir(directory)) {
		if (!is_scratch_name(entry->d_name))
			continue;
		struct stat info;
		if (fstatat(dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
		    !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
			continue;
		std::string path = parent + "/" + entry->d_name;
		int lock = open((path + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (lock < 0) {
			// No lock yet: being made, unless its lock-to-be is a second old and nobody holds
			// it (a run that ended while it made it), or the directory was made long ago (one
			// of an older build that removed its lock first).
			if (errno != ENOENT)
				continue;
			int making = open((path + "/lock.new").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
			struct stat made;
			bool dead = making >= 0 && fstat(making, &made) == 0 && time(nullptr) - made.st_mtime >= 1 &&
			            flock(making, LOCK_EX | LOCK_NB) == 0;
			if (making >= 0)
				close(making);
			if ((dead || time(nullptr) - info.st_mtime > kUnlockedAge) &&
			    ExitCleanup::RemoveTree(path.c_str()))
				stale.push_back(path);
			continue;
		}
		if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
			// Its owner is gone. Removed while the lock is held, so that no one else takes it.
			if (ExitCleanup::RemoveTree(path.c_str()))
				stale.push_back(path);
		}
		close(lock);
	}
	closedir(directory);
	return int(stale.size());
}

ScratchDirectory::ScratchDirectory()
{
	std::string parent = Parent();
	RemoveStale(parent);
	std::string pattern = parent + "/" + kPrefix + "XXXXXX";
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr) {
		fError = "cannot make a scratch directory in " + parent + ": " + Diagnostics::ErrorText(errno);
		return;
	}
	fPath = buffer.data();
	ExitCleanup::SetScratch(fPath.c_str());
	// Locked under another name, then named "lock": whoever finds a "lock" finds it locked.
	std::string making = fPath + "/lock.new";
	fLock = open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fLock < 0 || flock(fLock, LOCK_EX) != 0 || rename(making.c_str(), (fPath + "/lock").c_str()) != 0)
		fError = "cannot lock the scratch directory: " + Diagnostics::ErrorText(errno);
}

ScratchDirectory::~ScratchDirectory()
{
	if (!fPath.empty()) {
		ExitCleanup::RemoveTree(fPath.c_str());
		ExitCleanup::ClearScratch();
	}
	if (fLock >= 0)
		close(fLock);
}
