// The host's and the tests' side of the raw USB driver: the trace switch, an observer of
// what the virtual devices do, a tap on every request, and a seam for scripted fake nodes.
#pragma once

#include <SupportDefs.h>
#include <usb_raw.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The driver's entry points, as the add-on's USB kit reaches them through open, ioctl and close
// (usb_raw_host.h tells how). The host and the tests call them directly.
// usb_raw_open: path is the add-on's path (/dev/bus/usb/...), mapped onto the host through the
// path map; flags as open(2) (O_RDWR). Returns a handle (>= 0) or -1 with errno set. A regular
// file is a virtual device; a character device node is a Linux usbfs node.
// usb_raw_ioctl: 0 when the driver took the request (the answer is then in the record), -1 with
// errno set otherwise. length must be sizeof(usb_raw_request). Transfers block until data comes,
// the device goes away, or the calling thread is killed (kill_thread).
// usb_raw_close: 0, or -1 with errno EBADF for a handle that is not open.
// All three may be called from any thread; the same declarations are in usb_raw_host.h.
int usb_raw_open(const char* path, int flags);
int usb_raw_ioctl(int handle, uint32 command, void* request, size_t length);
int usb_raw_close(int handle);

namespace platform::usbraw {

// One line per request on standard error (see docs/host.md, "USB trace lines"): off by default.
// Exactly:
//   [<time>] usbraw: open <node> -> ok      [<time>] usbraw: open <node> -> <reason it failed>
//   [<time>] usbraw: close <node>
//   [<time>] usbraw: <node> <COMMAND>[ <in fields>] -> <result>
// <time> is the calling thread's system_time() in seconds with six decimals, right-aligned in
// 12 characters (under the replay clock a thread's replay time, and 0.000000 on a thread whose
// clock no report has set yet). <in fields> are describe_request's (below). <result> is, when
// the call was taken:
//   GET_VERSION: version=0x%04x
//   others: status=N (the status word, decimal; a non-zero one followed by its name in
//     parentheses, "status=3 (STALLED)", see status_name), and only when it is 0 the fields
//     written back:
//     descriptor=<hex bytes> for the device, configuration, interface and endpoint descriptors;
//     length=N for GET_STRING_DESCRIPTOR, GET_DESCRIPTOR, CONTROL_TRANSFER, INTERRUPT_TRANSFER
//     and BULK_TRANSFER, followed by data=<hex bytes> of the bytes delivered or moved (not
//     beyond the buffer's size) when there is at least one: for every one of these but an OUT
//     control transfer (whose data is in the request part); nothing more for
//     GET_OTHER_DESCRIPTOR and SET_CONFIGURATION.
// and, when the call itself failed: failed: <strerror of the error> (<its errno name>).
// Hex bytes are two lower-case digits separated by single spaces. Each line is written whole.
// Thread-safe; may be switched at any time.
void set_trace(bool enabled);
bool trace_enabled();

// A status word's name without USB_RAW_STATUS_ (SUCCESS, STALLED, DISCONNECTED ...), or its
// number for one the driver does not define.
std::string status_name(status_t status);

// The command's name without USB_RAW_COMMAND_ (GET_VERSION, CONTROL_TRANSFER ...), or
// 0x%04x for an unknown code.
std::string command_name(uint32 command);
// The command and the fields of the record that the kit fills in, as the trace writes them:
//   GET_VERSION, GET_DEVICE_DESCRIPTOR: nothing
//   GET_CONFIGURATION_DESCRIPTOR config_index=N
//   GET_INTERFACE_DESCRIPTOR config_index=N interface_index=N
//   GET_ENDPOINT_DESCRIPTOR config_index=N interface_index=N endpoint_index=N
//   GET_STRING_DESCRIPTOR string_index=N length=N
//   GET_OTHER_DESCRIPTOR config_index=N interface_index=N other_index=N length=N
//   SET_CONFIGURATION config_index=N
//   GET_DESCRIPTOR type=0x%02x index=0x%02x language_id=0x%04x length=N
//   CONTROL_TRANSFER request_type=0x%02x request=0x%02x value=0x%04x index=0x%04x length=N
//     [data=<hex bytes>: an OUT transfer's data, when length > 0 and data is not null]
//   INTERRUPT_TRANSFER / BULK_TRANSFER interface_index=N endpoint_index=N length=N
// For example "CONTROL_TRANSFER request_type=0x21 request=0x09 value=0x0302 index=0x0001
// length=2 data=02 02". Reads the record and the OUT buffer only; never blocks.
std::string describe_request(uint32 command, const usb_raw_request& request);

// An open node. Ioctl returns 0 when the request was taken (answer in the record) or a
// negative errno value. May block (transfers); must return promptly once the calling thread
// is killed. Called from several threads at once for transfers.
class Node {
public:
	virtual ~Node() = default;
	virtual int Ioctl(uint32 command, usb_raw_request* request) = 0;
};

// Replaces how paths open (tests): given the add-on's path and the host path, return a node,
// or null with *reason set (the open then fails with errno ENODEV). Null restores the
// default (virtual device files and usbfs nodes).
using NodeFactory = std::function<std::unique_ptr<Node>(const std::string& bePath,
                                                        const std::string& hostPath, std::string* reason)>;
// The factory is called on the thread that opens, with no lock of this layer held; it may
// block (as opening a file does). Thread-safe; affects later opens only.
void set_node_factory(NodeFactory factory);
// How paths open without a factory: a regular file at hostPath is a virtual device (see
// VirtualDeviceNode.h), a character device node goes to the usbfs backend (UsbfsNode.h), and
// anything else is refused with a reason. Factories may call it for the paths they leave alone.
std::unique_ptr<Node> open_default_node(const std::string& bePath, const std::string& hostPath,
                                        std::string* reason);

// Who an open node is: the add-on's path, the host path it stands for, and the ids of its
// device descriptor once a GET_DEVICE_DESCRIPTOR on it has succeeded (known).
struct NodeIdentity {
	std::string bePath;
	std::string hostPath;
	bool known = false;
	uint16 vendor = 0;
	uint16 product = 0;
	uint16 version = 0; // bcdDevice
};
// The node on which the calling thread made its last interrupt or bulk transfer, while that
// node is open: for a tablet's polling thread, its tablet. Never blocks beyond a short lock.
std::optional<NodeIdentity> thread_node();

// Says why a device node did not open, in place of the driver's own "usbraw: cannot open"
// line (the host: one line per tablet, with the fix). error is the errno value of the open
// (EACCES, EPERM: its permissions; such a node is offered again when they change). Returns
// true when it has dealt with the failure (said it, or chose to say nothing). Called on the
// opening thread, with no lock of this layer held. Null: the driver's line.
using OpenFailureReporter = std::function<bool(const std::string& bePath, const std::string& hostPath,
                                               int error, const std::string& reason)>;
void set_open_failure_reporter(OpenFailureReporter reporter);

// What the virtual devices report, for a host that waits for replays to end. Called from
// the thread that acts, with no lock of the caller's held; must not call back into the driver.
class Observer {
public:
	virtual ~Observer() = default;
	virtual void NodeOpened(const std::string& bePath) = 0;
	virtual void NodeOpenFailed(const std::string& bePath, const std::string& reason) = 0;
	virtual void NodeClosed(const std::string& bePath) = 0;
	// A virtual device has delivered (or failed) all its E: lines and a transfer now waits past them.
	virtual void NodeExhausted(const std::string& bePath) = 0;
	// Every request, once the node has answered it: result is the call's (0 when it was
	// taken, the answer then in the record, or a negative errno value). Called on the thread
	// that made the request, which it must not hold up: transfers come through here too.
	virtual void NodeRequest(const std::string& bePath, uint32 command, const usb_raw_request& request,
	                         int result);
};
// Whether a node that fails to open is reported on standard error by the driver itself
// (true, the default): the reason, which names the file and line where it can. A host that
// reports those failures in its own words (the user's file names instead of the paths it
// plugged them as) turns it off. Thread-safe.
void set_report_open_failures(bool enabled);

// One observer at a time (null: none). Install before the nodes it should see open, remove
// after they have closed; the object must outlive every call in flight.
void set_observer(Observer* observer);
// The observer installed now, or null.
Observer* observer();

// Everything the add-on does with the driver, for a host that shows what happened to each
// tablet and records one: every open, failed open, close and request, of every kind of node.
// Called on the thread that acted, after the driver answered, with no lock of this layer held
// (the record and its buffers are the caller's, valid only during the call). A tap must not
// block for long; it may make requests of its own with host_request, but must not open or
// close nodes.
class Tap {
public:
	virtual ~Tap() = default;
	virtual void NodeOpened(const std::string& bePath) = 0;
	virtual void NodeOpenFailed(const std::string& bePath, const std::string& reason) = 0;
	virtual void NodeClosed(const std::string& bePath) = 0;
	// result: 0 when the request was taken (the answer is in the record), else a negative errno.
	virtual void RequestDone(const std::string& bePath, uint32 command, const usb_raw_request& request,
	                         int result) = 0;
};
// One tap at a time (null: none), installed and removed like the observer. While a tap is
// installed the driver leaves the report of a node that cannot be opened to it (it writes no
// "usbraw: cannot open" line of its own, nor the line of a virtual device file that is not
// valid: the reason the tap gets names the file and the line).
void set_tap(Tap* tap);

// The add-on's path of the node on which the calling thread made its last interrupt or bulk
// transfer, "" when it made none: on a polling thread, the tablet it polls. Never blocks.
const std::string& current_transfer_node();

// A request of the host's own, on the open node with that path (the one opened first when
// there are several): answered like the add-on's requests, but neither traced nor tapped.
// 0 when the node took it, else a negative errno (-ENODEV when no node of that path is open).
// May block as the request does; callable from any thread, also from a tap.
int host_request(const std::string& bePath, uint32 command, usb_raw_request* request);

} // namespace platform::usbraw
