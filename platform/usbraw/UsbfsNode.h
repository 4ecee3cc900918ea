// The real backend of the raw USB driver: a Linux usbfs character device node, served
// through libusb.
//
// The node answers every raw driver command from the device behind a usbfs node:
// - GET_VERSION: 0x0015.
// - The device, configuration, interface, endpoint and other descriptors come from the
//   descriptors that reading the node yields (the kernel's copy of what the device reported),
//   read once at open into a device model (UsbDeviceModel.h) and answered from it as the
//   virtual devices answer them (RawModelRequests.h); the tree's walk decides what an
//   interface and an "other" descriptor are.
// - GET_STRING_DESCRIPTOR: a GET_DESCRIPTOR request in the device's first language (string 0
//   is asked once); GET_DESCRIPTOR: device and configuration descriptors from the node's copy,
//   any other type as a standard GET_DESCRIPTOR request to the device.
// - SET_CONFIGURATION: by enumeration index, sent as that configuration's bConfigurationValue
//   (not sent when it is the active configuration already).
// - Control, interrupt and bulk transfers. An interface is claimed, with the kernel's driver
//   detached for as long as the node has it, before the first transfer on one of its
//   endpoints and before a control request addressed to it. Before a kernel driver is
//   detached, one line on standard error says which device and driver, and that the driver
//   gets the device back when input-host exits (DriverHandback.h makes sure it does).
// - An interface that another program holds (a second input-host, anything that claimed it:
//   the claim fails with EBUSY) is said once; a transfer on it then waits and claims again,
//   after 250 ms, then twice as long each time up to 5 s, until it has the interface or its
//   thread is killed. A control request addressed to it fails at once (the thread that sends
//   set-up requests must not wait), but an OUT request among them is kept and sent, in
//   order, once a later transfer has claimed the interface: the tablet-mode requests of a
//   tablet that was busy at set-up still reach it.
//
// - Interrupt IN transfers: read ahead by an InterruptStream per endpoint (InterruptStream.h),
//   started by the first such transfer, so that transfers are queued for the endpoint while
//   the reader processes a report and pauses; each transfer request takes the oldest completed
//   transfer. Transient errors (EPROTO, EILSEQ, ETIME, a stall) are that transfer's result and
//   the stream goes on (retried, the halt cleared, the device reset when they persist, after
//   which the class requests sent to its interfaces are sent again). Bulk and OUT transfers
//   are sent one by one, as asked.
//
// Failures: a request answers a non-zero status word (USB_RAW_STATUS_*). A device that is
// gone (ENODEV, ESHUTDOWN) makes the node disconnected: that request and every later one
// writes USB_RAW_STATUS_DISCONNECTED and the call fails with ENODEV. Every other failure,
// EPROTO and EILSEQ included (a bus error: CRC, bit stuffing, a timeout on the bus), fails
// that request only. A request of a thread that kill_thread ends fails with EINTR.
//
// Threads: each request runs on the thread that calls Ioctl, which may be any thread, several
// at once. A transfer is an asynchronous libusb transfer, and the calling thread handles the
// libusb events of its node's own context until its transfer completes (libusb's events
// lock, held inside libusb_handle_events_timeout_completed, decides which of several waiting
// threads runs the handler; no lock of this layer is held then). While it waits, a
// platform::KillWaker cancels the transfer when the thread is killed; the thread then waits
// for the cancellation to complete and returns. One mutex per node guards the claimed
// interfaces, the current configuration and the streams; it is never held while a transfer is
// pending. An interrupt stream has no thread: its transfers are handed on by whichever thread
// handles the context's events (its reader's, most of the time, or one whose control request
// waits; see InterruptStream.h); the node owns the streams and stops them when the
// configuration changes or the node is destroyed.
// The node must not be destroyed while one of its Ioctl calls runs.
#pragma once

#include <UsbDescriptorTree.h>
#include <UsbRawDriver.h>

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::usbraw {

// Opens the usbfs node at hostPath. Null with *reason set when it cannot be used: it does not
// open, is no character device, is a character device but not a usbfs node, yields no valid
// device descriptor, or libusb cannot take it. Blocks only for the open and a few ioctls.
std::unique_ptr<Node> open_usbfs_node(const std::string& bePath, const std::string& hostPath,
                                      std::string* reason);

// The device's descriptors as a usbfs node yields them: the descriptor tree of the device
// model (UsbDescriptorTree.h), walked by its one walk.
using UsbfsInterface = usbdevice::UsbInterfaceNode;
using UsbfsConfiguration = usbdevice::UsbConfigurationNode;
using UsbfsDescriptors = usbdevice::UsbDescriptorTree;

// Walks what reading a usbfs node yields: the 18-byte device descriptor, then each
// configuration's block. Where the walk stops early (a block cut short), the tree keeps what
// it read. False with *reason set when there is no valid device descriptor. Pure.
bool parse_usbfs_descriptors(const uint8* data, size_t length, UsbfsDescriptors* descriptors,
                             std::string* reason);

// Reads a usbfs node's descriptors whole into *raw through read (pread's contract: the bytes
// counted, 0 at the end, -1 with errno set), from offset 0 on: 0, or the errno value of a
// failed read (EINTR is read again). The kernel counts a configuration block whole, as long as
// its wTotalLength says, but writes only what the device sent of it: the bytes it skips are
// zeros here, never what an earlier read left in the buffer.
int read_usbfs_node_descriptors(const std::function<ssize_t(void* buffer, size_t length, off_t offset)>& read,
                                std::vector<uint8>* raw);

// Interrupt IN transfers kept queued on one endpoint, each in a slot of its own (numbered from
// 0), made by UsbfsDevice::InterruptIn. Nothing here has a thread that hands completed transfers
// on: the thread that handles the device's events does, inside HandleEvents (of any thread) or
// inside a Control or Transfer of the libusb device (which handle its events while they wait).
// The completion is called there, one at a time, in the order the transfers completed, with no
// lock of this layer held; it may Submit and Cancel. Every call may come from any thread.
class UsbfsInterruptIn {
public:
	// result: bytes moved, or a negative errno value (-ECANCELED for a cancelled transfer);
	// bytes (valid during the call) only when result > 0.
	using Completion = std::function<void(uint32 slot, int result, const uint8* bytes)>;

	// Only once every submitted transfer has been called back (or none was submitted).
	virtual ~UsbfsInterruptIn() = default;
	// Sends the slot's transfer: 0 or a negative errno value. Not for a slot in flight.
	virtual int Submit(uint32 slot) = 0;
	// Asks for the slot's transfer to be cancelled; it is called back later, with -ECANCELED or,
	// when it had completed already, its result. Harmless for a slot not in flight.
	virtual void Cancel(uint32 slot) = 0;
	// Handles the device's events on the calling thread. Returns at once when *ready is non-zero,
	// else once some have been handled (here or by the thread that handles them), Interrupt was
	// called, or about a tenth of a second has passed. Blocks only for that.
	virtual void HandleEvents(const int* ready) = 0;
	// Makes the HandleEvents that waits now, or else the next one, return. Never blocks.
	virtual void Interrupt() = 0;
};

// What the node does with a device. The libusb implementation is private; tests script their
// own. Results are byte counts (or 0) or negative errno values: -EINTR once the calling
// thread is killed, -ENODEV, -ESHUTDOWN, -EPROTO, -EILSEQ, -EPIPE (stall), -EOVERFLOW,
// -ETIMEDOUT, -EBUSY, ... Transfer and Control block until done (Control at most timeoutMs);
// both end promptly when the calling thread is killed. Called from any thread, several at
// once, with no lock of the node held except for ClaimInterface, ReleaseInterface,
// ActiveConfiguration and SetConfiguration, which are called with the node's mutex held and
// must not block for long.
class UsbfsDevice {
public:
	virtual ~UsbfsDevice() = default;
	virtual int Control(uint8 requestType, uint8 request, uint16 value, uint16 index, void* data,
	                    uint16 length, uint32 timeoutMs) = 0;
	virtual int Transfer(uint8 endpointAddress, bool bulk, void* data, uint32 length) = 0;
	// depth slots of interrupt IN transfers of length bytes on the endpoint, none sent yet, each
	// completed one handed to completed (see UsbfsInterruptIn). Null with *error set when they
	// cannot be made. The libusb device queues them all at the device; this one sends one at a
	// time through Transfer, on a thread of its own ("usb transfer"), for devices that have only
	// Transfer (a cancelled transfer in progress there ends with its thread killed).
	virtual std::unique_ptr<UsbfsInterruptIn> InterruptIn(uint8 endpointAddress, uint32 length, uint32 depth,
	                                                      UsbfsInterruptIn::Completion completed, int* error);
	virtual int ClaimInterface(uint8 number) = 0;
	virtual int ReleaseInterface(uint8 number) = 0;
	// The active bConfigurationValue (0: unconfigured) through *value.
	virtual int ActiveConfiguration(int* value) = 0;
	virtual int SetConfiguration(int value) = 0;
	// CLEAR_FEATURE(ENDPOINT_HALT) for the endpoint. Blocks like Control; no lock held.
	virtual int ClearHalt(uint8 endpointAddress) = 0;
	// A port reset of the device; its interfaces stay claimed and its configuration set.
	// -ENODEV when the device did not come back as itself. Blocks; no lock held.
	virtual int Reset() = 0;
};

// Hands completed transfers on for an UsbfsInterruptIn whose transfers complete outside libusb
// (UsbfsDevice's own, tests' scripted ones): Complete records one, HandleEvents and Dispatch
// hand them on, one thread at a time, in order.
class UsbfsCompletions : public UsbfsInterruptIn {
public:
	explicit UsbfsCompletions(Completion completed) : fCompleted(std::move(completed)) {}
	~UsbfsCompletions() override;
	void HandleEvents(const int* ready) override;
	void Interrupt() override;
	// Hands on what has completed, unless another thread is doing so; never waits for more.
	// True when it handed something on.
	bool Dispatch();

protected:
	// A transfer that completed (any thread; bytes: result of them when result > 0).
	void Complete(uint32 slot, int result, const uint8* bytes);
	// Called after each transfer handed on, on the thread that handed it on, with no lock held
	// (the default: nothing).
	virtual void HandedOn(int result) { (void)result; }
	// Waits until no thread is handing anything on: call it first in a subclass's destructor.
	void WaitIdle();

private:
	struct Done {
		uint32 slot;
		int result;
		std::vector<uint8> bytes;
	};
	bool _DispatchLocked(std::unique_lock<std::mutex>& lock);

	const Completion fCompleted;
	std::mutex fLock;
	std::condition_variable fChanged;
	std::deque<Done> fDone;
	bool fDispatching = false;
	bool fInterrupted = false;
	uint64 fRounds = 0; // dispatch rounds ended
};

// How a node waits and speaks (tests replace both).
struct UsbfsNodeOptions {
	std::string hostPath;             // named in what it says
	std::string label = "usbfs node"; // names the node in the stream's lines (the add-on's path)
	// Waits about the given microseconds; false when the calling thread is killed. Default:
	// platform::wait_until.
	std::function<bool(bigtime_t microseconds)> pause;
	// One line for standard error. Default: written there with "input-host: " before it.
	std::function<void(const std::string& line)> say;
};

// A node over a device and its descriptors (the real one, or a test's).
std::unique_ptr<Node> make_usbfs_node(std::unique_ptr<UsbfsDevice> device, UsbfsDescriptors descriptors,
                                      UsbfsNodeOptions options = {});
// The same with only the label set.
std::unique_ptr<Node> make_usbfs_node(std::unique_ptr<UsbfsDevice> device, UsbfsDescriptors descriptors,
                                      std::string label);

// The wait between claims of a busy interface: 250 ms, doubled each time, at most 5 s.
constexpr bigtime_t kBusyFirstWait = 250000;
constexpr bigtime_t kBusyLongestWait = 5000000;

// How long a control request may take before it fails with USB_RAW_STATUS_TIMEOUT.
constexpr uint32 kUsbfsControlTimeoutMs = 5000;

// The mappings the backend uses; pure.
// True for the errors that mean the device is gone (positive errno values): ENODEV and
// ESHUTDOWN.
bool is_disconnect_error(int error);
// A libusb_error code as a negative errno value (LIBUSB_ERROR_NO_DEVICE: -ENODEV ...).
int errno_for_libusb_error(int libusbError);
// A completed libusb transfer's libusb_transfer_status as 0 or a negative errno value
// (LIBUSB_TRANSFER_ERROR, libusb's name for a bus error, is -EPROTO).
int errno_for_transfer_status(int transferStatus);
// The status word for a failed request's (positive) errno value.
status_t status_for_error(int error);

} // namespace platform::usbraw
