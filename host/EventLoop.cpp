/*
 * Waits with one poll on the stop descriptor, an eventfd and, after WatchFile, an inotify
 * descriptor. Init comes first, since Wait reads fSignals and Wake writes to the eventfd. Hang-ups
 * are told by comparing the watcher's count with fHangUpsSeen, so one that came between two Waits
 * is still reported.
 */
#include "EventLoop.h"

#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "SignalWatcher.h"

namespace fs = std::filesystem;

EventLoop::~EventLoop()
{
	for (int fd : {fWake, fInotify}) {
		if (fd >= 0)
			::close(fd);
	}
}

bool EventLoop::Init(SignalWatcher& signals)
{
	fSignals = &signals;
	fWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fWake < 0)
		return false;
	signals.OnHangUp([this] { Wake(); });
	return true;
}

bool EventLoop::WatchFile(const std::string& path)
{
	fs::path file(path);
	fWatchedName = file.filename().string();
	// For conf/speed the directory is conf and the name speed; a bare name watches the current
	// directory.
	std::string directory = file.parent_path().empty() ? "." : file.parent_path().string();
	fInotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
	if (fInotify < 0)
		return false;
	fWatch = inotify_add_watch(fInotify, directory.c_str(),
	                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
	                               IN_ATTRIB | IN_MODIFY);
	return fWatch >= 0;
}

void EventLoop::Wake()
{
	uint64_t one = 1;
	ssize_t ignored = ::write(fWake, &one, sizeof(one));
	(void)ignored;
}

EventLoop::Events EventLoop::Wait(int timeoutMilliseconds)
{
	Events events;
	uint64 hangUps = fSignals->HangUps();
	if (hangUps == fHangUpsSeen && !fSignals->StopRequested()) {
		pollfd fds[3] = {{fSignals->StopFD(), POLLIN, 0}, {fWake, POLLIN, 0}, {fInotify, POLLIN, 0}};
		int count = fInotify >= 0 ? 3 : 2;
		if (::poll(fds, nfds_t(count), timeoutMilliseconds) < 0 && errno != EINTR)
			return events;
		if (fds[1].revents & POLLIN) {
			uint64_t value;
			// One read sets the counter back to zero, so three wakes before it give a single
			// woken.
			ssize_t ignored = ::read(fWake, &value, sizeof(value));
			(void)ignored;
			events.woken = true;
		}
		if (count == 3 && (fds[2].revents & POLLIN)) {
			alignas(inotify_event) char buffer[4096];
			ssize_t length;
			while ((length = ::read(fInotify, buffer, sizeof(buffer))) > 0) {
				for (char* at = buffer; at < buffer + length;) {
					inotify_event* event = reinterpret_cast<inotify_event*>(at);
					// The watch covers the whole directory, so events for other names are dropped
					// here.
					if (event->len > 0 && fWatchedName == event->name)
						events.clickSpeed = true;
					at += sizeof(inotify_event) + event->len;
				}
			}
		}
		// Counted again, since a hang-up may have come during the poll.
		hangUps = fSignals->HangUps();
	}
	if (hangUps != fHangUpsSeen) {
		fHangUpsSeen = hangUps;
		events.clickSpeed = true;
	}
	events.stop = fSignals->StopRequested();
	return events;
}
