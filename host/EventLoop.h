// EventLoop: what input-host's main thread waits for: the signals (a signalfd), wakes from
// other threads (an eventfd) and changes of the click speed file (inotify on its directory).
//
// Threads: Init, WatchFile and Wait belong to the main thread; Wake may be called from any
// thread and never blocks. SIGINT, SIGTERM and SIGHUP must be blocked in every thread
// before any thread exists, so that they reach the signalfd only.
#pragma once

#include <signal.h>

#include <string>

class EventLoop {
public:
	EventLoop() = default;
	~EventLoop();
	EventLoop(const EventLoop&) = delete;
	EventLoop& operator=(const EventLoop&) = delete;

	// The signals to read (blocked already). False with errno set when it cannot be set up.
	bool Init(const sigset_t* signals);
	// Follows changes of the file (its directory is watched, so that it may be replaced).
	bool WatchFile(const std::string& path);

	// Wakes Wait. Any thread.
	void Wake();

	struct Events {
		bool stop = false;       // SIGINT or SIGTERM
		bool clickSpeed = false; // SIGHUP or the click speed file changed
		bool woken = false;
	};
	// Waits until something happens.
	Events Wait();

private:
	int fSignals = -1;
	int fWake = -1;
	int fInotify = -1;
	int fWatch = -1;
	std::string fWatchedName;
};
