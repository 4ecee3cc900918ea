// ScratchDirectory: a private directory of input-host's under $TMPDIR (or /tmp), named
// input-host.XXXXXX, that is removed however the program ends but for SIGKILL: by the
// destructor, by ExitCleanup on an abnormal end, and, after SIGKILL or a crash that left it,
// by the next run.
//
// A lock tells a live owner from a dead one: the directory holds a file "lock" that its
// owner keeps locked (flock) for as long as it lives; the file gets that name only once it
// is locked. When a directory is made, every other input-host.* directory of the same user
// whose lock can be taken is left over from a dead run and is removed; one without a lock
// (being made right now) is left alone.
//
// Threads: the main thread's.
#pragma once

#include <string>

class ScratchDirectory {
public:
	ScratchDirectory();
	~ScratchDirectory();
	ScratchDirectory(const ScratchDirectory&) = delete;
	ScratchDirectory& operator=(const ScratchDirectory&) = delete;

	// Empty when the directory was made, else why not.
	const std::string& Error() const { return fError; }
	const std::string& Path() const { return fPath; }

	// The directory under which scratch directories are made ($TMPDIR or /tmp).
	static std::string Parent();
	// Removes the scratch directories left by dead runs under parent; the number removed.
	static int RemoveStale(const std::string& parent);

private:
	std::string fPath;
	std::string fError;
	int fLock = -1;
};
