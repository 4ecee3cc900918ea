#include "DeviceTracker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "Diagnostics.h"

namespace {

// The node whose configuration the calling thread set last and that no thread was spawned
// for since: the add-on sets a tablet up and starts its polling thread on one thread.
// A fixed buffer: a thread_local with a destructor would have the C library ask for memory on
// the thread's first use, and abort when there is none. Node paths are short; a longer one is
// not followed.
struct ConfiguredNode {
	char path[96];
	bool Is(const std::string& bePath) const { return bePath == path; }
	bool Empty() const { return path[0] == '\0'; }
	void Clear() { path[0] = '\0'; }
	void Set(const std::string& bePath)
	{
		if (bePath.size() >= sizeof(path)) {
			Clear();
			return;
		}
		memcpy(path, bePath.c_str(), bePath.size() + 1);
	}
	// The path, and the buffer cleared.
	std::string Take()
	{
		std::string taken(path);
		Clear();
		return taken;
	}
};
thread_local ConfiguredNode tConfigured = {};
// Whether the calling thread has made a transfer: a polling thread that has streamed.
thread_local bool tTransferred = false;
// The calling thread's transfers that failed since its last good one.
thread_local int tFailedInARow = 0;

} // namespace

DeviceTracker::DeviceTracker(std::function<void()> wake) : fWake(std::move(wake)) {}

DeviceTracker::~DeviceTracker()
{
	Uninstall();
}

void DeviceTracker::Install()
{
	platform::usbraw::set_observer(this);
	platform::set_thread_observer(this);
	fInstalled = true;
}

void DeviceTracker::Uninstall()
{
	if (!fInstalled)
		return;
	platform::usbraw::set_observer(nullptr);
	platform::set_thread_observer(nullptr);
	fInstalled = false;
}

size_t DeviceTracker::ReportFailures()
{
	std::vector<Failure> failures = TakeFailures();
	for (const Failure& failure : failures)
		Diagnostics::Pieces({"input-host: ", failure.text, "\n"});
	size_t unreported;
	{
		std::lock_guard<std::mutex> lock(fLock);
		unreported = fUnreported;
		fUnreported = 0;
	}
	if (unreported > 0) {
		char count[24];
		snprintf(count, sizeof(count), "%zu", unreported);
		Diagnostics::Pieces({"input-host: ", count, unreported == 1 ? " more tablet is" : " more tablets are",
		                     " not served: out of memory\n"});
	}
	return failures.size() + unreported;
}

void DeviceTracker::Expect(const std::string& bePath, const std::string& label, const std::string& hostPath)
{
	std::lock_guard<std::mutex> lock(fLock);
	Node& node = fNodes[bePath];
	node.label = label;
	node.hostPath = hostPath;
	node.expected = true;
	node.done = false;
	node.seen = false;
	node.failingSaid = false;
	node.plugged = std::chrono::steady_clock::now();
}

size_t DeviceTracker::FailUnseen(std::chrono::steady_clock::duration quiet)
{
	std::vector<std::string> lost;
	auto now = std::chrono::steady_clock::now();
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (now - fLastOpen < quiet)
			return 0;
		for (const auto& [path, node] : fNodes) {
			if (node.expected && !node.done && !node.seen && now - node.plugged >= quiet)
				lost.push_back(path);
		}
	}
	for (const std::string& path : lost) {
		_Fail(path, [&](Failure* failure) {
			std::lock_guard<std::mutex> lock(fLock);
			Node* node = _Find(path);
			if (node == nullptr)
				return false;
			*failure = {node->label, Problem::kCannotOpen,
			            Diagnostics::Escaped(node->label) +
			                ": the tablet is not served: the USB roster never took it (out of memory?)"};
			return true;
		});
	}
	return lost.size();
}

void DeviceTracker::Plugged(const std::string& bePath)
{
	std::lock_guard<std::mutex> lock(fLock);
	auto found = fNodes.find(bePath);
	if (found != fNodes.end())
		found->second.plugged = std::chrono::steady_clock::now();
}

void DeviceTracker::Forget(const std::string& bePath)
{
	std::lock_guard<std::mutex> lock(fLock);
	fNodes.erase(bePath);
}

void DeviceTracker::SetStopping()
{
	std::lock_guard<std::mutex> lock(fLock);
	fStopping = true;
}

void DeviceTracker::FollowAll(bool follow)
{
	std::lock_guard<std::mutex> lock(fLock);
	fFollowAll = follow;
}

bool DeviceTracker::Done(const std::string& bePath) const
{
	std::lock_guard<std::mutex> lock(fLock);
	auto node = fNodes.find(bePath);
	return node != fNodes.end() && node->second.done;
}

bool DeviceTracker::AllDone() const
{
	std::lock_guard<std::mutex> lock(fLock);
	for (const auto& [path, node] : fNodes) {
		if (node.expected && !node.done)
			return false;
	}
	return true;
}

std::vector<DeviceTracker::Failure> DeviceTracker::TakeFailures()
{
	std::lock_guard<std::mutex> lock(fLock);
	return std::move(fFailures);
}

DeviceTracker::Node* DeviceTracker::_Find(const std::string& bePath)
{
	auto found = fNodes.find(bePath);
	if (found != fNodes.end())
		return &found->second;
	if (!fFollowAll)
		return nullptr;
	Node& node = fNodes[bePath];
	node.label = bePath;
	return &node;
}

DeviceTracker::Failure DeviceTracker::DescribeOpenFailure(const std::string& label,
                                                          const std::string& hostPath,
                                                          const std::string& reason)
{
	// "HOSTPATH:LINE: what" and "HOSTPATH: what" name the plugged copy: name the file given.
	std::string text = reason;
	if (!hostPath.empty() && text.compare(0, hostPath.size(), hostPath) == 0 &&
	    (text.size() == hostPath.size() || text[hostPath.size()] == ':'))
		text = text.substr(hostPath.size());
	else if (text.compare(0, label.size(), label) == 0)
		text = text.substr(label.size());
	else
		text = ": " + text;
	// What the system said, when that is all the reason is.
	for (int error : {EMFILE, ENFILE, ENOMEM}) {
		std::string said = ": " + std::generic_category().message(error);
		if (text == said)
			return {label, Problem::kCannotOpen,
			        Diagnostics::Escaped(label) + ": cannot be opened: " + Diagnostics::ErrorText(error)};
	}
	return {label, Problem::kUnusable, Diagnostics::Escaped(label + text) + " (not a usable recording)"};
}

void DeviceTracker::NodeOpened(const std::string& bePath)
{
	std::lock_guard<std::mutex> lock(fLock);
	fLastOpen = std::chrono::steady_clock::now();
	auto seen = fNodes.find(bePath);
	if (seen != fNodes.end())
		seen->second.seen = true;
	// A node followed in a live run may be a new device where an old one was.
	auto found = fNodes.find(bePath);
	if (found != fNodes.end() && !found->second.expected) {
		found->second.done = false;
		found->second.failingSaid = false;
	}
}

void DeviceTracker::NodeOpenFailed(const std::string& bePath, const std::string& reason)
{
	bool followed = false;
	_Fail(bePath, [&](Failure* failure) {
		std::lock_guard<std::mutex> lock(fLock);
		fLastOpen = std::chrono::steady_clock::now();
		Node* node = _Find(bePath);
		if (node == nullptr)
			return false;
		node->seen = true;
		followed = true;
		if (node->expected)
			*failure = DescribeOpenFailure(node->label, node->hostPath, reason);
		return node->expected;
	});
	if (followed && !Done(bePath))
		_Finish(bePath, nullptr);
}

void DeviceTracker::NodeClosed(const std::string& bePath)
{
	if (tConfigured.Is(bePath))
		tConfigured.Clear();
	_Finish(bePath, nullptr);
}

void DeviceTracker::NodeExhausted(const std::string& bePath)
{
	_Finish(bePath, nullptr);
}

void DeviceTracker::NodeRequest(const std::string& bePath, uint32 command, const usb_raw_request& request,
                                int result)
{
	if (command == USB_RAW_COMMAND_INTERRUPT_TRANSFER || command == USB_RAW_COMMAND_BULK_TRANSFER) {
		tTransferred = true;
		_CountTransfer(bePath, result, request.transfer.status);
	} else if (command == USB_RAW_COMMAND_SET_CONFIGURATION && result == 0 &&
	           request.config_set.status == USB_RAW_STATUS_SUCCESS)
		tConfigured.Set(bePath);
}

void DeviceTracker::_CountTransfer(const std::string& bePath, int result, status_t status)
{
	// A transfer that fails on a device still plugged (a bus error, a stall, a timeout) is no
	// unplug: the add-on asks again. Once they persist, it is said once for the node. An
	// unplug or a stop (disconnected, aborted) is neither a failure nor a success.
	if (status == USB_RAW_STATUS_DISCONNECTED || status == USB_RAW_STATUS_ABORTED)
		return;
	if (result == 0 && status == USB_RAW_STATUS_SUCCESS) {
		tFailedInARow = 0;
		return;
	}
	if (++tFailedInARow != kPersistentFailures)
		return;
	std::string label;
	{
		std::lock_guard<std::mutex> lock(fLock);
		Node* node = nullptr;
		try {
			node = _Find(bePath);
		} catch (const std::bad_alloc&) {
		}
		if (node == nullptr || node->failingSaid)
			return;
		node->failingSaid = true;
		try {
			label = Diagnostics::Escaped(node->label);
		} catch (const std::bad_alloc&) {
			label = "a tablet";
		}
	}
	char count[16];
	snprintf(count, sizeof(count), "%d", kPersistentFailures);
	Diagnostics::Pieces({"input-host: ", label, ": its transfers keep failing (", count,
	                     " in a row); it is still asked for reports\n"});
}

void DeviceTracker::ThreadSpawned(thread_id thread, const char*)
{
	if (tConfigured.Empty())
		return;
	try {
		std::string bePath = tConfigured.Take();
		std::lock_guard<std::mutex> lock(fLock);
		if (_Find(bePath) != nullptr)
			fPollers[thread] = bePath;
	} catch (const std::bad_alloc&) {
		// Not followed as its poller: the node is done when it has used its reports.
	}
}

void DeviceTracker::ThreadSpawnFailed(const char*, status_t status)
{
	if (tConfigured.Empty())
		return;
	std::string bePath = tConfigured.Take();
	_Fail(bePath, [&](Failure* failure) {
		std::lock_guard<std::mutex> lock(fLock);
		Node* node = _Find(bePath);
		if (node == nullptr)
			return false;
		*failure = {node->label, Problem::kNoThread,
		            Diagnostics::Escaped(node->label) +
		                ": the tablet is not served: no thread could be made to read it (" +
		                (status == B_NO_MORE_THREADS ? std::string("no more threads: a limit of this process")
		                                             : Diagnostics::ErrorText(ENOMEM)) +
		                ")"};
		return true;
	});
}

void DeviceTracker::ThreadEnded(thread_id thread, const char*, bool killed)
{
	std::string bePath;
	_Fail(bePath, [&](Failure* failure) {
		std::lock_guard<std::mutex> lock(fLock);
		auto found = fPollers.find(thread);
		if (found == fPollers.end())
			return false;
		bePath = std::move(found->second);
		fPollers.erase(found);
		Node* node = _Find(bePath);
		if (killed || fStopping || node == nullptr)
			return false;
		// One that streamed and ended unasked (out of memory, a throwing add-on: the kernel
		// kit said which) streams no more: a replay does not wait for the rest of it.
		*failure = {node->label, Problem::kCannotStream,
		            Diagnostics::Escaped(node->label) +
		                (tTransferred
		                     ? std::string(": the tablet stopped streaming: its polling thread ended")
		                     : std::string(": the tablet cannot stream: its polling thread found no "
		                                   "report endpoint to read and ended"))};
		return true;
	});
}

bool DeviceTracker::_Finish(const std::string& bePath, const Failure* failure, bool unreported)
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		Node* node = nullptr;
		try {
			node = _Find(bePath);
		} catch (const std::bad_alloc&) {
			// Only a node of a follow-all run is made here, and that one nobody waits for.
		}
		if (node == nullptr)
			return false;
		// A followed node that comes again is a new device: what happened before is past.
		if (node->done && failure == nullptr && !unreported)
			return false;
		// Done first: a replay waits for it, whether or not its failure can be kept.
		node->done = true;
		try {
			if (failure != nullptr)
				fFailures.push_back(*failure);
		} catch (const std::bad_alloc&) {
			unreported = true;
		}
		if (unreported)
			fUnreported++;
	}
	fWake();
	return true;
}

// The failure built by describe; when there is no memory for its words, the node is done all
// the same and the failure is counted, to be said without them.
template <typename Describe>
void DeviceTracker::_Fail(const std::string& bePath, Describe describe)
{
	Failure failure;
	bool unreported = false;
	bool have = false;
	try {
		have = describe(&failure);
	} catch (const std::bad_alloc&) {
		unreported = true;
	}
	if (!have && !unreported)
		return;
	_Finish(bePath, have ? &failure : nullptr, unreported);
}
