// EventLoop: what input-host's main thread waits for: a stop (the signal watcher's stop
// descriptor), a SIGHUP (counted by the watcher, which wakes the loop), wakes from other
// threads (an eventfd) and changes of the click speed file (inotify on its directory).
//
// Threads: Init, WatchFile and Wait belong to the main thread; Wake may be called from any
// thread, the signal watcher's included, and never blocks.
#pragma once

#include <SupportDefs.h>

#include <string>

class SignalWatcher;

class EventLoop {
public:
	EventLoop() = default;
	~EventLoop();
	EventLoop(const EventLoop&) = delete;
	EventLoop& operator=(const EventLoop&) = delete;

	// False with errno set when it cannot be set up.
	bool Init(SignalWatcher& signals);
	// Follows changes of the file (its directory is watched, so that it may be replaced).
	bool WatchFile(const std::string& path);

	// Wakes Wait. Any thread.
	void Wake();

	struct Events {
		bool stop = false;       // SIGINT or SIGTERM
		bool clickSpeed = false; // SIGHUP or the click speed file changed
		bool woken = false;
	};
	// Waits until something happens. A hang-up that came before the first Wait (while the
	// program was still setting up) is given by it.
	// Until something happens, or at most timeoutMilliseconds (-1: no limit).
	Events Wait(int timeoutMilliseconds = -1);

private:
	SignalWatcher* fSignals = nullptr;
	uint64 fHangUpsSeen = 0;
	int fWake = -1;
	int fInotify = -1;
	int fWatch = -1;
	std::string fWatchedName;
};
