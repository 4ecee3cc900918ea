// ExitCleanup: what input-host must undo however it ends: the scratch directory (which holds
// links to the user's recordings), a file half written and a descriptor whose flags it
// changed. Kept in plain memory, so that the last act of an abnormal end can run it: the
// signal watcher when an orderly stop would take too long, and the handler of a fatal signal
// (both use only async-signal-safe calls). The orderly end runs it too, once the owners are
// gone.
//
// Threads: Set* and Clear* from the main thread (before and after the parts they describe);
// RunNow and EndNow from any thread, a signal handler included. Nothing here blocks or
// allocates once set up.
#pragma once

#include <atomic>
#include <cstddef>

class ExitCleanup {
public:
	// The scratch directory to remove (an absolute path), or none.
	static void SetScratch(const char* path);
	static void ClearScratch();
	// A file being written beside its final name (the session's picture before its rename),
	// to remove should the program end before it is renamed; or none.
	static void SetTemporaryFile(const char* path);
	static void ClearTemporaryFile();
	// Flags to put back on a descriptor (F_SETFL), or none.
	static void SetFlagsToRestore(int fd, int flags);
	static void ClearFlagsToRestore();
	// The status an abnormal end after a stop request exits with.
	static void SetStatus(int status);
	static int Status();

	// Undoes what is set, now. Safe in a signal handler; may run more than once.
	static void RunNow();
	// RunNow, then _exit with the status.
	[[noreturn]] static void EndNow();
	// Whether EndNow or EndBySignal has begun: the process ends from another thread at any
	// moment, and what RunNow removed (a half-written file) is no failure of its own.
	static bool Ending();
	// RunNow, then ends by the signal's default action (the parent sees the signal).
	[[noreturn]] static void EndBySignal(int signal);

	// Removes a directory tree without allocating (openat, getdents64, unlinkat); false
	// when something of it stays. Safe in a signal handler; follows no symbolic link.
	static bool RemoveTree(const char* path);
};
