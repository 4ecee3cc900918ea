#include "VirtualDeviceNode.h"

#include <InputHost.h>
#include <ReplayClock.h>
#include <fcntl.h>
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
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "UsbRawInternal.h"

namespace platform::usbraw {

namespace {

// A transfer that waits past the last line sleeps in turns of this length (the watcher or a
// kill wakes it earlier); only to keep deadlines far from overflowing the clock arithmetic.
constexpr bigtime_t kLongWait = 3600LL * 1000000;
// How often the watcher checks the nodes whose file has no inotify watch.
constexpr int kCheckPeriodMs = 10;

std::atomic<bool> sUnplugEvents{true};

template <typename T>
void copy_out(T* target, const T& source)
{
	std::memcpy(target, &source, sizeof(T));
}

// The link state of an open virtual device file, shared by its node and the watcher.
struct NodeLink {
	explicit NodeLink(int fd) : fd(fd) {}
	~NodeLink() { ::close(fd); }
	NodeLink(const NodeLink&) = delete;
	NodeLink& operator=(const NodeLink&) = delete;

	// One fstat: sets the flag when the last link is gone. Any thread; never blocks.
	bool Check()
	{
		if (unplugged.load(std::memory_order_acquire))
			return true;
		struct stat info;
		if (::fstat(fd, &info) != 0 || info.st_nlink == 0)
			MarkUnplugged();
		return unplugged.load(std::memory_order_acquire);
	}

	// Sets the flag and wakes every thread waiting on the node. Takes waitLock.
	void MarkUnplugged()
	{
		unplugged.store(true, std::memory_order_release);
		std::lock_guard<std::mutex> lock(waitLock);
		for (thread_id thread : waiters)
			platform::wake_thread(thread);
	}

	const int fd;
	std::atomic<bool> unplugged{false};
	bool watched = false; // has an inotify watch (set before the node is used)

	std::mutex waitLock;
	std::vector<thread_id> waiters; // threads inside a transfer's wait on this node
};

// The one watcher of all open virtual device files (see the header). Never destroyed: nodes
// may still close while the process exits.
class UnplugWatcher {
public:
	static UnplugWatcher& Get()
	{
		static UnplugWatcher* sWatcher = new UnplugWatcher;
		return *sWatcher;
	}

	// Starts watching a node's file, and the thread when it is not running; then checks the
	// link count once, so an unplug before the watch began is seen too. Blocks only on the
	// watcher's lock (and the thread start).
	void Add(const std::shared_ptr<NodeLink>& link)
	{
		{
			std::lock_guard<std::mutex> lock(fLock);
			if (fInotify < 0)
				fInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
			if (fWakeFd < 0)
				fWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
			int watch = -1;
			if (fInotify >= 0 && sUnplugEvents.load()) {
				std::string path = "/proc/self/fd/" + std::to_string(link->fd);
				watch = ::inotify_add_watch(fInotify, path.c_str(), IN_ATTRIB | IN_DELETE_SELF);
			}
			if (watch >= 0) {
				link->watched = true;
				fWatched[watch].push_back(link);
				fWatchOf[link.get()] = watch;
			} else {
				fPolled.push_back(link);
				_Nudge(); // the thread's poll timeout changes
			}
			fCount++;
			if (!fRunning) {
				fRunning = true;
				fThread = std::thread([this] { _Run(); });
			}
		}
		link->Check();
	}

	// Stops watching a node's file; the thread ends once nothing is watched. Never blocks
	// beyond the watcher's lock.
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
	// 10 ms timeout while some node has no watch), checks the nodes an event names, and ends
	// when no node is left.
	void _Run()
	{
		pthread_setname_np(pthread_self(), "usb unplug");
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
			bool all = false;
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
};

class VirtualDeviceNode : public Node {
public:
	VirtualDeviceNode(const std::string& bePath, VirtualDeviceContents contents, int fd)
	    : fBePath(bePath), fContents(std::move(contents))
	{
		if (fd >= 0) {
			fLink = std::make_shared<NodeLink>(fd);
			UnplugWatcher::Get().Add(fLink);
		}
	}

	~VirtualDeviceNode() override
	{
		// The watcher may still hold a reference for a check in flight: the descriptor
		// then closes with that last reference.
		if (fLink != nullptr)
			UnplugWatcher::Get().Remove(fLink);
	}

	int Ioctl(uint32 command, usb_raw_request* request) override;

private:
	bool _Unplugged() const { return fLink != nullptr && fLink->unplugged.load(std::memory_order_acquire); }
	const VirtualConfiguration* _Configuration(uint32 index) const;
	const VirtualInterface* _Interface(uint32 config, uint32 interface) const;
	const VirtualConfiguration* _Current();
	int _Transfer(usb_raw_request* request);
	status_t _Wait(bigtime_t deadline);
	int _Control(usb_raw_request* request);
	uint32 _ModifiersAt(bigtime_t time) const;
	void _Deliver(const VirtualReport& report);

	std::string fBePath;
	const VirtualDeviceContents fContents;
	std::shared_ptr<NodeLink> fLink; // null: never unplugged

	std::mutex fLock;
	int fCurrent = -1; // configuration index made current, -1 before that
	size_t fNext = 0;  // the next E: line
	bool fStarted = false;
	bigtime_t fStart = 0;
	bool fExhaustedReported = false;
};

const VirtualConfiguration* VirtualDeviceNode::_Configuration(uint32 index) const
{
	return index < fContents.configurations.size() ? &fContents.configurations[index] : nullptr;
}

const VirtualInterface* VirtualDeviceNode::_Interface(uint32 config, uint32 interface) const
{
	const VirtualConfiguration* configuration = _Configuration(config);
	if (configuration == nullptr || interface >= configuration->interfaces.size())
		return nullptr;
	return &configuration->interfaces[interface];
}

const VirtualConfiguration* VirtualDeviceNode::_Current()
{
	std::lock_guard<std::mutex> lock(fLock);
	return _Configuration(fCurrent < 0 ? 0 : uint32(fCurrent));
}

uint32 VirtualDeviceNode::_ModifiersAt(bigtime_t time) const
{
	uint32 mask = 0;
	for (const VirtualModifiers& modifiers : fContents.modifiers) {
		if (modifiers.time > time)
			break;
		mask = modifiers.mask;
	}
	return mask;
}

void VirtualDeviceNode::_Deliver(const VirtualReport& report)
{
	platform::set_thread_modifiers(_ModifiersAt(report.time));
	if (platform::replay_clock_enabled())
		platform::set_thread_clock(report.time);
}

int VirtualDeviceNode::_Control(usb_raw_request* request)
{
	auto& control = request->control;
	control.status = USB_RAW_STATUS_SUCCESS;
	if (fContents.failControl.count({control.request_type, control.request}) != 0) {
		control.status = USB_RAW_STATUS_STALLED;
		return 0;
	}
	if ((control.request_type & 0x1f) == 1) {
		// Addressed to an interface: a checking host stack refuses an interface number that the
		// current configuration does not have.
		const VirtualConfiguration* configuration = _Current();
		bool found = false;
		if (configuration != nullptr) {
			for (const VirtualInterface& interface : configuration->interfaces)
				found = found || interface.descriptor.interface_number == (control.index & 0xff);
		}
		if (!found) {
			control.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return 0;
		}
	}
	if (control.length > 0 && control.data == nullptr) {
		control.status = USB_RAW_STATUS_FAILED;
		return 0;
	}
	if ((control.request_type & 0x80) != 0 && control.length > 0)
		std::memset(control.data, 0, control.length);
	return 0;
}

int VirtualDeviceNode::_Transfer(usb_raw_request* request)
{
	auto& transfer = request->transfer;
	const VirtualConfiguration* configuration = _Current();
	const VirtualInterface* interface = nullptr;
	if (configuration != nullptr && transfer.interface_index < configuration->interfaces.size())
		interface = &configuration->interfaces[transfer.interface_index];
	if (interface == nullptr || transfer.endpoint_index >= interface->endpoints.size()) {
		transfer.status = USB_RAW_STATUS_INVALID_ENDPOINT;
		return 0;
	}
	if (transfer.length > 0 && transfer.data == nullptr) {
		transfer.status = USB_RAW_STATUS_FAILED;
		return 0;
	}
	const usb_endpoint_descriptor& endpoint = interface->endpoints[transfer.endpoint_index];
	if ((endpoint.endpoint_address & 0x80) == 0) {
		transfer.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	const bool replay = platform::replay_clock_enabled();
	for (;;) {
		if (platform::kill_requested()) {
			transfer.status = USB_RAW_STATUS_ABORTED;
			return -EINTR;
		}
		if (_Unplugged()) {
			transfer.status = USB_RAW_STATUS_DISCONNECTED;
			return -ENODEV;
		}
		bigtime_t now = platform::monotonic_time();
		bigtime_t deadline = now + kLongWait;
		bool reportExhausted = false;
		bool failNow = false;
		VirtualReport report;
		bool deliver = false;
		{
			std::lock_guard<std::mutex> lock(fLock);
			if (fNext >= fContents.reports.size()) {
				reportExhausted = !fExhaustedReported;
				fExhaustedReported = true;
				failNow = fContents.afterLastFail;
			} else {
				const VirtualReport& next = fContents.reports[fNext];
				if (!fStarted) {
					fStarted = true;
					fStart = now;
				}
				bigtime_t due = fStart + (next.time - fContents.reports.front().time);
				if (replay || now >= due) {
					report = next;
					fNext++;
					deliver = true;
				} else {
					deadline = due;
				}
			}
		}
		if (reportExhausted)
			notify_node_exhausted(fBePath);
		if (failNow) {
			transfer.status = USB_RAW_STATUS_FAILED;
			return 0;
		}
		if (deliver) {
			_Deliver(report);
			if (report.error) {
				transfer.status = USB_RAW_STATUS_FAILED;
				return 0;
			}
			if (report.data.size() > transfer.length) {
				transfer.status = USB_RAW_STATUS_OVERFLOW;
				return 0;
			}
			if (!report.data.empty())
				std::memcpy(transfer.data, report.data.data(), report.data.size());
			transfer.length = uint32(report.data.size());
			transfer.status = USB_RAW_STATUS_SUCCESS;
			return 0;
		}
		if (_Wait(deadline) == B_INTERRUPTED) {
			transfer.status = USB_RAW_STATUS_ABORTED;
			return -EINTR;
		}
	}
}

// Sleeps until the deadline, a kill (B_INTERRUPTED) or a wake-up (the watcher's when the node
// is unplugged, B_WOULD_BLOCK). The caller looks at the flag and the cursor again after it.
// Called with no lock held.
status_t VirtualDeviceNode::_Wait(bigtime_t deadline)
{
	if (fLink == nullptr)
		return platform::wait_until(deadline);
	thread_id self = find_thread(nullptr);
	{
		std::lock_guard<std::mutex> lock(fLink->waitLock);
		fLink->waiters.push_back(self);
	}
	// Registered first, then checked: an unplug the watcher marks from now on wakes this
	// thread (a wake sent before wait_until is kept), and one marked earlier is seen here.
	// A node without an inotify watch looks at its link count itself before it sleeps.
	bool gone = fLink->watched ? fLink->unplugged.load(std::memory_order_acquire) : fLink->Check();
	status_t status = gone ? B_OK : platform::wait_until(deadline);
	{
		std::lock_guard<std::mutex> lock(fLink->waitLock);
		auto found = std::find(fLink->waiters.begin(), fLink->waiters.end(), self);
		if (found != fLink->waiters.end())
			fLink->waiters.erase(found);
	}
	return status;
}

int VirtualDeviceNode::Ioctl(uint32 command, usb_raw_request* request)
{
	if (request == nullptr)
		return -EFAULT;
	if (_Unplugged()) {
		if (command != USB_RAW_COMMAND_GET_VERSION)
			request->device.status = USB_RAW_STATUS_DISCONNECTED;
		return -ENODEV;
	}
	switch (command) {
	case USB_RAW_COMMAND_GET_VERSION:
		request->version.version = fContents.version;
		return 0;

	case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
		if (fContents.failDeviceDescriptor || request->device.descriptor == nullptr) {
			request->device.status = USB_RAW_STATUS_FAILED;
			return -EIO;
		}
		copy_out(request->device.descriptor, fContents.device);
		request->device.status = USB_RAW_STATUS_SUCCESS;
		return 0;

	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR: {
		auto& config = request->config;
		const VirtualConfiguration* configuration = _Configuration(config.config_index);
		if (configuration == nullptr || fContents.failConfig.count(config.config_index) != 0 ||
		    config.descriptor == nullptr) {
			config.status = USB_RAW_STATUS_INVALID_CONFIGURATION;
			return 0;
		}
		copy_out(config.descriptor, configuration->descriptor);
		config.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR: {
		auto& query = request->interface;
		const VirtualInterface* interface = _Interface(query.config_index, query.interface_index);
		if (interface == nullptr ||
		    fContents.failInterface.count({query.config_index, query.interface_index}) != 0 ||
		    query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return 0;
		}
		copy_out(query.descriptor, interface->descriptor);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR: {
		auto& query = request->endpoint;
		const VirtualInterface* interface = _Interface(query.config_index, query.interface_index);
		if (interface == nullptr || query.endpoint_index >= interface->endpoints.size() ||
		    fContents.failEndpoint.count({query.config_index, query.interface_index, query.endpoint_index}) !=
		        0 ||
		    query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_ENDPOINT;
			return 0;
		}
		copy_out(query.descriptor, interface->endpoints[query.endpoint_index]);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR: {
		auto& query = request->string;
		static const std::vector<uint8> kLanguages = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04}; // en-US
		const std::vector<uint8>* descriptor = &kLanguages;
		if (query.string_index != 0) {
			auto found = fContents.strings.find(query.string_index);
			descriptor = found == fContents.strings.end() ? nullptr : &found->second;
		}
		if (descriptor == nullptr || (query.length > 0 && query.descriptor == nullptr)) {
			query.status = USB_RAW_STATUS_INVALID_STRING;
			return 0;
		}
		size_t delivered = std::min<size_t>(descriptor->size(), query.length);
		if (delivered > 0)
			std::memcpy(query.descriptor, descriptor->data(), delivered);
		query.length = uint32(delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR: {
		auto& query = request->other;
		const VirtualInterface* interface = _Interface(query.config_index, query.interface_index);
		if (interface == nullptr || query.other_index >= interface->others.size() ||
		    (query.length > 0 && query.descriptor == nullptr)) {
			query.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return 0;
		}
		const std::vector<uint8>& other = interface->others[query.other_index];
		size_t delivered = std::min<size_t>(other.size(), query.length);
		if (delivered > 0)
			std::memcpy(query.descriptor, other.data(), delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_SET_CONFIGURATION: {
		auto& set = request->config_set;
		// Once per device set-up: the link count itself, not only what was noticed.
		if (fLink != nullptr && fLink->Check()) {
			set.status = USB_RAW_STATUS_DISCONNECTED;
			return -ENODEV;
		}
		if (_Configuration(set.config_index) == nullptr ||
		    fContents.failSetConfiguration.count(set.config_index) != 0) {
			set.status = USB_RAW_STATUS_INVALID_CONFIGURATION;
			return 0;
		}
		{
			std::lock_guard<std::mutex> lock(fLock);
			fCurrent = int(set.config_index);
		}
		set.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_GET_DESCRIPTOR: {
		auto& query = request->descriptor;
		std::vector<uint8> device;
		const std::vector<uint8>* bytes = nullptr;
		if (query.type == USB_DESCRIPTOR_DEVICE && query.index == 0) {
			const uint8* raw = reinterpret_cast<const uint8*>(&fContents.device);
			device.assign(raw, raw + sizeof(fContents.device));
			bytes = &device;
		} else if (query.type == USB_DESCRIPTOR_CONFIGURATION) {
			const VirtualConfiguration* configuration = _Configuration(query.index);
			bytes = configuration != nullptr ? &configuration->block : nullptr;
		} else if (query.type == USB_DESCRIPTOR_STRING) {
			static const std::vector<uint8> kLanguages = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04};
			auto found = fContents.strings.find(query.index);
			bytes = query.index == 0                   ? &kLanguages
			        : found == fContents.strings.end() ? nullptr
			                                           : &found->second;
		}
		if (bytes == nullptr || (query.length > 0 && query.data == nullptr)) {
			query.status = USB_RAW_STATUS_FAILED;
			return 0;
		}
		size_t delivered = std::min<size_t>(bytes->size(), query.length);
		if (delivered > 0)
			std::memcpy(query.data, bytes->data(), delivered);
		query.length = uint32(delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		return _Control(request);

	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
	case USB_RAW_COMMAND_BULK_TRANSFER:
		return _Transfer(request);

	default:
		return -EINVAL;
	}
}

} // namespace

void set_unplug_events(bool enabled)
{
	sUnplugEvents.store(enabled);
}

std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath, VirtualDeviceContents contents,
                                               int fd)
{
	return std::make_unique<VirtualDeviceNode>(bePath, std::move(contents), fd);
}

std::unique_ptr<Node> open_virtual_device(const std::string& bePath, const std::string& hostPath,
                                          std::string* reason)
{
	// The descriptor is kept for unplug detection (st_nlink drops to 0 with the last link) and
	// for the unplug watcher's inotify watch.
	int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*reason = hostPath + ": " + std::strerror(errno);
		return nullptr;
	}
	VirtualDeviceContents contents;
	if (!read_virtual_device(fd, hostPath, &contents, reason)) {
		::close(fd);
		return nullptr;
	}
	return make_virtual_device_node(bePath, std::move(contents), fd);
}

} // namespace platform::usbraw
