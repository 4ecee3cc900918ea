// The raw USB driver's entry points: a table of open nodes behind small integer handles,
// the trace, the observer, the tap and the node factory.
//
// Locks: one mutex guards the handle table, one the factory; neither is held while a node
// is opened, asked or destroyed, nor while the observer is called. A node stays alive while
// a request on it is in flight, also when another thread closes its handle meanwhile.
#include "UsbRawDriver.h"

#include <OS.h>
#include <PathMap.h>
#include <ReplayClock.h>
#include <TextEscape.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "RefusedNodes.h"
#include "UsbRawInternal.h"
#include "UsbfsNode.h"
#include "VirtualDeviceNode.h"

namespace platform::usbraw {

namespace {

// Set by mark_open_failure_dealt_with during one open on this thread; trivially destructible.
thread_local bool tOpenFailureDealtWith = false;

struct OpenNode {
	std::string bePath;
	const std::string* interned = nullptr; // bePath, kept for the life of the process
	std::unique_ptr<Node> node;
	std::mutex identityLock; // guards identity
	NodeIdentity identity;
};

// The handle of the calling thread's last interrupt or bulk transfer (a plain value: a
// thread_local with a destructor would have the C library ask for memory at a thread's first
// use, and abort when there is none).
thread_local int tCurrentHandle = -1;

std::atomic<bool> sTrace{false};
std::atomic<Observer*> sObserver{nullptr};
std::atomic<bool> sReportOpenFailures{true};
std::atomic<Tap*> sTap{nullptr};

// The node of the calling thread's last transfer: its handle (handles are never reused while
// the process runs) and its path. Plain values: a thread-local object with a destructor would
// be registered with the C library on the thread's first use, which allocates and, short of
// memory, aborts the process.
thread_local int tTransferHandle = 0;
thread_local const std::string* tTransferNode = nullptr;

// Every path a node was opened at, kept for the life of the process (there are few), so that
// a thread may name its node by a plain pointer.
const std::string* intern_path(const std::string& path)
{
	static std::mutex lock;
	static std::unordered_set<std::string>* const paths = new std::unordered_set<std::string>;
	std::lock_guard<std::mutex> hold(lock);
	return &*paths->insert(path).first;
}

std::mutex sFactoryLock;
NodeFactory sFactory;
OpenFailureReporter sReporter; // guarded by sFactoryLock

std::mutex sTableLock;
// By handle. Every request looks its handle up here, so a hash table: with thousands of nodes
// open, an ordered map's walk down its tree costs each request a cache miss per level.
std::unordered_map<int, std::shared_ptr<OpenNode>> sTable;
int sNextHandle = 1;

// The line and its newline go out as one string under the stream's lock, so lines from several
// threads do not mix.
void write_line(const std::string& line)
{
	std::string whole = line + "\n";
	flockfile(stderr);
	fputs(whole.c_str(), stderr);
	fflush(stderr);
	funlockfile(stderr);
}

// A trace line: the calling thread's time, then the line.
void write_trace(const std::string& line)
{
	bigtime_t now = platform::replay_clock_enabled() && !platform::thread_clock_set() ? 0 : system_time();
	char stamp[32];
	std::snprintf(stamp, sizeof(stamp), "[%5lld.%06lld] ", static_cast<long long>(now / 1000000),
	              static_cast<long long>(now % 1000000));
	std::string whole = stamp + line + "\n";
	flockfile(stderr);
	fputs(whole.c_str(), stderr);
	fflush(stderr);
	funlockfile(stderr);
}

void append_hex(std::string* out, const void* data, size_t length)
{
	static const char kDigits[] = "0123456789abcdef";
	const uint8* bytes = static_cast<const uint8*>(data);
	// Three characters per byte is one more than needed, as the first byte has no space before it:
	// 12 01 takes five.
	out->reserve(out->size() + length * 3);
	for (size_t i = 0; i < length; i++) {
		if (i > 0)
			out->push_back(' ');
		out->push_back(kDigits[bytes[i] >> 4]);
		out->push_back(kDigits[bytes[i] & 0xf]);
	}
}

// digits is a minimum width padded with zeros: "type", 1 and 2 give " type=0x01". The leading
// space lets callers simply append fields.
std::string hex_field(const char* name, uint32 value, int digits)
{
	char buffer[40];
	std::snprintf(buffer, sizeof(buffer), " %s=0x%0*x", name, digits, unsigned(value));
	return buffer;
}

std::string number_field(const char* name, uint32 value)
{
	return std::string(" ") + name + "=" + std::to_string(value);
}

std::string data_field(const void* data, size_t length)
{
	if (data == nullptr || length == 0)
		return std::string();
	std::string out = " data=";
	append_hex(&out, data, length);
	return out;
}

// The result part of a trace line. inLength is the length field as the kit filled it in.
std::string describe_result(uint32 command, const usb_raw_request& request, int result, uint32 inLength)
{
	if (result < 0) {
		const char* name = strerrorname_np(-result);
		return "failed: " + std::generic_category().message(-result) + " (" +
		       (name != nullptr ? name : std::to_string(-result)) + ")";
	}
	if (command == USB_RAW_COMMAND_GET_VERSION) {
		char buffer[32];
		std::snprintf(buffer, sizeof(buffer), "version=0x%04x", unsigned(request.version.version));
		return buffer;
	}
	std::string out = "status=" + std::to_string(request.device.status);
	if (request.device.status != 0)
		return out + " (" + status_name(request.device.status) + ")";
	auto descriptor = [&](const void* pointer, size_t size) {
		if (pointer != nullptr) {
			out += " descriptor=";
			append_hex(&out, pointer, size);
		}
	};
	switch (command) {
	case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
		descriptor(request.device.descriptor, sizeof(usb_device_descriptor));
		break;
	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR:
		descriptor(request.config.descriptor, sizeof(usb_configuration_descriptor));
		break;
	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR:
		descriptor(request.interface.descriptor, sizeof(usb_interface_descriptor));
		break;
	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR:
		descriptor(request.endpoint.descriptor, sizeof(usb_endpoint_descriptor));
		break;
	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
		out += number_field("length", request.string.length);
		out += data_field(request.string.descriptor, std::min(request.string.length, inLength));
		break;
	case USB_RAW_COMMAND_GET_DESCRIPTOR:
		out += number_field("length", request.descriptor.length);
		out += data_field(request.descriptor.data, std::min(request.descriptor.length, inLength));
		break;
	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		out += number_field("length", request.control.length);
		if ((request.control.request_type & 0x80) != 0)
			out += data_field(request.control.data, std::min<uint32>(request.control.length, inLength));
		break;
	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
	case USB_RAW_COMMAND_BULK_TRANSFER:
		out += number_field("length", request.transfer.length);
		out += data_field(request.transfer.data, std::min(request.transfer.length, inLength));
		break;
	default:
		break;
	}
	return out;
}

// Must be called before the node runs, since the node may overwrite the length. The zero for other
// commands does no harm: describe_result uses the value only for the commands listed here.
uint32 in_length(uint32 command, const usb_raw_request& request)
{
	switch (command) {
	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
		return request.string.length;
	case USB_RAW_COMMAND_GET_DESCRIPTOR:
		return request.descriptor.length;
	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		return request.control.length;
	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
	case USB_RAW_COMMAND_BULK_TRANSFER:
		return request.transfer.length;
	default:
		return 0;
	}
}

std::unique_ptr<Node> open_default(const std::string& bePath, const std::string& hostPath,
                                   std::string* reason, int* error, bool* printed)
{
	*error = ENODEV;
	*printed = false;
	struct stat info;
	if (::stat(hostPath.c_str(), &info) != 0) {
		*error = errno;
		*reason = hostPath + ": " + std::generic_category().message(errno);
		return nullptr;
	}
	if (S_ISREG(info.st_mode)) {
		std::unique_ptr<Node> node = open_virtual_device(bePath, hostPath, reason);
		if (node == nullptr) {
			// The reason names the file and the line, and may quote its bytes: shown escaped. A
			// tap says it in its own words.
			if (sReportOpenFailures.load() && sTap.load() == nullptr)
				write_line(platform::escape_text(*reason));
			*printed = true;
		}
		return node;
	}
	if (S_ISCHR(info.st_mode)) {
		std::unique_ptr<Node> node = open_usbfs_node(bePath, hostPath, reason);
		if (node == nullptr && reason->empty())
			*reason = "the USB device node cannot be used";
		if (node == nullptr && access(hostPath.c_str(), R_OK | W_OK) != 0 &&
		    (errno == EACCES || errno == EPERM)) {
			*error = errno;
			platform::note_refused_node(hostPath);
		}
		if (node == nullptr) {
			OpenFailureReporter reporter;
			{
				std::lock_guard<std::mutex> lock(sFactoryLock);
				reporter = sReporter;
			}
			if (reporter && reporter(bePath, hostPath, *error, *reason)) {
				*printed = true;
				tOpenFailureDealtWith = true;
			}
		}
		return node;
	}
	*reason = hostPath + ": neither a virtual device file nor a USB device node";
	return nullptr;
}

} // namespace

void set_trace(bool enabled)
{
	sTrace.store(enabled);
}

bool trace_enabled()
{
	return sTrace.load();
}

void set_node_factory(NodeFactory factory)
{
	// Affects later opens only. An open that has already copied the previous factory finishes with
	// it.
	std::lock_guard<std::mutex> lock(sFactoryLock);
	sFactory = std::move(factory);
}

void mark_open_failure_dealt_with()
{
	tOpenFailureDealtWith = true;
}

void set_open_failure_reporter(OpenFailureReporter reporter)
{
	std::lock_guard<std::mutex> lock(sFactoryLock);
	sReporter = std::move(reporter);
}

void set_report_open_failures(bool enabled)
{
	sReportOpenFailures.store(enabled);
}

void Observer::NodeRequest(const std::string&, uint32, const usb_raw_request&, int) {}

void set_observer(Observer* observer)
{
	sObserver.store(observer);
}

void set_tap(Tap* tap)
{
	sTap.store(tap);
}

const std::string& current_transfer_node()
{
	static const std::string* const kNone = new std::string;
	return tTransferNode != nullptr ? *tTransferNode : *kNone;
}

int host_request(const std::string& bePath, uint32 command, usb_raw_request* request)
{
	std::shared_ptr<OpenNode> entry;
	{
		std::lock_guard<std::mutex> lock(sTableLock);
		// The lowest handle of the path when it is open more than once.
		int lowest = 0;
		for (const auto& [handle, open] : sTable) {
			if (open->bePath == bePath && (entry == nullptr || handle < lowest)) {
				entry = open;
				lowest = handle;
			}
		}
	}
	if (entry == nullptr)
		return -ENODEV;
	return entry->node->Ioctl(command, request);
}

std::string status_name(status_t status)
{
	switch (status) {
	case USB_RAW_STATUS_SUCCESS:
		return "SUCCESS";
	case USB_RAW_STATUS_FAILED:
		return "FAILED";
	case USB_RAW_STATUS_ABORTED:
		return "ABORTED";
	case USB_RAW_STATUS_STALLED:
		return "STALLED";
	case USB_RAW_STATUS_CRC_ERROR:
		return "CRC_ERROR";
	case USB_RAW_STATUS_TIMEOUT:
		return "TIMEOUT";
	case USB_RAW_STATUS_INVALID_CONFIGURATION:
		return "INVALID_CONFIGURATION";
	case USB_RAW_STATUS_INVALID_INTERFACE:
		return "INVALID_INTERFACE";
	case USB_RAW_STATUS_INVALID_ENDPOINT:
		return "INVALID_ENDPOINT";
	case USB_RAW_STATUS_INVALID_STRING:
		return "INVALID_STRING";
	case USB_RAW_STATUS_OVERFLOW:
		return "OVERFLOW";
	case USB_RAW_STATUS_DISCONNECTED:
		return "DISCONNECTED";
	case USB_RAW_STATUS_NOT_SUPPORTED:
		return "NOT_SUPPORTED";
	default:
		return std::to_string(status);
	}
}

Observer* observer()
{
	return sObserver.load();
}

void report_node_problem(const std::string& line)
{
	write_line(line);
}

void notify_node_exhausted(const std::string& bePath)
{
	// The pointer is loaded once, so the null test and the call see the same observer. The call
	// runs on the caller's thread.
	if (Observer* observer = sObserver.load())
		observer->NodeExhausted(bePath);
}

std::optional<NodeIdentity> thread_node()
{
	std::shared_ptr<OpenNode> entry;
	{
		std::lock_guard<std::mutex> lock(sTableLock);
		auto found = sTable.find(tCurrentHandle);
		if (found == sTable.end())
			return std::nullopt;
		entry = found->second;
	}
	std::lock_guard<std::mutex> lock(entry->identityLock);
	return entry->identity;
}

// Lets a caller reach the default opening even when a factory is installed. The error code is
// dropped, and a virtual device file that fails to open still has its reason written to stderr.
std::unique_ptr<Node> open_default_node(const std::string& bePath, const std::string& hostPath,
                                        std::string* reason)
{
	int error = 0;
	bool printed = false;
	return open_default(bePath, hostPath, reason, &error, &printed);
}

std::string command_name(uint32 command)
{
	switch (command) {
	case USB_RAW_COMMAND_GET_VERSION:
		return "GET_VERSION";
	case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
		return "GET_DEVICE_DESCRIPTOR";
	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR:
		return "GET_CONFIGURATION_DESCRIPTOR";
	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR:
		return "GET_INTERFACE_DESCRIPTOR";
	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR:
		return "GET_ENDPOINT_DESCRIPTOR";
	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
		return "GET_STRING_DESCRIPTOR";
	case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR:
		return "GET_OTHER_DESCRIPTOR";
	case USB_RAW_COMMAND_SET_CONFIGURATION:
		return "SET_CONFIGURATION";
	case USB_RAW_COMMAND_GET_DESCRIPTOR:
		return "GET_DESCRIPTOR";
	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		return "CONTROL_TRANSFER";
	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
		return "INTERRUPT_TRANSFER";
	case USB_RAW_COMMAND_BULK_TRANSFER:
		return "BULK_TRANSFER";
	default: {
		char buffer[16];
		// An unknown command is shown by number, so a trace line always has something to identify
		// it: 0x2a gives "0x002a".
		std::snprintf(buffer, sizeof(buffer), "0x%04x", unsigned(command));
		return buffer;
	}
	}
}

// Must run before the node handles the request, because the record is used for the reply as well
// and its fields may change.
std::string describe_request(uint32 command, const usb_raw_request& request)
{
	std::string out = command_name(command);
	switch (command) {
	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR:
		out += number_field("config_index", request.config.config_index);
		break;
	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR:
		out += number_field("config_index", request.interface.config_index);
		out += number_field("interface_index", request.interface.interface_index);
		break;
	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR:
		out += number_field("config_index", request.endpoint.config_index);
		out += number_field("interface_index", request.endpoint.interface_index);
		out += number_field("endpoint_index", request.endpoint.endpoint_index);
		break;
	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
		out += number_field("string_index", request.string.string_index);
		out += number_field("length", request.string.length);
		break;
	case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR:
		out += number_field("config_index", request.other.config_index);
		out += number_field("interface_index", request.other.interface_index);
		out += number_field("other_index", request.other.other_index);
		out += number_field("length", request.other.length);
		break;
	case USB_RAW_COMMAND_SET_CONFIGURATION:
		out += number_field("config_index", request.config_set.config_index);
		break;
	case USB_RAW_COMMAND_GET_DESCRIPTOR:
		out += hex_field("type", request.descriptor.type, 2);
		out += hex_field("index", request.descriptor.index, 2);
		out += hex_field("language_id", request.descriptor.language_id, 4);
		out += number_field("length", request.descriptor.length);
		break;
	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		out += hex_field("request_type", request.control.request_type, 2);
		out += hex_field("request", request.control.request, 2);
		out += hex_field("value", request.control.value, 4);
		out += hex_field("index", request.control.index, 4);
		out += number_field("length", request.control.length);
		// Only data sent to the device is shown here; for an incoming transfer the buffer holds
		// nothing meaningful yet.
		if ((request.control.request_type & 0x80) == 0)
			out += data_field(request.control.data, request.control.length);
		break;
	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
	case USB_RAW_COMMAND_BULK_TRANSFER:
		out += number_field("interface_index", request.transfer.interface_index);
		out += number_field("endpoint_index", request.transfer.endpoint_index);
		out += number_field("length", request.transfer.length);
		break;
	default:
		break;
	}
	return out;
}

} // namespace platform::usbraw

using namespace platform::usbraw;

namespace {

int raw_open(const char* path);
int raw_ioctl(int handle, uint32 command, void* request, size_t length);
int raw_close(int handle);

// The driver's calls are C calls: no exception leaves them. Out of memory is ENOMEM.
template <typename Call>
int guarded(Call call)
{
	try {
		return call();
	} catch (const std::bad_alloc&) {
		errno = ENOMEM;
	} catch (...) {
		errno = EIO;
	}
	return -1;
}

} // namespace

int usb_raw_open(const char* path, int /*flags*/)
{
	return guarded([&] { return raw_open(path); });
}

int usb_raw_ioctl(int handle, uint32 command, void* request, size_t length)
{
	return guarded([&] { return raw_ioctl(handle, command, request, length); });
}

int usb_raw_close(int handle)
{
	return guarded([&] { return raw_close(handle); });
}

namespace {

int raw_open_node(const std::string& bePath, bool* told);

int raw_open(const char* path)
{
	if (path == nullptr) {
		errno = EINVAL;
		return -1;
	}
	std::string bePath = path;
	// Whatever fails on the way (memory for the node's entry or the handle table, a
	// throwing observer), the observer hears of the failed open once: a replay waits for
	// every node it plugged to be done.
	bool told = false;
	try {
		return raw_open_node(bePath, &told);
	} catch (...) {
		int error = errno == 0 ? ENOMEM : errno;
		try {
			throw;
		} catch (const std::bad_alloc&) {
			error = ENOMEM;
		} catch (...) {
			error = EIO;
		}
		Observer* observer = sObserver.load();
		if (!told && observer != nullptr) {
			try {
				observer->NodeOpenFailed(bePath, std::generic_category().message(error));
			} catch (...) {
			}
		}
		errno = error;
		return -1;
	}
}

int raw_open_node(const std::string& bePath, bool* told)
{
	std::string hostPath = platform::to_host_path(bePath.c_str());
	NodeFactory factory;
	{
		std::lock_guard<std::mutex> lock(sFactoryLock);
		factory = sFactory;
	}
	std::string reason;
	int error = ENODEV;
	bool printed = false;
	tOpenFailureDealtWith = false;
	std::unique_ptr<Node> node;
	try {
		if (factory)
			node = factory(bePath, hostPath, &reason);
		else
			node = open_default(bePath, hostPath, &reason, &error, &printed);
	} catch (const std::bad_alloc&) {
		node.reset();
		reason = std::generic_category().message(ENOMEM);
		error = ENOMEM;
	} catch (const std::system_error& failure) {
		// A thread of this layer (the unplug watcher's) could not be made.
		node.reset();
		error = failure.code().value() != 0 ? failure.code().value() : EIO;
		reason = failure.code() == std::errc::resource_unavailable_try_again
		             ? "no more threads: a limit of this process"
		             : std::generic_category().message(error);
	}
	Observer* observer = sObserver.load();
	Tap* tap = sTap.load();
	if (node == nullptr) {
		if (reason.empty())
			reason = "cannot be opened";
		if (!printed && !factory && sReportOpenFailures.load() && tap == nullptr)
			write_line("usbraw: cannot open " + bePath + ": " + reason);
		if (trace_enabled())
			write_trace("usbraw: open " + bePath + " -> " + reason);
		if (observer != nullptr) {
			*told = true;
			observer->NodeOpenFailed(bePath, reason);
		}
		if (tap != nullptr && !tOpenFailureDealtWith)
			tap->NodeOpenFailed(bePath, reason);
		errno = error;
		return -1;
	}
	auto entry = std::make_shared<OpenNode>();
	entry->bePath = bePath;
	entry->interned = intern_path(bePath);
	entry->node = std::move(node);
	entry->identity.bePath = bePath;
	entry->identity.hostPath = hostPath;
	int handle;
	{
		std::lock_guard<std::mutex> lock(sTableLock);
		while (sTable.count(sNextHandle) != 0 || sNextHandle < 1)
			sNextHandle = sNextHandle < 1 ? 1 : sNextHandle + 1;
		handle = sNextHandle++;
		sTable[handle] = entry;
	}
	if (trace_enabled())
		write_trace("usbraw: open " + bePath + " -> ok");
	if (observer != nullptr) {
		try {
			observer->NodeOpened(bePath);
		} catch (...) {
			// The node is open and in the table: the handle stands.
		}
	}
	if (tap != nullptr)
		tap->NodeOpened(bePath);
	return handle;
}

int raw_ioctl(int handle, uint32 command, void* request, size_t length)
{
	if (length != sizeof(usb_raw_request)) {
		errno = EINVAL;
		return -1;
	}
	if (request == nullptr) {
		errno = EFAULT;
		return -1;
	}
	std::shared_ptr<OpenNode> entry;
	{
		std::lock_guard<std::mutex> lock(sTableLock);
		auto found = sTable.find(handle);
		if (found != sTable.end())
			entry = found->second;
	}
	if (entry == nullptr) {
		errno = EBADF;
		return -1;
	}
	usb_raw_request* record = static_cast<usb_raw_request*>(request);
	bool trace = trace_enabled();
	std::string in;
	uint32 inLength = 0;
	if (trace) {
		in = describe_request(command, *record);
		inLength = in_length(command, *record);
	}
	if (command == USB_RAW_COMMAND_INTERRUPT_TRANSFER || command == USB_RAW_COMMAND_BULK_TRANSFER)
		tCurrentHandle = handle;
	int result = entry->node->Ioctl(command, record);
	if (command == USB_RAW_COMMAND_INTERRUPT_TRANSFER || command == USB_RAW_COMMAND_BULK_TRANSFER) {
		if (tTransferHandle != handle) {
			tTransferHandle = handle;
			tTransferNode = entry->interned;
		}
	}
	if (result == 0 && command == USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR && record->device.status == 0 &&
	    record->device.descriptor != nullptr) {
		const usb_device_descriptor* descriptor = record->device.descriptor;
		std::lock_guard<std::mutex> lock(entry->identityLock);
		entry->identity.known = true;
		entry->identity.vendor = descriptor->vendor_id;
		entry->identity.product = descriptor->product_id;
		entry->identity.version = descriptor->device_version;
	}
	if (trace)
		write_trace("usbraw: " + entry->bePath + " " + in + " -> " +
		            describe_result(command, *record, result, inLength));
	if (Observer* observer = sObserver.load())
		observer->NodeRequest(entry->bePath, command, *record, result);
	if (Tap* tap = sTap.load())
		tap->RequestDone(entry->bePath, command, *record, result);
	if (result < 0) {
		errno = -result;
		return -1;
	}
	return 0;
}

int raw_close(int handle)
{
	std::shared_ptr<OpenNode> entry;
	{
		std::lock_guard<std::mutex> lock(sTableLock);
		auto found = sTable.find(handle);
		if (found != sTable.end()) {
			entry = found->second;
			sTable.erase(found);
		}
	}
	if (entry == nullptr) {
		errno = EBADF;
		return -1;
	}
	std::string bePath = entry->bePath;
	entry.reset(); // the node goes now, or when the last request in flight returns
	if (trace_enabled())
		write_trace("usbraw: close " + bePath);
	if (Observer* observer = sObserver.load())
		observer->NodeClosed(bePath);
	if (Tap* tap = sTap.load())
		tap->NodeClosed(bePath);
	return 0;
}

} // namespace
