#include "UnplugWatcher.h"

#include <ReplayClock.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "VirtualDeviceNode.h"

namespace platform::usbraw {

namespace {

// How often the watcher checks the links whose file has no inotify watch.
constexpr int kCheckPeriodMs = 10;

std::atomic<bool> sUnplugEvents{true};
std::atomic<bool> sFailThreadStart{false};

// The one watcher of all open virtual device files. Never destroyed: nodes may still close
// while the process exits.
class UnplugWatcher {
public:
	static UnplugWatcher& Get()
	{
		static UnplugWatcher* sWatcher = new UnplugWatcher;
		return *sWatcher;
	}

	void Add(const std::shared_ptr<NodeLink>& link)
	{
		{
			std::lock_guard<std::mutex> lock(fLock);
			if (fInotify < 0)
				fInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
			if (fWakeFd < 0)
				fWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
			// The thread first: when it cannot be made (std::system_error), the link is in no
			// table, so its node's open fails whole and the next link starts the thread again.
			if (!fRunning) {
				if (sFailThreadStart.load())
					throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
					                        "the unplug watcher's thread");
				fThread = std::thread([this] { _Run(); });
				fRunning = true;
			}
			int watch = -1;
			if (fInotify >= 0 && sUnplugEvents.load()) {
				std::string path = "/proc/self/fd/" + std::to_string(link->Fd());
				watch = ::inotify_add_watch(fInotify, path.c_str(), IN_ATTRIB | IN_DELETE_SELF);
			}
			if (watch >= 0) {
				link->SetWatched();
				fWatched[watch].push_back(link);
				fWatchOf[link.get()] = watch;
			} else {
				fPolled.push_back(link);
				_Nudge(); // the thread's poll timeout changes
			}
			fCount++;
		}
		link->Check();
	}

	void Remove(const std::shared_ptr<NodeLink>& link)
	{
		std::lock_guard<std::mutex> lock(fLock);
		auto found = fWatchOf.find(link.get());
		if (found != fWatchOf.end()) {
			int watch = found->second;
			fWatchOf.erase(found);
			std::vector<std::shared_ptr<NodeLink>>& links = fWatched[watch];
			std::erase(links, link);
			if (links.empty()) {
				fWatched.erase(watch);
				::inotify_rm_watch(fInotify, watch); // fails harmlessly when the file is gone
			}
		} else {
			std::erase(fPolled, link);
		}
		fCount--;
		if (fCount == 0)
			_Nudge();
	}

private:
	UnplugWatcher() = default;

	// Called with fLock held.
	void _Nudge()
	{
		if (fWakeFd >= 0) {
			uint64_t one = 1;
			[[maybe_unused]] ssize_t written = ::write(fWakeFd, &one, sizeof(one));
		}
	}

	// The thread: blocks in poll on the inotify descriptor and the wake descriptor (with a
	// 10 ms timeout while some link has no watch), checks the links an event names, and ends
	// when no link is left.
	void _Run()
	{
		pthread_setname_np(pthread_self(), "usb unplug");
		// Out of memory on the way (no exception may leave a std::thread): the events read
		// may be lost, so every link is looked at once memory allows.
		for (;;) {
			try {
				_Watch();
				return;
			} catch (const std::bad_alloc&) {
				fCheckAll.store(true);
				::poll(nullptr, 0, kCheckPeriodMs);
			}
		}
	}

	void _Watch()
	{
		std::vector<std::shared_ptr<NodeLink>> toCheck;
		alignas(inotify_event) char events[4096];
		for (;;) {
			int timeout = -1;
			int inotifyFd, wakeFd;
			{
				std::lock_guard<std::mutex> lock(fLock);
				if (fCount == 0) {
					// Nobody joins an idle watcher: it lets its resources go when it returns.
					fRunning = false;
					fThread.detach();
					return;
				}
				if (!fPolled.empty())
					timeout = kCheckPeriodMs;
				inotifyFd = fInotify;
				wakeFd = fWakeFd;
			}
			pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
			int ready = ::poll(fds, 2, timeout);
			if (ready < 0 && errno != EINTR) {
				// Cannot happen with valid descriptors; do not spin if it does.
				::poll(nullptr, 0, kCheckPeriodMs);
			}
			if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
				uint64_t count;
				[[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof(count));
			}
			bool all = fCheckAll.exchange(false);
			std::vector<int> watches;
			if (inotifyFd >= 0 && (fds[0].revents & POLLIN) != 0) {
				for (;;) {
					ssize_t got = ::read(inotifyFd, events, sizeof(events));
					if (got <= 0)
						break;
					for (ssize_t offset = 0; offset < got;) {
						const inotify_event* event = reinterpret_cast<const inotify_event*>(events + offset);
						if ((event->mask & IN_Q_OVERFLOW) != 0)
							all = true;
						else
							watches.push_back(event->wd);
						offset += ssize_t(sizeof(inotify_event) + event->len);
					}
				}
			}
			{
				std::lock_guard<std::mutex> lock(fLock);
				toCheck = fPolled;
				if (all) {
					for (const auto& [watch, links] : fWatched)
						toCheck.insert(toCheck.end(), links.begin(), links.end());
				} else {
					for (int watch : watches) {
						auto found = fWatched.find(watch);
						if (found != fWatched.end())
							toCheck.insert(toCheck.end(), found->second.begin(), found->second.end());
					}
				}
			}
			// Outside the lock: opens and closes go on meanwhile; the references keep each
			// link's descriptor open until its check is done.
			for (const std::shared_ptr<NodeLink>& link : toCheck)
				link->Check();
			toCheck.clear();
		}
	}

	std::mutex fLock; // guards everything below
	int fInotify = -1;
	int fWakeFd = -1;
	std::unordered_map<int, std::vector<std::shared_ptr<NodeLink>>> fWatched; // by watch
	std::unordered_map<const NodeLink*, int> fWatchOf;
	std::vector<std::shared_ptr<NodeLink>> fPolled; // no watch: checked every 10 ms
	size_t fCount = 0;
	bool fRunning = false;
	std::thread fThread;
	std::atomic<bool> fCheckAll{false};
};

} // namespace

NodeLink::~NodeLink()
{
	if (fFd >= 0)
		::close(fFd);
}

bool NodeLink::Check()
{
	if (fFd < 0)
		return false;
	if (Unplugged())
		return true;
	struct stat info;
	if (::fstat(fFd, &info) != 0 || info.st_nlink == 0)
		MarkUnplugged();
	return Unplugged();
}

void NodeLink::MarkUnplugged()
{
	fUnplugged.store(true, std::memory_order_release);
	std::lock_guard<std::mutex> lock(fWaitLock);
	for (thread_id thread : fWaiters)
		platform::wake_thread(thread);
	if (fHook)
		fHook();
}

status_t NodeLink::Wait(bigtime_t deadline)
{
	thread_id self = find_thread(nullptr);
	{
		std::lock_guard<std::mutex> lock(fWaitLock);
		fWaiters.push_back(self);
		fWaiting.store(fWaiters.size());
	}
	// Registered first, then checked: an unplug the watcher marks from now on wakes this
	// thread (a wake sent before wait_until is kept), and one marked earlier is seen here.
	// A link without an inotify watch looks at its link count itself before it sleeps.
	bool gone = fWatched ? Unplugged() : Check();
	status_t status = gone ? B_OK : platform::wait_until(deadline);
	{
		std::lock_guard<std::mutex> lock(fWaitLock);
		auto found = std::find(fWaiters.begin(), fWaiters.end(), self);
		if (found != fWaiters.end())
			fWaiters.erase(found);
		fWaiting.store(fWaiters.size());
	}
	return status;
}

void NodeLink::WakeAll()
{
	// A thread that registers after this load is one that registered after the wake: as with
	// the lock, it waits for the next wake or its deadline.
	if (fWaiting.load() == 0)
		return;
	std::lock_guard<std::mutex> lock(fWaitLock);
	for (thread_id thread : fWaiters)
		platform::wake_thread(thread);
}

void NodeLink::SetWakeHook(std::function<void()> hook)
{
	std::lock_guard<std::mutex> lock(fWaitLock);
	fHook = std::move(hook);
}

void watch_link(const std::shared_ptr<NodeLink>& link)
{
	UnplugWatcher::Get().Add(link);
}

void unwatch_link(const std::shared_ptr<NodeLink>& link)
{
	UnplugWatcher::Get().Remove(link);
}

void set_unplug_events(bool enabled)
{
	sUnplugEvents.store(enabled);
}

void fail_unplug_thread_start(bool fail)
{
	sFailThreadStart.store(fail);
}

} // namespace platform::usbraw
