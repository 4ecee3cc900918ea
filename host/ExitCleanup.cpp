#include "ExitCleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace {

const size_t kPathSize = 4096;
// How many times RemoveTree goes over a tree that changes under it.
const int kPasses = 3;

// A path to remove at the end, or none: written by the main thread before its flag is set,
// read by whoever takes the flag (each at most once).
struct PathSlot {
	char path[kPathSize];
	std::atomic<bool> set{false};

	void Set(const char* to)
	{
		set.store(false);
		size_t length = strnlen(to, kPathSize - 1);
		memcpy(path, to, length);
		path[length] = '\0';
		set.store(length > 0);
	}
	void Clear() { set.store(false); }
	// Whether the path is the taker's to remove now.
	bool Take() { return set.exchange(false); }
};

PathSlot sScratch;
PathSlot sTemporary;
std::atomic<int> sRestoreFD{-1};
std::atomic<int> sRestoreFlags{0};
std::atomic<int> sStatus{0};
std::atomic<bool> sEnding{false};

struct LinuxDirent {
	uint64_t inode;
	int64_t offset;
	unsigned short length;
	unsigned char type;
	char name[1];
};

// Removes the entries of the directory open at fd, depth levels deep at most.
bool remove_entries(int fd, int depth, const char* keep = nullptr)
{
	bool whole = true;
	alignas(8) char buffer[4096];
	while (true) {
		long count = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
		if (count <= 0)
			return whole && count == 0;
		for (long at = 0; at < count;) {
			auto* entry = reinterpret_cast<LinuxDirent*>(buffer + at);
			at += entry->length;
			const char* name = entry->name;
			if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
				continue;
			if (keep != nullptr && strcmp(name, keep) == 0)
				continue;
			if (unlinkat(fd, name, 0) == 0)
				continue;
			if (errno != EISDIR && errno != EPERM) {
				whole = whole && errno == ENOENT;
				continue;
			}
			int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			if (child < 0) {
				// Gone since it was listed (a thread of the program removed its own nodes
				// meanwhile): nothing of it is left.
				whole = whole && errno == ENOENT;
				continue;
			}
			if (depth <= 0) {
				close(child);
				whole = false;
				continue;
			}
			whole = remove_entries(child, depth - 1) && whole;
			close(child);
			if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
				whole = false;
		}
	}
}

} // namespace

void ExitCleanup::SetScratch(const char* path)
{
	sScratch.Set(path);
}

void ExitCleanup::ClearScratch()
{
	sScratch.Clear();
}

void ExitCleanup::SetTemporaryFile(const char* path)
{
	sTemporary.Set(path);
	// An end from another thread that ran the cleanup before the file was set here (the
	// process ends within a moment) would leave it: whichever of the two takes the slot removes
	// the file (all sequentially consistent: the end sets sEnding before it takes the slot).
	if (sEnding.load() && sTemporary.Take())
		unlink(sTemporary.path);
}

void ExitCleanup::ClearTemporaryFile()
{
	sTemporary.Clear();
}

void ExitCleanup::SetFlagsToRestore(int fd, int flags)
{
	sRestoreFlags.store(flags);
	sRestoreFD.store(fd);
}

void ExitCleanup::ClearFlagsToRestore()
{
	sRestoreFD.store(-1);
}

void ExitCleanup::SetStatus(int status)
{
	sStatus.store(status);
}

int ExitCleanup::Status()
{
	return sStatus.load();
}

void ExitCleanup::RunNow()
{
	int fd = sRestoreFD.exchange(-1);
	if (fd >= 0)
		fcntl(fd, F_SETFL, sRestoreFlags.load());
	if (sTemporary.Take())
		unlink(sTemporary.path);
	if (sScratch.Take())
		RemoveTree(sScratch.path);
}

bool ExitCleanup::Ending()
{
	return sEnding.load();
}

void ExitCleanup::EndNow()
{
	sEnding.store(true);
	RunNow();
	_exit(sStatus.load());
}

void ExitCleanup::EndBySignal(int signal)
{
	sEnding.store(true);
	RunNow();
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = SIG_DFL;
	sigaction(signal, &action, nullptr);
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, signal);
	pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
	raise(signal);
	_exit(128 + signal);
}

bool ExitCleanup::RemoveTree(const char* path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT;
	// The lock goes last, and only once the rest is gone: a directory left half removed (a
	// thread still plugging, a crash meanwhile) keeps its lock, by which the next run knows
	// it for one whose owner is gone.
	// Other threads may still plug and unplug nodes in it (a stop cut short ends the process
	// while they run): a pass that met an entry made meanwhile is made again, a few times.
	bool whole = false;
	for (int pass = 0; pass < kPasses && !whole; pass++) {
		whole = lseek(fd, 0, SEEK_SET) == 0 && remove_entries(fd, 16, "lock");
		if (whole && unlinkat(fd, "lock", 0) != 0 && errno != ENOENT)
			whole = false;
		if (whole && rmdir(path) != 0 && errno != ENOENT)
			whole = false;
	}
	close(fd);
	return whole;
}
