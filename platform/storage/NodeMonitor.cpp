// The node monitor over inotify.
//
// One inotify instance and one thread ("node monitor") for the whole process. The thread is
// spawned by the first watch_node that starts a watch and runs until the process exits: a
// static owner (MonitorOwner) wakes it through an eventfd at exit and ends it with
// kill_thread, which also wakes a Post that waits for room in a full port, and joins it.
// The watch table itself is never destroyed, so that a late call finds it intact.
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
//  - Each hint records how many reads had been looked at (fReads) when it was taken. A hint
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

#include <dirent.h>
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "AppDefs.h"
#include "DeviceNodeReady.h"
#include "Message.h"
#include "MessagePort.h"
#include "NodeMonitorInternal.h"
#include "OS.h"
#include "PathMap.h"
#include "RefusedNodes.h"
#include "ReplayClock.h"
#include "StorageInternal.h"

namespace {

typedef std::shared_ptr<platform::MessagePort> PortRef;

const uint32 kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW;
// Enough for thousands of events per read.
const size_t kBufferSize = 256 * 1024;
const ino_t kUnknownNode = ino_t(-1);
// How long a departure waits for the arrival half of its rename.
const int kMoveGraceMilliseconds = 10;

// A node that another thread saw an entry have: see above.
struct Hint {
	ino_t node;
	// fReads when it was taken.
	uint64 reads;
};

struct Watch {
	dev_t device;
	ino_t node;
	// Both empty once the directory has moved to where the monitor cannot follow it.
	std::string bePath;
	std::string hostPath;
	std::map<std::string, ino_t> names;
	// Nodes that others saw by name and the monitor may not have, oldest first: each
	// belongs to a creation or arrival of the name still to be handled.
	std::map<std::string, std::deque<Hint>> hints;
	std::vector<PortRef> targets;
};

struct Event {
	int wd;
	uint32 mask;
	uint32 cookie;
	std::string name;
	bool statTried = false;
	bool statOK = false;
	struct stat st;
	bool consumed = false;
	// The number of the read that brought it (fReads once the read is looked at).
	uint64 read = 0;
};

struct Notice {
	std::unique_ptr<BMessage> message;
	std::vector<PortRef> targets;
	// A character device node to wait for before the notice goes out, or empty.
	std::string readyPath;
};

std::string child_path(const std::string& directory, const std::string& name)
{
	return directory == "/" ? "/" + name : directory + "/" + name;
}

bool at_or_below(const std::string& path, const std::string& prefix)
{
	return path.compare(0, prefix.size(), prefix) == 0 &&
	       (path.size() == prefix.size() || path[prefix.size()] == '/');
}

void add_targets(std::vector<PortRef>& to, const std::vector<PortRef>& from)
{
	for (const PortRef& port : from) {
		if (std::find(to.begin(), to.end(), port) == to.end())
			to.push_back(port);
	}
}

// The entries of a directory by name, each with its own node number (lstat, or the
// directory entry's number when that fails). Takes fd, a descriptor of the directory open
// for reading, and closes it.
std::map<std::string, ino_t> scan_directory(int fd, std::vector<std::string>* characterDevices)
{
	std::map<std::string, ino_t> names;
	DIR* dir = fdopendir(fd);
	if (dir == nullptr) {
		close(fd);
		return names;
	}
	while (struct dirent* found = readdir(dir)) {
		const char* name = found->d_name;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;
		struct stat st;
		if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
			names[name] = st.st_ino;
			if (characterDevices != nullptr && S_ISCHR(st.st_mode))
				characterDevices->push_back(name);
		} else if (errno != ENOENT) {
			names[name] = found->d_ino;
		}
	}
	closedir(dir);
	return names;
}

std::unique_ptr<BMessage> make_notice(int32 opcode, const Watch& watch)
{
	std::unique_ptr<BMessage> message(new (std::nothrow) BMessage(B_NODE_MONITOR));
	if (message) {
		message->AddInt32("opcode", opcode);
		message->AddInt32("device", int32(platform::device_key(watch.device)));
	}
	return message;
}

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
	NodeMonitor() = default;

	status_t _EnsureRunning();
	Watch* _WatchFor(const node_ref& ref, int* wd);
	void _Unwatch(int wd);
	// After every change of fWatches, with fLock held.
	void _Counted() { fWatchCount.store(fWatches.size(), std::memory_order_release); }
	// The node for a creation or arrival of event.name in watch: the monitor's lstat or a
	// hint (see above); consumes the hint it uses. kUnknownNode when neither has it.
	ino_t _ArrivalNode(Watch& watch, const Event& event, const std::string& name);

	static int32 monitor_thread(void* monitor);
	void _Run();
	bool _HandleEvents(char* buffer, ssize_t length);
	void _Prestat(std::vector<Event>& events);
	void _StatEvent(Event& event, const Watch& watch);
	void _Translate(std::vector<Event>& events, size_t index, std::vector<Notice>& notices);
	void _Resync(std::vector<Notice>& notices);
	void _MoveWatchPaths(const std::string& oldBe, const std::string& oldHost, const std::string& newBe,
	                     const std::string& newHost);
	bool _Deliver(std::vector<Notice>& notices);
	void _DropTargets(const std::vector<PortRef>& ports);

	std::mutex fLock;
	std::map<int, Watch> fWatches; // by inotify watch descriptor
	int fInotify = -1;
	int fWake = -1;
	thread_id fThread = -1;
	std::atomic<bool> fQuitting{false};
	// fWatches.size(), read without fLock by stat_entry to skip the lock when nothing is
	// watched.
	std::atomic<size_t> fWatchCount{0};
	// Reads looked at so far (under fLock).
	uint64 fReads = 0;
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

Watch* NodeMonitor::_WatchFor(const node_ref& ref, int* wd)
{
	for (auto& [descriptor, watch] : fWatches) {
		if (watch.node == ref.node &&
		    platform::device_key(watch.device) == platform::device_key(ref.device)) {
			*wd = descriptor;
			return &watch;
		}
	}
	return nullptr;
}

void NodeMonitor::_Unwatch(int wd)
{
	inotify_rm_watch(fInotify, wd);
	fWatches.erase(wd);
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
		Watch* watch = nullptr;
		for (auto& [wd, candidate] : fWatches) {
			if (candidate.node == node && candidate.device == device) {
				watch = &candidate;
				break;
			}
		}
		if (watch != nullptr) {
			int error = fstatat(directory, leaf, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
			if (error == 0 && traverse && S_ISLNK(st->st_mode)) {
				// The link's target is not the entry: no hint.
				error = fstatat(directory, leaf, st, 0) == 0 ? 0 : errno;
			} else if (error == 0) {
				// Nothing new when the monitor knows the node, or a hint has it already (the
				// earlier sight is kept).
				auto known = watch->names.find(leaf);
				if (known == watch->names.end() || known->second != st->st_ino) {
					std::deque<Hint>& hints = watch->hints[leaf];
					if (hints.empty() || hints.back().node != st->st_ino)
						hints.push_back(Hint{st->st_ino, fReads});
				}
			}
			return error;
		}
	}
	return fstatat(directory, leaf, st, traverse ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

ino_t NodeMonitor::_ArrivalNode(Watch& watch, const Event& event, const std::string& name)
{
	ino_t node = event.statOK ? event.st.st_ino : kUnknownNode;
	auto found = watch.hints.find(name);
	if (found == watch.hints.end())
		return node;
	std::deque<Hint>& hints = found->second;
	if (hints.front().reads < event.read) {
		// Taken before the monitor looked at this read: the earlier sight of what this
		// creation made.
		node = hints.front().node;
		hints.pop_front();
	} else if (node != kUnknownNode && node == hints.front().node) {
		// Taken after the monitor's lstat, and saw the same. One that saw another node,
		// or whose entry the lstat no longer found, saw a later entry of the name: kept.
		hints.pop_front();
	}
	if (hints.empty())
		watch.hints.erase(found);
	return node;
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
			} else if (auto found = fWatches.find(wd); found != fWatches.end()) {
				if (std::find(found->second.targets.begin(), found->second.targets.end(), port) ==
				    found->second.targets.end())
					found->second.targets.push_back(port);
			} else if (lstat(hostPath.c_str(), &now) != 0 || now.st_ino != st.st_ino ||
			           now.st_dev != st.st_dev) {
				// Replaced between the open and the watch: not the node asked for.
				inotify_rm_watch(fInotify, wd);
				status = B_ENTRY_NOT_FOUND;
			} else {
				// Scanned after the watch started and under the lock: events the thread has
				// read meanwhile are applied to this scan's names, in their order.
				call_scan_hook(hostPath);
				Watch watch;
				watch.device = st.st_dev;
				watch.node = st.st_ino;
				watch.bePath = bePath;
				watch.hostPath = hostPath;
				watch.names = scan_directory(fd, nullptr);
				fd = -1;
				watch.targets.push_back(port);
				fWatches.emplace(wd, std::move(watch));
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
	int wd;
	Watch* watch = _WatchFor(ref, &wd);
	if (watch == nullptr)
		return B_BAD_VALUE;
	auto found = std::find(watch->targets.begin(), watch->targets.end(), port);
	if (found == watch->targets.end())
		return B_BAD_VALUE;
	watch->targets.erase(found);
	if (watch->targets.empty())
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
	for (auto it = fWatches.begin(); it != fWatches.end();) {
		std::vector<PortRef>& targets = it->second.targets;
		for (const PortRef& port : ports)
			targets.erase(std::remove(targets.begin(), targets.end(), port), targets.end());
		if (targets.empty()) {
			inotify_rm_watch(fInotify, it->first);
			it = fWatches.erase(it);
			_Counted();
		} else {
			++it;
		}
	}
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
			fprintf(stderr, "node monitor: poll failed: %s; no further notices\n", strerror(errno));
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
			        strerror(errno));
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
	std::vector<Event> events;
	auto parse = [&events](const char* bytes, ssize_t size) {
		for (ssize_t offset = 0; offset + ssize_t(sizeof(struct inotify_event)) <= size;) {
			const auto* raw = reinterpret_cast<const struct inotify_event*>(bytes + offset);
			Event event;
			event.wd = raw->wd;
			event.mask = raw->mask;
			event.cookie = raw->cookie;
			if (raw->len > 0)
				event.name.assign(raw->name, strnlen(raw->name, raw->len));
			events.push_back(std::move(event));
			offset += ssize_t(sizeof(struct inotify_event) + raw->len);
		}
	};
	parse(buffer, length);
	// A rename queues its two halves one after the other, but a read may come between them:
	// a departure at the very end of a read waits briefly for its arrival.
	for (int tries = 0; tries < 4 && !events.empty() && (events.back().mask & IN_MOVED_FROM); tries++) {
		struct pollfd fd = {fInotify, POLLIN, 0};
		if (poll(&fd, 1, kMoveGraceMilliseconds) <= 0)
			break;
		ssize_t more = read(fInotify, buffer, kBufferSize);
		if (more <= 0)
			break;
		parse(buffer, more);
	}

	// The entries named by creations and arrivals are looked at at once, before any notice
	// is posted (posting may wait long), so that as few as possible are gone already.
	{
		std::lock_guard<std::mutex> guard(fLock);
		fReads++;
		for (Event& event : events)
			event.read = fReads;
		_Prestat(events);
	}

	for (size_t i = 0; i < events.size(); i++) {
		std::vector<Notice> notices;
		{
			std::lock_guard<std::mutex> guard(fLock);
			if (events[i].mask & IN_Q_OVERFLOW) {
				fprintf(stderr, "node monitor: the inotify queue overflowed; events were lost, "
				                "rescanning the watched directories\n");
				_Resync(notices);
			} else {
				_Translate(events, i, notices);
			}
		}
		if (!_Deliver(notices))
			return false;
	}
	return true;
}

void NodeMonitor::_StatEvent(Event& event, const Watch& watch)
{
	if (event.statTried || watch.hostPath.empty())
		return;
	event.statTried = true;
	std::string path = child_path(watch.hostPath, event.name);
	event.statOK = lstat(path.c_str(), &event.st) == 0;
}

void NodeMonitor::_Prestat(std::vector<Event>& events)
{
	for (size_t i = 0; i < events.size(); i++) {
		Event& event = events[i];
		if ((event.mask & (IN_CREATE | IN_MOVED_TO)) == 0)
			continue;
		// Gone again within this read: whatever has the name now is a successor.
		bool goneAgain = false;
		for (size_t j = i + 1; j < events.size() && !goneAgain; j++) {
			goneAgain = (events[j].mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && events[j].wd == event.wd &&
			            events[j].name == event.name;
		}
		if (goneAgain) {
			event.statTried = true;
			event.statOK = false;
			continue;
		}
		auto found = fWatches.find(event.wd);
		if (found != fWatches.end())
			_StatEvent(event, found->second);
	}
}

// Turns events[index] into notices; with fLock held.
void NodeMonitor::_Translate(std::vector<Event>& events, size_t index, std::vector<Notice>& notices)
{
	Event& event = events[index];
	if (event.consumed)
		return;
	if (event.mask & IN_IGNORED) {
		// The directory is gone (or its file system unmounted): so is its watch.
		fWatches.erase(event.wd);
		_Counted();
		return;
	}
	auto found = fWatches.find(event.wd);
	if (found == fWatches.end() || event.name.empty())
		return;
	Watch& watch = found->second;
	bool isDirectory = (event.mask & IN_ISDIR) != 0;

	if (event.mask & IN_ATTRIB) {
		// A device node refused for its permissions that opens now (its mode or ACL changed):
		// offered again, as a removal and a creation, so that its owner opens it anew.
		auto known = watch.names.find(event.name);
		if (isDirectory || known == watch.names.end() || watch.hostPath.empty() ||
		    !platform::take_refused_node(child_path(watch.hostPath, event.name)))
			return;
		Notice removal;
		removal.message = make_notice(B_ENTRY_REMOVED, watch);
		Notice creation;
		creation.message = make_notice(B_ENTRY_CREATED, watch);
		if (!removal.message || !creation.message)
			return;
		removal.message->AddInt64("directory", int64(watch.node));
		removal.message->AddInt64("node", int64(known->second));
		removal.message->AddString("name", event.name.c_str());
		removal.targets = watch.targets;
		creation.message->AddInt64("directory", int64(watch.node));
		creation.message->AddString("name", event.name.c_str());
		creation.targets = watch.targets;
		creation.readyPath = child_path(watch.hostPath, event.name);
		notices.push_back(std::move(removal));
		notices.push_back(std::move(creation));
		return;
	}

	if (event.mask & IN_CREATE) {
		_StatEvent(event, watch);
		ino_t node = kUnknownNode;
		if (auto known = watch.names.find(event.name); known != watch.names.end()) {
			// A name is known at its creation only when the entry was there when the watch
			// started (made between the watch and its scan) or a rescan saw it: a removal in
			// between would have taken the name. Seen again with the same node, nothing is
			// new. Otherwise the scan's node stays (the lstat failing, or finding a successor
			// whose own creation is still to come), and no hint is used up.
			if (event.statOK && known->second == event.st.st_ino)
				return;
			node = known->second;
		} else {
			node = _ArrivalNode(watch, event, event.name);
		}
		Notice notice;
		if (event.statOK) {
			if (S_ISDIR(event.st.st_mode) && !watch.bePath.empty())
				platform::remember_directory(event.st.st_dev, event.st.st_ino,
				                             child_path(watch.bePath, event.name));
			if (S_ISCHR(event.st.st_mode))
				notice.readyPath = child_path(watch.hostPath, event.name);
		}
		if (node != kUnknownNode)
			watch.names[event.name] = node;
		notice.message = make_notice(B_ENTRY_CREATED, watch);
		if (!notice.message)
			return;
		notice.message->AddInt64("directory", int64(watch.node));
		notice.message->AddString("name", event.name.c_str());
		notice.targets = watch.targets;
		notices.push_back(std::move(notice));
		return;
	}

	if (event.mask & IN_DELETE) {
		ino_t node = kUnknownNode;
		if (auto known = watch.names.find(event.name); known != watch.names.end()) {
			node = known->second;
			watch.names.erase(known);
		}
		if (isDirectory && node != kUnknownNode && !watch.bePath.empty())
			platform::forget_directory(watch.device, node, child_path(watch.bePath, event.name));
		Notice notice;
		notice.message = make_notice(B_ENTRY_REMOVED, watch);
		if (!notice.message)
			return;
		notice.message->AddInt64("directory", int64(watch.node));
		notice.message->AddInt64("node", int64(node));
		notice.message->AddString("name", event.name.c_str());
		notice.targets = watch.targets;
		notices.push_back(std::move(notice));
		return;
	}

	if (event.mask & IN_MOVED_FROM) {
		ino_t node = kUnknownNode;
		if (auto known = watch.names.find(event.name); known != watch.names.end()) {
			node = known->second;
			watch.names.erase(known);
		}
		// The arrival, when it is in this read and in a watched directory.
		Watch* to = nullptr;
		Event* arrival = nullptr;
		for (size_t j = index + 1; j < events.size(); j++) {
			if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == event.cookie && !events[j].consumed) {
				events[j].consumed = true;
				if (auto target = fWatches.find(events[j].wd); target != fWatches.end()) {
					to = &target->second;
					arrival = &events[j];
				}
				break;
			}
		}
		std::string newName = arrival != nullptr ? arrival->name : event.name;
		if (to != nullptr) {
			_StatEvent(*arrival, *to);
			ino_t arrived = _ArrivalNode(*to, *arrival, newName);
			if (node == kUnknownNode)
				node = arrived;
			if (node != kUnknownNode)
				to->names[newName] = node;
			else
				to->names.erase(newName);
		}
		if (isDirectory && !watch.bePath.empty()) {
			std::string oldBe = child_path(watch.bePath, event.name);
			std::string oldHost = child_path(watch.hostPath, event.name);
			if (to != nullptr && !to->bePath.empty()) {
				std::string newBe = child_path(to->bePath, newName);
				platform::move_directories(oldBe, newBe);
				_MoveWatchPaths(oldBe, oldHost, newBe, child_path(to->hostPath, newName));
			} else {
				platform::move_directories(oldBe, std::string());
				_MoveWatchPaths(oldBe, oldHost, std::string(), std::string());
			}
		}
		Notice notice;
		notice.message = make_notice(B_ENTRY_MOVED, watch);
		if (!notice.message)
			return;
		notice.message->AddInt64("from directory", int64(watch.node));
		notice.message->AddInt64("to directory", to != nullptr ? int64(to->node) : int64(-1));
		notice.message->AddString("name", newName.c_str());
		notice.message->AddInt64("node", int64(node));
		notice.targets = watch.targets;
		if (to != nullptr)
			add_targets(notice.targets, to->targets);
		notices.push_back(std::move(notice));
		return;
	}

	if (event.mask & IN_MOVED_TO) {
		// Moved in from a directory nobody watches.
		_StatEvent(event, watch);
		ino_t node = _ArrivalNode(watch, event, event.name);
		if (node != kUnknownNode)
			watch.names[event.name] = node;
		else
			watch.names.erase(event.name);
		if (event.statOK && S_ISDIR(event.st.st_mode) && !watch.bePath.empty())
			platform::remember_directory(event.st.st_dev, event.st.st_ino,
			                             child_path(watch.bePath, event.name));
		Notice notice;
		notice.message = make_notice(B_ENTRY_MOVED, watch);
		if (!notice.message)
			return;
		notice.message->AddInt64("from directory", int64(-1));
		notice.message->AddInt64("to directory", int64(watch.node));
		notice.message->AddString("name", event.name.c_str());
		notice.message->AddInt64("node", int64(node));
		notice.targets = watch.targets;
		notices.push_back(std::move(notice));
	}
}

// A watched directory (or one above it) moved: the watches at or below follow it, or lose
// their paths when it moved out of sight.
void NodeMonitor::_MoveWatchPaths(const std::string& oldBe, const std::string& oldHost,
                                  const std::string& newBe, const std::string& newHost)
{
	for (auto& [wd, watch] : fWatches) {
		if (watch.bePath.empty() || !at_or_below(watch.bePath, oldBe) ||
		    !at_or_below(watch.hostPath, oldHost))
			continue;
		if (newBe.empty()) {
			watch.bePath.clear();
			watch.hostPath.clear();
		} else {
			watch.bePath = newBe + watch.bePath.substr(oldBe.size());
			watch.hostPath = newHost + watch.hostPath.substr(oldHost.size());
		}
	}
}

// After an overflow: what changed in each watched directory since the monitor last knew
// becomes removals and creations, so the targets' picture is right again.
void NodeMonitor::_Resync(std::vector<Notice>& notices)
{
	for (auto& [wd, watch] : fWatches) {
		if (watch.hostPath.empty())
			continue;
		int fd = open(watch.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			continue;
		std::vector<std::string> characterDevices;
		std::map<std::string, ino_t> now = scan_directory(fd, &characterDevices);
		for (const auto& [name, node] : watch.names) {
			auto still = now.find(name);
			if (still != now.end() && still->second == node)
				continue;
			Notice notice;
			notice.message = make_notice(B_ENTRY_REMOVED, watch);
			if (!notice.message)
				continue;
			notice.message->AddInt64("directory", int64(watch.node));
			notice.message->AddInt64("node", int64(node));
			notice.message->AddString("name", name.c_str());
			notice.targets = watch.targets;
			notices.push_back(std::move(notice));
		}
		for (const auto& [name, node] : now) {
			auto before = watch.names.find(name);
			if (before != watch.names.end() && before->second == node)
				continue;
			Notice notice;
			notice.message = make_notice(B_ENTRY_CREATED, watch);
			if (!notice.message)
				continue;
			notice.message->AddInt64("directory", int64(watch.node));
			notice.message->AddString("name", name.c_str());
			if (std::find(characterDevices.begin(), characterDevices.end(), name) != characterDevices.end())
				notice.readyPath = child_path(watch.hostPath, name);
			notice.targets = watch.targets;
			notices.push_back(std::move(notice));
		}
		watch.names = std::move(now);
	}
	// Events were lost, and with them the order that hints rely on; the scan saw for itself.
	for (auto& [wd, watch] : fWatches)
		watch.hints.clear();
}

// Posts the notices, with no lock held. A closed port loses its watches. False when the
// thread is asked to end.
bool NodeMonitor::_Deliver(std::vector<Notice>& notices)
{
	std::vector<PortRef> closed;
	bool goOn = true;
	for (Notice& notice : notices) {
		if (!notice.readyPath.empty())
			platform::await_device_node_ready(notice.readyPath);
		for (const PortRef& port : notice.targets) {
			BMessage* copy = new (std::nothrow) BMessage(*notice.message);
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

status_t watch_node(const node_ref* node, uint32 flags, BMessenger target)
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

status_t stop_watching(BMessenger target)
{
	PortRef port = target.Port();
	if (!port)
		return B_BAD_VALUE;
	return NodeMonitor::Default().StopWatching(port);
}
