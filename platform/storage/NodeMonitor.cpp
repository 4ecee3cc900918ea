// The node monitor over inotify.
//
// One inotify instance and one thread ("node monitor") for the whole process. The thread is
// spawned by the first watch_node that starts a watch and runs until the process exits: a
// static owner (MonitorOwner) wakes it through an eventfd at exit and ends it with
// kill_thread, which also wakes a Post that waits for room in a full port, and joins it.
// The watch table itself is never destroyed, so that a late call finds it intact.
//
// This file holds the thread, the watches' ports and the delivery of notices. Turning
// inotify's events into notices is NodeEventTranslator's (events in, notices out, the file
// system reached through a seam); the monitor calls it with fLock held and applies the
// directory registry changes it returns before it lets the lock go. The rules below are the
// translator's.
//
// Locks: fLock guards the watch table (with the names and hints); it is held by watch_node,
// stop_watching, stat_entry (across its stat of the entry) and by the monitor thread while
// it looks at a read's entries or turns one event into notices, never while posting,
// waiting for a device node, calling the test read hook or calling anything else that may
// block: whoever waits for it waits only for file system calls. It is taken before the
// directory registry's lock (StorageInternal.h) and before the path map's. So watch_node never waits
// for the monitor thread's posting, even when that thread waits for room in the port of
// the very looper whose lock the caller holds.
//
// What inotify does not tell, the monitor remembers: for each watched directory the node
// number of every entry by name, filled by a scan when the watch starts and on each
// creation or arrival (lstat), so that a removal names the entry's own node.
//
// An entry may be gone before the monitor could lstat it, yet another thread may have met
// it alive (the roster's walk of a new directory stats what it finds, and keeps that node).
// So the kit stats entries of watched directories through the monitor (stat_entry,
// NodeMonitorInternal.h): that stat is made under fLock, and the node it finds becomes a
// hint for the name, kept beside the names the monitor learnt itself. A hint never makes,
// drops or changes a notice by itself; it only stands in for the monitor's own lstat when
// the monitor turns that name's next creation or arrival into a notice:
//  - Taken under fLock, a hint is ordered against the monitor's handling: if the monitor
//    had already handled the creation of the entry the hint saw, it had lstat'ed that
//    entry alive (the entry was there before and after), so it knows the node and the hint
//    is not kept. So every kept hint belongs to a creation still to be handled, and the
//    first creation or arrival of that name handled afterwards consumes or drops it; none
//    is left to be applied to an unrelated removal, and a removal never needs one (there is
//    no removal "too late" for its hint, and none is held back).
//  - Each hint records how many reads had been looked at when it was taken. A hint
//    taken before the read of a creation was looked at saw the entry earlier than the
//    monitor's own lstat did, so it is the better sight of the entry that creation made
//    (the lstat may already see a successor of the same name), and it wins. A hint taken
//    after the monitor's lstat is later: the lstat wins, and the hint is kept only when it
//    names another node, which then belongs to a later creation of the name.
//  - A creation or arrival followed in the same read by the removal or departure of the
//    same name is not lstat'ed at all: what has that name by then is a successor.
//  - A creation of a name the monitor knows is one the scan at the watch's start (or a
//    rescan) saw already: the scan's node stays, whatever the lstat finds.
// An entry that no one saw alive has no known node: its removal carries "node" -1. So may
// one that was replaced several times before the monitor read any of it, or whose events
// were lost in an overflow (the rescan then drops every hint).

#include "NodeMonitor.h"

#include <AppDefs.h>
#include <DeviceNodeReady.h>
#include <Message.h>
#include <MessagePort.h>
#include <NodeEventTranslator.h>
#include <NodeMonitorInternal.h>
#include <OS.h>
#include <PathMap.h>
#include <ReplayClock.h>
#include <StorageInternal.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace {

typedef std::shared_ptr<platform::MessagePort> PortRef;

// IN_ATTRIB: a device node refused for its permissions is offered again when they change.
const uint32 kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
// Enough for thousands of events per read.
const size_t kBufferSize = size_t{256} * 1024;
// How long a departure waits for the arrival half of its rename.
const int kMoveGraceMilliseconds = 10;

// A translated notice with the ports it goes to.
struct Notice {
	platform::NodeNotice notice;
	std::vector<PortRef> targets;
};

class NodeMonitor {
public:
	static NodeMonitor& Default();

	status_t StartWatching(const node_ref& ref, const PortRef& port);
	status_t StopWatching(const node_ref& ref, const PortRef& port);
	status_t StopWatching(const PortRef& port);
	// At exit, from the owner: ends the thread. Later watches fail.
	void Shutdown();
	// stat_entry: a stat of an entry, made under fLock and given as a hint when its
	// directory is watched.
	int StatEntry(const std::string& hostPath, bool traverse, struct stat* st);
	// The same for the entry leaf of the directory open at directory, whose node is
	// device/node.
	int StatEntryAt(int directory, dev_t device, ino_t node, const char* leaf, bool traverse,
	                struct stat* st);

private:
	NodeMonitor() : fTranslator(platform::host_file_system()) {}

	status_t _EnsureRunning();
	// The watch of the node_ref (compared on the device's key), or -1.
	int _WatchFor(const node_ref& ref);
	void _Unwatch(int wd);
	// After every change of the table, with fLock held.
	void _Counted() { fWatchCount.store(fTranslator.Count(), std::memory_order_release); }

	static int32 monitor_thread(void* monitor);
	void _Run();
	bool _HandleEvents(char* buffer, ssize_t length);
	// Applies what one event's translation changed and resolves its notices' ports; with
	// fLock held.
	void _Apply(const platform::NodeTranslation& translation, std::vector<Notice>& notices);
	bool _Deliver(std::vector<Notice>& notices);
	void _DropTargets(const std::vector<PortRef>& ports);

	std::mutex fLock;
	// What the monitor knows of each watched directory, by inotify watch descriptor, and the
	// ports that watch it (the same descriptors in both).
	platform::NodeEventTranslator fTranslator;
	std::map<int, std::vector<PortRef>> fTargets;
	int fInotify = -1;
	int fWake = -1;
	thread_id fThread = -1;
	std::atomic<bool> fQuitting{false};
	// The number of watches, read without fLock by stat_entry to skip the lock when nothing
	// is watched.
	std::atomic<size_t> fWatchCount{0};
	std::vector<uint64> fBuffer; // the monitor thread's only
};

// The test seams of NodeMonitorInternal.h, behind a lock of their own (a leaf lock). Never
// destroyed, as the monitor thread may still look at them while the process exits.
struct Seams {
	std::mutex lock;
	std::function<void()> read;
	std::function<void(const std::string&)> scan;
};

Seams& seams()
{
	static Seams* sSeams = new Seams;
	return *sSeams;
}

void call_scan_hook(const std::string& hostPath)
{
	std::function<void(const std::string&)> hook;
	{
		std::lock_guard<std::mutex> guard(seams().lock);
		hook = seams().scan;
	}
	if (hook)
		hook(hostPath);
}

void call_read_hook()
{
	std::function<void()> hook;
	{
		std::lock_guard<std::mutex> guard(seams().lock);
		hook = seams().read;
	}
	if (hook)
		hook();
}

// Ends the monitor thread at exit. Made when the thread is first started, so that it is
// destroyed before the statics of the kernel kit that kill_thread uses.
struct MonitorOwner {
	~MonitorOwner() { NodeMonitor::Default().Shutdown(); }
};

NodeMonitor& NodeMonitor::Default()
{
	static NodeMonitor* sMonitor = new NodeMonitor;
	return *sMonitor;
}

status_t NodeMonitor::_EnsureRunning()
{
	if (fQuitting.load())
		return B_NO_INIT;
	if (fThread >= 0)
		return B_OK;
	if (fInotify < 0) {
		fInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		if (fInotify < 0)
			return status_from_errno(errno);
	}
	if (fWake < 0) {
		fWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
		if (fWake < 0)
			return status_from_errno(errno);
	}
	static MonitorOwner sOwner;
	(void)sOwner;
	thread_id thread = spawn_thread(&NodeMonitor::monitor_thread, "node monitor", B_NORMAL_PRIORITY, this);
	if (thread < 0)
		return thread;
	fThread = thread;
	resume_thread(thread);
	return B_OK;
}

void NodeMonitor::Shutdown()
{
	thread_id thread;
	{
		std::lock_guard<std::mutex> guard(fLock);
		fQuitting.store(true);
		thread = fThread;
		fThread = -1;
	}
	if (thread < 0)
		return;
	uint64 one = 1;
	if (write(fWake, &one, sizeof(one)) < 0) {
		// The counter cannot overflow with one write; kill_thread below ends it regardless
		// of the wake.
	}
	kill_thread(thread);
}

int NodeMonitor::_WatchFor(const node_ref& ref)
{
	const std::set<int>* descriptors = fTranslator.DescriptorsOf(ref.node);
	if (descriptors == nullptr)
		return -1;
	for (int descriptor : *descriptors) {
		const platform::WatchedDirectory* watch = fTranslator.Find(descriptor);
		if (watch != nullptr && platform::device_key(watch->device) == platform::device_key(ref.device))
			return descriptor;
	}
	return -1;
}

void NodeMonitor::_Unwatch(int wd)
{
	inotify_rm_watch(fInotify, wd);
	fTranslator.Remove(wd);
	fTargets.erase(wd);
	_Counted();
}

int NodeMonitor::StatEntry(const std::string& hostPath, bool traverse, struct stat* st)
{
	auto plain = [&] {
		int result = traverse ? stat(hostPath.c_str(), st) : lstat(hostPath.c_str(), st);
		return result == 0 ? 0 : errno;
	};
	size_t slash = hostPath.rfind('/');
	if (fWatchCount.load(std::memory_order_acquire) == 0 || slash == std::string::npos ||
	    slash + 1 == hostPath.size())
		return plain();
	std::string parent = slash == 0 ? std::string("/") : hostPath.substr(0, slash);
	std::string leaf = hostPath.substr(slash + 1);
	if (leaf == "." || leaf == "..")
		return plain();

	// The directory by identity, not by path: the path may lead elsewhere than where the
	// monitor last knew that directory to be.
	int directory = open(parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (directory < 0)
		return plain();
	struct stat parentStat;
	if (fstat(directory, &parentStat) != 0) {
		close(directory);
		return plain();
	}
	int error = StatEntryAt(directory, parentStat.st_dev, parentStat.st_ino, leaf.c_str(), traverse, st);
	close(directory);
	return error;
}

int NodeMonitor::StatEntryAt(int directory, dev_t device, ino_t node, const char* leaf, bool traverse,
                             struct stat* st)
{
	if (fWatchCount.load(std::memory_order_acquire) != 0) {
		std::lock_guard<std::mutex> guard(fLock);
		int wd;
		platform::WatchedDirectory* watch = fTranslator.FindByNode(device, node, &wd);
		if (watch != nullptr) {
			int error = fstatat(directory, leaf, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
			if (error == 0 && traverse && S_ISLNK(st->st_mode)) {
				// The link's target is not the entry: no hint.
				error = fstatat(directory, leaf, st, 0) == 0 ? 0 : errno;
			} else if (error == 0) {
				fTranslator.Hint(*watch, leaf, st->st_ino);
			}
			return error;
		}
	}
	return fstatat(directory, leaf, st, traverse ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

status_t NodeMonitor::StartWatching(const node_ref& ref, const PortRef& port)
{
	std::string bePath;
	if (!platform::find_directory(ref.device, ref.node, &bePath))
		return B_ENTRY_NOT_FOUND;
	std::string hostPath = platform::to_host_path(bePath.c_str());

	int fd = open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		int error = errno;
		return error == ENOENT || error == ENOTDIR || error == ELOOP ? B_ENTRY_NOT_FOUND
		                                                             : status_from_errno(error);
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || st.st_ino != ref.node ||
	    platform::device_key(st.st_dev) != platform::device_key(ref.device)) {
		// The path now leads elsewhere: that node is no longer where it was met.
		close(fd);
		return B_ENTRY_NOT_FOUND;
	}

	status_t status = B_OK;
	{
		std::lock_guard<std::mutex> guard(fLock);
		status = _EnsureRunning();
		if (status == B_OK) {
			int wd = inotify_add_watch(fInotify, hostPath.c_str(), kWatchMask);
			struct stat now;
			if (wd < 0) {
				status = status_from_errno(errno);
			} else if (fTranslator.Find(wd) != nullptr) {
				std::vector<PortRef>& targets = fTargets[wd];
				if (std::find(targets.begin(), targets.end(), port) == targets.end())
					targets.push_back(port);
			} else if (lstat(hostPath.c_str(), &now) != 0 || now.st_ino != st.st_ino ||
			           now.st_dev != st.st_dev) {
				// Replaced between the open and the watch: not the node asked for.
				inotify_rm_watch(fInotify, wd);
				status = B_ENTRY_NOT_FOUND;
			} else {
				// Scanned after the watch started and under the lock: events the thread has
				// read meanwhile are applied to this scan's names, in their order.
				call_scan_hook(hostPath);
				platform::WatchedDirectory watch;
				watch.device = st.st_dev;
				watch.node = st.st_ino;
				watch.bePath = bePath;
				watch.hostPath = hostPath;
				watch.names = platform::scan_directory(fd, nullptr);
				fd = -1;
				fTranslator.Add(wd, std::move(watch));
				fTargets[wd] = {port};
				_Counted();
			}
		}
	}
	if (fd >= 0)
		close(fd);
	return status;
}

status_t NodeMonitor::StopWatching(const node_ref& ref, const PortRef& port)
{
	std::lock_guard<std::mutex> guard(fLock);
	int wd = _WatchFor(ref);
	if (wd < 0)
		return B_BAD_VALUE;
	std::vector<PortRef>& targets = fTargets[wd];
	auto found = std::find(targets.begin(), targets.end(), port);
	if (found == targets.end())
		return B_BAD_VALUE;
	targets.erase(found);
	if (targets.empty())
		_Unwatch(wd);
	return B_OK;
}

status_t NodeMonitor::StopWatching(const PortRef& port)
{
	_DropTargets({port});
	return B_OK;
}

void NodeMonitor::_DropTargets(const std::vector<PortRef>& ports)
{
	std::lock_guard<std::mutex> guard(fLock);
	std::vector<int> unwatched;
	for (auto& [wd, targets] : fTargets) {
		for (const PortRef& port : ports)
			targets.erase(std::remove(targets.begin(), targets.end(), port), targets.end());
		if (targets.empty())
			unwatched.push_back(wd);
	}
	for (int wd : unwatched)
		_Unwatch(wd);
}

int32 NodeMonitor::monitor_thread(void* monitor)
{
	static_cast<NodeMonitor*>(monitor)->_Run();
	return 0;
}

void NodeMonitor::_Run()
{
	fBuffer.resize(kBufferSize / sizeof(uint64));
	char* buffer = reinterpret_cast<char*>(fBuffer.data());
	while (!fQuitting.load() && !platform::kill_requested()) {
		struct pollfd fds[2] = {{fInotify, POLLIN, 0}, {fWake, POLLIN, 0}};
		int ready = poll(fds, 2, -1);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			fprintf(stderr, "node monitor: poll failed: %s; no further notices\n",
			        std::generic_category().message(errno).c_str());
			return;
		}
		if (fQuitting.load() || platform::kill_requested())
			return;
		if ((fds[0].revents & POLLIN) == 0)
			continue;
		ssize_t length = read(fInotify, buffer, kBufferSize);
		if (length < 0) {
			if (errno == EAGAIN || errno == EINTR)
				continue;
			fprintf(stderr, "node monitor: reading inotify failed: %s; no further notices\n",
			        std::generic_category().message(errno).c_str());
			return;
		}
		call_read_hook();
		if (!_HandleEvents(buffer, length))
			return;
	}
}

// Every event of one read, in order. False when the thread is asked to end.
bool NodeMonitor::_HandleEvents(char* buffer, ssize_t length)
{
	std::vector<platform::InotifyEvent> events;
	platform::NodeEventTranslator::Parse(buffer, size_t(length), &events);
	// A rename queues its two halves one after the other, but a read may come between them:
	// a departure at the very end of a read waits briefly for its arrival.
	for (int tries = 0; tries < 4 && !events.empty() && (events.back().mask & IN_MOVED_FROM); tries++) {
		struct pollfd fd = {fInotify, POLLIN, 0};
		if (poll(&fd, 1, kMoveGraceMilliseconds) <= 0)
			break;
		ssize_t more = read(fInotify, buffer, kBufferSize);
		if (more <= 0)
			break;
		platform::NodeEventTranslator::Parse(buffer, size_t(more), &events);
	}

	// The entries named by creations and arrivals are looked at at once, before any notice
	// is posted (posting may wait long), so that as few as possible are gone already.
	{
		std::lock_guard<std::mutex> guard(fLock);
		fTranslator.BeginRead(events);
	}

	for (size_t i = 0; i < events.size(); i++) {
		std::vector<Notice> notices;
		{
			std::lock_guard<std::mutex> guard(fLock);
			if (events[i].mask & IN_Q_OVERFLOW)
				fprintf(stderr, "node monitor: the inotify queue overflowed; events were lost, "
				                "rescanning the watched directories\n");
			platform::NodeTranslation translation;
			fTranslator.Translate(events, i, &translation);
			if (events[i].mask & IN_IGNORED) {
				fTargets.erase(events[i].wd);
				_Counted();
			}
			_Apply(translation, notices);
		}
		if (!_Deliver(notices))
			return false;
	}
	return true;
}

void NodeMonitor::_Apply(const platform::NodeTranslation& translation, std::vector<Notice>& notices)
{
	for (const platform::DirectoryChange& change : translation.directories) {
		switch (change.kind) {
		case platform::DirectoryChange::kRemember:
			platform::remember_directory(change.device, change.node, change.path);
			break;
		case platform::DirectoryChange::kForget:
			platform::forget_directory(change.device, change.node, change.path);
			break;
		case platform::DirectoryChange::kMove:
			platform::move_directories(change.path, change.newPath);
			break;
		}
	}
	for (const platform::NodeNotice& notice : translation.notices) {
		Notice resolved;
		resolved.notice = notice;
		for (int wd : notice.watches) {
			auto found = fTargets.find(wd);
			if (found == fTargets.end())
				continue;
			for (const PortRef& port : found->second) {
				if (std::find(resolved.targets.begin(), resolved.targets.end(), port) ==
				    resolved.targets.end())
					resolved.targets.push_back(port);
			}
		}
		notices.push_back(std::move(resolved));
	}
}

// Posts the notices, with no lock held. A closed port loses its watches. False when the
// thread is asked to end.
bool NodeMonitor::_Deliver(std::vector<Notice>& notices)
{
	std::vector<PortRef> closed;
	bool goOn = true;
	for (Notice& notice : notices) {
		std::unique_ptr<BMessage> message = notice.notice.ToMessage();
		if (!message) {
			fprintf(stderr, "node monitor: out of memory, a notice is lost\n");
			continue;
		}
		if (!notice.notice.readyPath.empty())
			platform::await_device_node_ready(notice.notice.readyPath);
		for (const PortRef& port : notice.targets) {
			BMessage* copy = new (std::nothrow) BMessage(*message);
			if (copy == nullptr) {
				fprintf(stderr, "node monitor: out of memory, a notice is lost\n");
				continue;
			}
			status_t status = port->Post(copy);
			if (status == B_BAD_PORT_ID && std::find(closed.begin(), closed.end(), port) == closed.end())
				closed.push_back(port);
			if (status == B_INTERRUPTED || fQuitting.load()) {
				goOn = false;
				break;
			}
		}
		if (!goOn)
			break;
	}
	if (!closed.empty())
		_DropTargets(closed);
	return goOn;
}

} // namespace

status_t watch_node(const node_ref* node, uint32 flags,
                    BMessenger target) // NOLINT(performance-unnecessary-value-param): the kit's signature
{
	if (node == nullptr)
		return B_BAD_VALUE;
	PortRef port = target.Port();
	if (!port)
		return B_BAD_VALUE;
	if (flags == B_STOP_WATCHING)
		return NodeMonitor::Default().StopWatching(*node, port);
	if ((flags & B_WATCH_DIRECTORY) == 0)
		return B_BAD_VALUE;
	if (port->IsClosed())
		return B_BAD_VALUE;
	return NodeMonitor::Default().StartWatching(*node, port);
}

namespace platform {

int stat_entry(const std::string& bePath, bool traverse, struct stat* st)
{
	return NodeMonitor::Default().StatEntry(to_host_path(bePath.c_str()), traverse, st);
}

int stat_entry_at(int directoryFD, dev_t device, ino_t node, const char* leaf, bool traverse, struct stat* st)
{
	return NodeMonitor::Default().StatEntryAt(directoryFD, device, node, leaf, traverse, st);
}

void set_node_monitor_read_hook(std::function<void()> hook)
{
	std::lock_guard<std::mutex> guard(seams().lock);
	seams().read = std::move(hook);
}

void set_node_monitor_scan_hook(std::function<void(const std::string& hostPath)> hook)
{
	std::lock_guard<std::mutex> guard(seams().lock);
	seams().scan = std::move(hook);
}

} // namespace platform

status_t stop_watching(BMessenger target) // NOLINT(performance-unnecessary-value-param): the kit's signature
{
	PortRef port = target.Port();
	if (!port)
		return B_BAD_VALUE;
	return NodeMonitor::Default().StopWatching(port);
}
