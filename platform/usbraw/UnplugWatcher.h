// Unplug detection for virtual devices: a virtual device is unplugged when its file's last
// link is gone (st_nlink 0).
//
// NodeLink: the link state of one open virtual device file, shared by its node and the
// watcher. An "unplugged" flag that every request tests (an atomic load, no system call); it
// is set by whoever sees the link count at 0 (Check: one fstat), and then the threads that
// wait on the node are woken (platform::wake_thread) and the node's wake hook is called (it
// ends a wait that is not a wait_until, such as a read of a pipe). The list of waiting
// threads is also how a node wakes its own waiters (WakeAll). A link without a descriptor
// (-1) is never unplugged.
//
// The watcher: one thread of this layer for all virtual nodes ("usb unplug"). It watches
// every open node's file with inotify (IN_ATTRIB, sent when the link count changes, and
// IN_DELETE_SELF; unless set_unplug_events of VirtualDeviceNode.h turned that off), checks the
// link count when an event comes, and every 10 ms checks the nodes whose file could not be
// watched. Owner and end of the thread: a process-wide watcher
// that is never destroyed starts it when the first link is watched; it ends by itself once
// no link is left (it then detaches itself: nobody joins it; a later watch starts a new one). Idle, it blocks
// in poll and wakes only for events.
//
// Locks: the watcher's mutex guards its tables and is never held while a link is checked.
// A link's waitLock guards its waiters and hook; MarkUnplugged takes it (lock order: watcher,
// then link; a waiting thread holds neither while it sleeps). The hook is called with
// waitLock held and must not block or take locks.
#pragma once

#include <OS.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::usbraw {

class NodeLink {
public:
	explicit NodeLink(int fd) : fFd(fd) {}
	~NodeLink();
	NodeLink(const NodeLink&) = delete;
	NodeLink& operator=(const NodeLink&) = delete;

	int Fd() const { return fFd; }
	bool Unplugged() const { return fUnplugged.load(std::memory_order_acquire); }
	// One fstat: marks the link unplugged when the last link is gone. Any thread; never blocks.
	bool Check();
	void MarkUnplugged();

	// Whether the watcher has an inotify watch on the file (set before the node is used).
	bool Watched() const { return fWatched; }
	void SetWatched() { fWatched = true; }

	// The calling thread waits on the node until the deadline, a kill (B_INTERRUPTED) or a
	// wake (B_WOULD_BLOCK: an unplug, or WakeAll); it looks at the node again afterwards.
	// Called with no lock held.
	status_t Wait(bigtime_t deadline);
	// Wakes every thread in Wait.
	void WakeAll();
	// Called (with waitLock held) when the link is found unplugged; null: none.
	void SetWakeHook(std::function<void()> hook);

private:
	const int fFd;
	std::atomic<bool> fUnplugged{false};
	bool fWatched = false;

	std::mutex fWaitLock;
	std::vector<thread_id> fWaiters;
	std::atomic<size_t> fWaiting{0}; // fWaiters.size(): WakeAll with nobody waiting takes no lock
	std::function<void()> fHook;
};

// Starts watching a link's file (and the watcher thread when it is not running); then checks
// the link count once, so an unplug before the watch began is seen too. Blocks only on the
// watcher's lock (and the thread start).
void watch_link(const std::shared_ptr<NodeLink>& link);
// Stops watching it; the thread ends once nothing is watched. Never blocks beyond the lock.
void unwatch_link(const std::shared_ptr<NodeLink>& link);

} // namespace platform::usbraw
