// ReplayProgress: for a replay that runs longer than a second with standard error on a
// terminal, one line there that says how far it is (reports delivered of all the files',
// files done), redrawn in place five times a second and wiped when the replay ends.
//
//   input-host: replaying, 41% of 400000 reports, 1 of 4 files done
//
// Threads: one thread of its own, started by Start on the main thread and ended (joined) by
// Stop or the destructor; it sleeps on a condition variable between drawings and reads the
// two counters it is given, which must be safe to call from it.
#pragma once

#include <SupportDefs.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ReplayProgress {
public:
	struct Counts {
		uint64 reports = 0; // delivered so far
		size_t filesDone = 0;
	};

	// total: the reports of all the files (0 when not known), files: how many.
	ReplayProgress(uint64 total, size_t files, std::function<Counts()> counts);
	~ReplayProgress();
	ReplayProgress(const ReplayProgress&) = delete;
	ReplayProgress& operator=(const ReplayProgress&) = delete;

	// Starts the thread when standard error is a terminal.
	void Start();
	void Stop();

	// The line for these counts (without the wiping escape).
	static std::string Line(uint64 total, size_t files, const Counts& counts);
	// The E: lines of a virtual device file (0 when it cannot be read as a regular file).
	static uint64 CountReports(const std::string& path);

private:
	void _Run();

	const uint64 fTotal;
	const size_t fFiles;
	std::function<Counts()> fCounts;
	std::mutex fLock;
	std::condition_variable fWake;
	bool fStopping = false;
	std::thread fThread;
};
