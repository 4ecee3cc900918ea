/*
 * Serves raw USB requests on a Linux usbfs node. Opening reads the descriptors, wraps the file
 * descriptor in a libusb context and hands both to a node, which answers what it can from the
 * parsed descriptors and sends the rest to the device. An interface is claimed before its first
 * transfer or control request. Interrupt IN reads go through one stream per endpoint, which
 * outlives the single request; other transfers block on the calling thread. Device calls return
 * negative errno values, which become status words in the record. A second transfer engine, built
 * on a worker thread and a completion queue, serves devices without libusb's asynchronous
 * transfers.
 */
#include "UsbfsNode.h"

#include <ReplayClock.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "DriverHandback.h"
#include "InterruptStream.h"
#include "RawModelRequests.h"

namespace platform::usbraw {

// --- Mappings ---------------------------------------------------------------------------------

bool is_disconnect_error(int error)
{
	// Takes a positive errno value: callers holding a negative result negate it first, since
	// -ENODEV itself would not match.
	return error == ENODEV || error == ESHUTDOWN;
}

// The result is negative, so byte counts and errors can share one int. Codes not listed,
// LIBUSB_ERROR_OTHER among them, become -EIO, which status_for_error turns into
// USB_RAW_STATUS_FAILED.
int errno_for_libusb_error(int libusbError)
{
	switch (libusbError) {
	case LIBUSB_SUCCESS:
		return 0;
	case LIBUSB_ERROR_IO:
		return -EIO;
	case LIBUSB_ERROR_INVALID_PARAM:
		return -EINVAL;
	case LIBUSB_ERROR_ACCESS:
		return -EACCES;
	case LIBUSB_ERROR_NO_DEVICE:
		return -ENODEV;
	case LIBUSB_ERROR_NOT_FOUND:
		return -ENOENT;
	case LIBUSB_ERROR_BUSY:
		return -EBUSY;
	case LIBUSB_ERROR_TIMEOUT:
		return -ETIMEDOUT;
	case LIBUSB_ERROR_OVERFLOW:
		return -EOVERFLOW;
	case LIBUSB_ERROR_PIPE:
		return -EPIPE;
	case LIBUSB_ERROR_INTERRUPTED:
		return -EINTR;
	case LIBUSB_ERROR_NO_MEM:
		return -ENOMEM;
	case LIBUSB_ERROR_NOT_SUPPORTED:
		return -ENOTSUP;
	default:
		return -EIO;
	}
}

// These are the status values of a finished transfer, a different enumeration from the error codes
// that libusb's functions return, so the two mappings must not be swapped. A stalled endpoint, for
// example, goes LIBUSB_TRANSFER_STALL, -EPIPE, then USB_RAW_STATUS_STALLED in the record.
int errno_for_transfer_status(int transferStatus)
{
	switch (transferStatus) {
	case LIBUSB_TRANSFER_COMPLETED:
		return 0;
	case LIBUSB_TRANSFER_ERROR:
		// libusb reports the kernel's EPROTO, EILSEQ, ETIME, ECOMM and ENOSR so.
		return -EPROTO;
	case LIBUSB_TRANSFER_TIMED_OUT:
		return -ETIMEDOUT;
	case LIBUSB_TRANSFER_CANCELLED:
		return -ECANCELED;
	case LIBUSB_TRANSFER_STALL:
		return -EPIPE;
	case LIBUSB_TRANSFER_NO_DEVICE:
		return -ENODEV;
	case LIBUSB_TRANSFER_OVERFLOW:
		return -EOVERFLOW;
	default:
		return -EIO;
	}
}

// Takes a positive errno value. Errors without a status of their own, such as EBUSY from a claim,
// EIO or ENOMEM, are reported as USB_RAW_STATUS_FAILED.
status_t status_for_error(int error)
{
	if (is_disconnect_error(error))
		return USB_RAW_STATUS_DISCONNECTED;
	switch (error) {
	case EPROTO:
	case EILSEQ:
		return USB_RAW_STATUS_CRC_ERROR;
	case EPIPE:
		return USB_RAW_STATUS_STALLED;
	case EOVERFLOW:
		return USB_RAW_STATUS_OVERFLOW;
	case ETIMEDOUT:
	case ETIME:
		return USB_RAW_STATUS_TIMEOUT;
	case ECANCELED:
	case EINTR:
		return USB_RAW_STATUS_ABORTED;
	case ENOTSUP:
		return USB_RAW_STATUS_NOT_SUPPORTED;
	default:
		return USB_RAW_STATUS_FAILED;
	}
}

// --- Descriptors ------------------------------------------------------------------------------

bool parse_usbfs_descriptors(const uint8* data, size_t length, UsbfsDescriptors* descriptors,
                             std::string* reason)
{
	*descriptors = UsbfsDescriptors();
	// The length is tested first, so an empty or short block is refused before data[0] and data[1]
	// are read.
	if (length < sizeof(usb_device_descriptor) || data[0] != sizeof(usb_device_descriptor) ||
	    data[1] != USB_DESCRIPTOR_DEVICE) {
		*reason = "the node yields no device descriptor";
		return false;
	}
	// A block cut short keeps what the walk read of it.
	usbdevice::UsbDescriptorProblem problem;
	usbdevice::UsbDescriptorTree::Walk(data, length, descriptors, &problem);
	return true;
}

// --- The node ---------------------------------------------------------------------------------

namespace {

// Transfers may come from several threads at once. fLock guards the shared state but is released
// before control transfers and stream reads, which can block; claims, a configuration change and
// the start of a stream do run under it. Streams call back into _Reset, which takes fLock, so a
// stream must be stopped with the lock released.
class UsbfsNode : public Node {
	// An OUT control request a busy interface refused, kept to be sent once it is claimed.
	struct Deferred {
		uint8 requestType;
		uint8 request;
		uint16 value;
		uint16 index;
		std::vector<uint8> data;
	};
	// Once eight requests are waiting, further ones refused by a busy interface are no longer
	// kept; their callers get the failure status, as those of the kept ones do.
	static constexpr size_t kMostDeferred = 8;

	// A class request sent to an interface, sent again after a reset.
	struct Sent {
		uint8 request;
		uint16 value;
		uint16 index;
		std::vector<uint8> data;
	};

public:
	UsbfsNode(std::unique_ptr<UsbfsDevice> device, UsbfsDescriptors descriptors, UsbfsNodeOptions options)
	    : fDevice(std::move(device)), fModel(_Description(std::move(descriptors)), nullptr),
	      fOptions(std::move(options)), fLabel(fOptions.label)
	{
		// A pause returns true when the time has passed and false when the thread was interrupted
		// by a kill; _Transfer turns false into -EINTR.
		if (!fOptions.pause) {
			fOptions.pause = [](bigtime_t microseconds) {
				return platform::wait_until(platform::monotonic_time() + microseconds) != B_INTERRUPTED;
			};
		}
		if (!fOptions.say) {
			fOptions.say = [](const std::string& line) {
				std::string whole = "input-host: " + line + "\n";
				// The stream stays locked from the write to the flush, so output of other threads
				// through stderr cannot land inside the line.
				flockfile(stderr);
				fputs(whole.c_str(), stderr);
				fflush(stderr);
				funlockfile(stderr);
			};
		}
	}

	~UsbfsNode() override
	{
		// The streams use fDevice and call _Reset on this node, so they end before the interfaces
		// are released and the members go away. This runs before the guard because _StopStreams
		// takes fLock itself.
		_StopStreams();
		std::lock_guard<std::mutex> guard(fLock);
		for (uint8 number : fClaimed)
			fDevice->ReleaseInterface(number);
	}

	// Returns 0 even when the device refused the request, as the reason is then in the status
	// word: a stall comes back from _Serve as -EPIPE, the record says STALLED and the caller sees
	// 0. Negative values are left for an unknown command, a killed thread and a device that is
	// gone.
	int Ioctl(uint32 command, usb_raw_request* request) override
	{
		if (command == USB_RAW_COMMAND_GET_VERSION) {
			if (fDisconnected.load())
				return -ENODEV;
			request->version.version = USB_RAW_EXPECTED_VERSION;
			return 0;
		}
		if (!_Known(command))
			return -EINVAL;
		if (fDisconnected.load()) {
			// The status is written through the device member whatever the command is, which
			// relies on the status word having the same place in every record of the union.
			request->device.status = USB_RAW_STATUS_DISCONNECTED;
			return -ENODEV;
		}
		int result = _Serve(command, request);
		// A killed thread says nothing about the device, so this leaves before the disconnect
		// handling.
		if (result == -EINTR)
			return -EINTR;
		if (result < 0 && is_disconnect_error(-result))
			fDisconnected.store(true);
		// Read again after the request, because another thread may have found the device gone
		// meanwhile. This request then reports DISCONNECTED too, even if its own transfer
		// succeeded.
		if (fDisconnected.load()) {
			request->device.status = USB_RAW_STATUS_DISCONNECTED;
			return -ENODEV;
		}
		return 0;
	}

private:
	static bool _Known(uint32 command)
	{
		// The two range tests depend on the order of the command codes. Codes outside them get
		// -EINVAL from Ioctl, with the record left untouched.
		return (command >= USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR &&
		        command <= USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR) ||
		       command == USB_RAW_COMMAND_SET_CONFIGURATION || command == USB_RAW_COMMAND_GET_DESCRIPTOR ||
		       (command >= USB_RAW_COMMAND_CONTROL_TRANSFER && command <= USB_RAW_COMMAND_BULK_TRANSFER);
	}

	// The request's answer in the record (the status word always written); returns 0, -EINTR
	// when killed, or the device's negative errno value when it failed.
	int _Serve(uint32 command, usb_raw_request* request)
	{
		int result = 0;
		// Requests the parsed descriptors can answer end here without any traffic to the device;
		// the switch below sees the others.
		if (answer_enumeration_request(fModel, command, request, &result))
			return result;
		switch (command) {
		case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
			return _GetString(request);
		case USB_RAW_COMMAND_GET_DESCRIPTOR:
			return _GetDescriptor(request);
		case USB_RAW_COMMAND_SET_CONFIGURATION:
			return _SetConfiguration(request);
		case USB_RAW_COMMAND_CONTROL_TRANSFER:
			return _Control(request);
		case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
		case USB_RAW_COMMAND_BULK_TRANSFER:
			return _Transfer(command == USB_RAW_COMMAND_BULK_TRANSFER, request);
		default:
			return 0;
		}
	}

	// For requests refused before they reach the device. Returning 0 tells Ioctl that the request
	// was taken, so a bad index or a null buffer can never mark the node as disconnected.
	static int _Fail(status_t* status, status_t value)
	{
		*status = value;
		return 0;
	}

	// Writes the status for a device result; returns the result when it is an error.
	static int _Result(status_t* status, int result)
	{
		*status = result < 0 ? status_for_error(-result) : USB_RAW_STATUS_SUCCESS;
		// A positive byte count becomes 0 here, so callers store the count in the record's length
		// before they call this.
		return result < 0 ? result : 0;
	}

	// Assigns just the UsbfsDescriptors base of the description; everything the derived type adds
	// keeps its default.
	static usbdevice::UsbDeviceDescription _Description(UsbfsDescriptors descriptors)
	{
		usbdevice::UsbDeviceDescription description;
		static_cast<UsbfsDescriptors&>(description) = std::move(descriptors);
		return description;
	}

	const UsbfsConfiguration* _Configuration(uint32 index) const
	{
		return fModel.Description().Configuration(index);
	}

	// The configuration that transfers refer to: the one last made current here, else the
	// device's active one, else the first. Called with fLock held.
	const UsbfsConfiguration* _CurrentLocked()
	{
		if (fCurrent < 0) {
			int value = 0;
			// Index 0 is stored before the device is asked, so a failed query or an unconfigured
			// device settles on the first configuration and is not asked again.
			fCurrent = 0;
			if (fDevice->ActiveConfiguration(&value) == 0) {
				// The cast keeps the low byte, so 0x101 would look up value 1; that is why the
				// range of value is tested before the index is used.
				int index = fModel.Description().ConfigurationIndexOfValue(static_cast<uint8>(value));
				if (value >= 0 && value <= 0xff && index >= 0)
					fCurrent = index;
			}
		}
		return _Configuration(static_cast<uint32>(fCurrent));
	}

	// Claims the interface (kernel driver detached) unless this node holds it already. A
	// busy interface is said once, until it has been claimed.
	int _ClaimLocked(uint8 number)
	{
		if (fClaimed.count(number) != 0)
			return 0;
		int result = fDevice->ClaimInterface(number);
		if (result == 0) {
			// Remembered by interface number, not by position in the configuration, so later
			// requests to the same interface skip the claim.
			fClaimed.insert(number);
			if (fBusySaid) {
				fBusySaid = false;
				fOptions.say(_Name() + " is free now: taken");
			}
		} else if (result == -EBUSY && !fBusySaid) {
			fBusySaid = true;
			fOptions.say(_Name() +
			             " is held by another program (a second input-host, or one that claimed its "
			             "interface): trying again, every 5 s at the longest");
		}
		return result;
	}

	std::string _Name() const
	{
		// Two groups of four hex digits, a colon and the terminator need 10 bytes. Without a
		// device descriptor the ids read 0000:0000, and an empty host path drops the " at ..."
		// part.
		char ids[16];
		const usb_device_descriptor* device = fModel.DeviceDescriptor();
		snprintf(ids, sizeof(ids), "%04x:%04x", device != nullptr ? unsigned(device->vendor_id) : 0u,
		         device != nullptr ? unsigned(device->product_id) : 0u);
		return std::string("the USB device ") + ids +
		       (fOptions.hostPath.empty() ? "" : " at " + fOptions.hostPath);
	}

	// Sends the OUT control requests that a busy interface refused, in order; their results,
	// like those of the requests they stand for, go nowhere. Called without fLock.
	void _SendDeferred()
	{
		std::vector<Deferred> deferred;
		{
			std::lock_guard<std::mutex> guard(fLock);
			// Swapping the list out under the lock means that two threads arriving together cannot
			// send the same request twice. The sending itself runs unlocked, because each control
			// transfer can last until its timeout and _Remember takes fLock.
			deferred.swap(fDeferred);
		}
		for (Deferred& request : deferred) {
			int result = fDevice->Control(request.requestType, request.request, request.value, request.index,
			                              request.data.empty() ? nullptr : request.data.data(),
			                              static_cast<uint16>(request.data.size()), kUsbfsControlTimeoutMs);
			// 0x21 is an OUT class request to an interface, the kind a reset undoes. It is
			// remembered once the device has taken it, exactly as _Control does for a request sent
			// at once.
			if (result >= 0 && request.requestType == 0x21)
				_Remember(Sent{request.request, request.value, request.index, request.data});
		}
	}

	int _GetString(usb_raw_request* request)
	{
		uint8* buffer = reinterpret_cast<uint8*>(request->string.descriptor);
		uint32 size = request->string.length;
		if (buffer == nullptr || size == 0)
			return _Fail(&request->string.status, USB_RAW_STATUS_FAILED);
		// String 0 is the table of languages itself and is asked with language 0; any other string
		// needs the device's language first.
		uint16 language = 0;
		if (request->string.string_index != 0) {
			int result = _Language(&language);
			if (result < 0)
				return _Result(&request->string.status, result);
		}
		// A descriptor gives its own length in one byte, so no string descriptor exceeds 255
		// bytes. The request below is a standard GET_DESCRIPTOR with type 3 in the high byte of
		// the value: string_index 2 is sent as 0x0302.
		uint16 length = static_cast<uint16>(std::min<uint32>(size, 255));
		int result =
		    fDevice->Control(0x80, 0x06, static_cast<uint16>(0x0300 | (request->string.string_index & 0xff)),
		                     language, buffer, length, kUsbfsControlTimeoutMs);
		if (result >= 0)
			request->string.length = static_cast<uint32>(result);
		return _Result(&request->string.status, result);
	}

	// The device's first language, asked once.
	int _Language(uint16* language)
	{
		{
			std::lock_guard<std::mutex> guard(fLock);
			if (fLanguage >= 0) {
				*language = static_cast<uint16>(fLanguage);
				return 0;
			}
		}
		// Asked without fLock, so two threads may both ask the first time; each stores what it
		// got. A failed request stores nothing, and the next string request tries again.
		uint8 table[255];
		int result = fDevice->Control(0x80, 0x06, 0x0300, 0, table, sizeof(table), kUsbfsControlTimeoutMs);
		if (result < 0)
			return result;
		// The first language follows the length and type bytes, low byte first: a reply of 04 03
		// 09 04 gives 0x0409. A reply too short to hold one falls back to 0x0409, US English.
		uint16 first = result >= 4 ? static_cast<uint16>(table[2] | (table[3] << 8)) : 0x0409;
		std::lock_guard<std::mutex> guard(fLock);
		fLanguage = first;
		*language = first;
		return 0;
	}

	int _GetDescriptor(usb_raw_request* request)
	{
		uint8* buffer = static_cast<uint8*>(request->descriptor.data);
		uint32 size = request->descriptor.length;
		if (buffer == nullptr && size > 0)
			return _Fail(&request->descriptor.status, USB_RAW_STATUS_FAILED);
		const std::vector<uint8>* copy = nullptr;
		uint8 type = request->descriptor.type;
		// The device descriptor and the configurations come from the copy read at opening.
		// Everything else, such as a HID report descriptor, is requested from the device below.
		if ((type == USB_DESCRIPTOR_DEVICE && request->descriptor.index == 0) ||
		    type == USB_DESCRIPTOR_CONFIGURATION) {
			copy = fModel.Descriptor(type, request->descriptor.index);
			if (copy == nullptr)
				return _Fail(&request->descriptor.status, USB_RAW_STATUS_INVALID_CONFIGURATION);
		}
		if (copy != nullptr) {
			// A buffer smaller than the descriptor gets its beginning: a 34-byte configuration
			// asked for with length 9 yields 9 bytes and length 9. The test for n keeps a null
			// buffer, allowed when size is 0, away from memcpy.
			size_t n = std::min<size_t>(copy->size(), size);
			if (n > 0)
				memcpy(buffer, copy->data(), n);
			request->descriptor.length = static_cast<uint32>(n);
			request->descriptor.status = USB_RAW_STATUS_SUCCESS;
			return 0;
		}
		// The length field of a control request has 16 bits; without the limit a size of 0x10000
		// would wrap to 0.
		uint16 length = static_cast<uint16>(std::min<uint32>(size, 0xffff));
		int result = fDevice->Control(
		    0x80, 0x06, static_cast<uint16>((request->descriptor.type << 8) | request->descriptor.index),
		    request->descriptor.language_id, buffer, length, kUsbfsControlTimeoutMs);
		if (result >= 0)
			request->descriptor.length = static_cast<uint32>(result);
		return _Result(&request->descriptor.status, result);
	}

	int _SetConfiguration(usb_raw_request* request)
	{
		const UsbfsConfiguration* configuration = _Configuration(request->config_set.config_index);
		if (configuration == nullptr)
			return _Fail(&request->config_set.status, USB_RAW_STATUS_INVALID_CONFIGURATION);
		// Done before fLock is taken: a stream in the middle of a reset needs that lock in _Reset,
		// and waiting for it here with the lock held would deadlock.
		_StopStreams();
		std::lock_guard<std::mutex> guard(fLock);
		int value = configuration->descriptor.configuration_value;
		int active = -1;
		// When the wanted configuration is already active the device is left alone, because
		// setting it again acts as a light reset. Otherwise all interfaces are released first,
		// since the kernel refuses to change the configuration while any is claimed. They are
		// claimed again by the next requests that need them.
		if (fDevice->ActiveConfiguration(&active) != 0 || active != value) {
			for (uint8 number : fClaimed)
				fDevice->ReleaseInterface(number);
			fClaimed.clear();
			int result = fDevice->SetConfiguration(value);
			if (result < 0)
				return _Result(&request->config_set.status, result);
		}
		fCurrent = static_cast<int>(request->config_set.config_index);
		request->config_set.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	int _Control(usb_raw_request* request)
	{
		auto& control = request->control;
		if (control.data == nullptr && control.length > 0)
			return _Fail(&control.status, USB_RAW_STATUS_FAILED);
		// The low five bits of the request type name the recipient: 1 is an interface, 2 an
		// endpoint. The kernel wants the interface claimed for those two; requests to the device
		// itself (0) go straight to the transfer.
		uint8 recipient = control.request_type & 0x1f;
		if (recipient == 1 || recipient == 2) {
			std::lock_guard<std::mutex> guard(fLock);
			const UsbfsConfiguration* configuration = _CurrentLocked();
			int owner = -1; // the interface number the request is addressed to
			if (configuration != nullptr) {
				// For an interface the low byte of the index is its number; for an endpoint it is
				// the address with the direction bit. Index 0x0081 with recipient 2 therefore
				// finds the interface that owns IN endpoint 0x81.
				for (const UsbfsInterface& interface : configuration->interfaces) {
					if (recipient == 1 && interface.descriptor.interface_number == (control.index & 0xff))
						owner = interface.descriptor.interface_number;
					for (const usb_endpoint_descriptor& endpoint : interface.endpoints) {
						if (recipient == 2 && endpoint.endpoint_address == (control.index & 0xff))
							owner = interface.descriptor.interface_number;
					}
				}
			}
			// The kernel refuses requests for interfaces that do not exist; say so here.
			if (owner < 0)
				return _Fail(&control.status, recipient == 1 ? USB_RAW_STATUS_INVALID_INTERFACE
				                                             : USB_RAW_STATUS_INVALID_ENDPOINT);
			int result = _ClaimLocked(static_cast<uint8>(owner));
			// An OUT request is kept for _SendDeferred, with its own copy of the data because the
			// buffer belongs to the caller. An IN request is not, since its answer would come too
			// late for the caller. In both cases this call still reports the failed claim.
			if (result == -EBUSY && (control.request_type & 0x80) == 0 && fDeferred.size() < kMostDeferred) {
				const uint8* bytes = static_cast<const uint8*>(control.data);
				fDeferred.push_back(
				    {control.request_type, control.request, control.value, control.index,
				     std::vector<uint8>(bytes, bytes + (bytes != nullptr ? control.length : 0))});
			}
			if (result < 0)
				return _Result(&control.status, result);
		}
		// Runs after the guard above has ended, so a slow control request does not hold up the
		// transfers of other threads.
		int result = fDevice->Control(control.request_type, control.request, control.value, control.index,
		                              control.data, control.length, kUsbfsControlTimeoutMs);
		// Stored before the request is remembered below, so the copy made there holds the bytes
		// that the device really took.
		if (result >= 0)
			control.length = static_cast<uint16>(result);
		if (result >= 0 && control.request_type == 0x21) {
			const uint8* bytes = static_cast<const uint8*>(control.data);
			_Remember(Sent{control.request, control.value, control.index,
			               std::vector<uint8>(bytes, bytes + (bytes != nullptr ? control.length : 0))});
		}
		return _Result(&control.status, result);
	}

	// A class request sent to an interface (a HID device's protocol, idle rate or report: its
	// mode), to be sent again after a reset, which puts the device back into its first state.
	// The last of each request, value and interface is kept, in the order first sent.
	void _Remember(Sent sent)
	{
		std::lock_guard<std::mutex> guard(fLock);
		for (Sent& earlier : fSent) {
			if (earlier.request == sent.request && earlier.value == sent.value &&
			    earlier.index == sent.index) {
				// Replaced in its old place, so the replay order stays that of the first sending.
				// Two requests 0x09 with value 0x0302 and index 0, first with data 02 02 and then
				// 02 01, leave one entry with 02 01.
				earlier = std::move(sent);
				return;
			}
		}
		fSent.push_back(std::move(sent));
	}

	// The streams' reset: the device, then what its interfaces had been told.
	int _Reset()
	{
		int result = fDevice->Reset();
		if (result < 0)
			return result;
		std::vector<Sent> sent;
		{
			std::lock_guard<std::mutex> guard(fLock);
			// Replayed from a copy, so fLock is free during the control transfers and other
			// threads can go on adding to the list.
			sent = fSent;
		}
		for (Sent& one : sent) {
			int again = fDevice->Control(0x21, one.request, one.value, one.index,
			                             one.data.empty() ? nullptr : one.data.data(),
			                             static_cast<uint16>(one.data.size()), kUsbfsControlTimeoutMs);
			// A replayed request that merely fails, by a stall for instance, does not keep the
			// rest from being sent; a vanished device ends the replay and the reset.
			if (again < 0 && is_disconnect_error(-again))
				return again;
		}
		return 0;
	}

	void _StopStreams()
	{
		// The map is emptied under the lock, then each stream is stopped without it, so that a
		// stream inside _Reset can still get fLock and finish. Threads still reading hold their
		// own reference to the stream.
		std::map<uint8, std::shared_ptr<InterruptStream>> streams;
		{
			std::lock_guard<std::mutex> guard(fLock);
			streams.swap(fStreams);
		}
		for (auto& [address, stream] : streams)
			stream->Stop();
	}

	int _Transfer(bool bulk, usb_raw_request* request)
	{
		auto& transfer = request->transfer;
		if (transfer.data == nullptr && transfer.length > 0)
			return _Fail(&transfer.status, USB_RAW_STATUS_FAILED);
		uint8 address;
		usb_endpoint_descriptor endpoint{};
		bigtime_t wait = kBusyFirstWait;
		bool claimedLate = false;
		// Each round looks up the configuration, interface and endpoint afresh, because another
		// thread may change the configuration while this one pauses. The endpoint is copied out,
		// as it is used after the lock is released.
		while (true) {
			int result;
			{
				std::lock_guard<std::mutex> guard(fLock);
				const UsbfsConfiguration* configuration = _CurrentLocked();
				if (configuration == nullptr || transfer.interface_index >= configuration->interfaces.size())
					return _Fail(&transfer.status, USB_RAW_STATUS_INVALID_INTERFACE);
				const UsbfsInterface& interface = configuration->interfaces[transfer.interface_index];
				if (transfer.endpoint_index >= interface.endpoints.size())
					return _Fail(&transfer.status, USB_RAW_STATUS_INVALID_ENDPOINT);
				endpoint = interface.endpoints[transfer.endpoint_index];
				address = endpoint.endpoint_address;
				result = _ClaimLocked(interface.descriptor.interface_number);
				// Noted while fLock is held, since fDeferred may be touched by other threads. It
				// is set by any successful round that finds requests waiting, whether this thread
				// or another one made the claim.
				claimedLate = claimedLate || (result == 0 && !fDeferred.empty());
			}
			if (result == 0)
				break;
			if (result != -EBUSY)
				return _Result(&transfer.status, result);
			// Another program holds it: wait, longer each time, without holding anything.
			if (!fOptions.pause(wait))
				return -EINTR;
			// The pause doubles each round until it reaches kBusyLongestWait, so a long-held
			// interface is not polled hard.
			wait = std::min(wait * 2, kBusyLongestWait);
		}
		// The requests a busy interface refused go first, then the endpoint is read.
		if (claimedLate)
			_SendDeferred();
		std::shared_ptr<InterruptStream> stream, retired;
		// Bit 7 of the address marks an IN endpoint. Interrupt IN alone uses a stream; interrupt
		// OUT and both bulk directions take the device's blocking Transfer.
		if (!bulk && (address & 0x80) != 0) {
			std::lock_guard<std::mutex> guard(fLock);
			int result = _StreamLocked(endpoint, transfer.length, &stream, &retired);
			if (result < 0)
				return _Result(&transfer.status, result);
		}
		if (retired)
			retired->Stop();
		// The local shared_ptr keeps the stream alive during the read, even if _StopStreams or a
		// longer request removes it from the map meanwhile.
		int result = stream ? stream->Read(transfer.data, transfer.length)
		                    : fDevice->Transfer(address, bulk, transfer.data, transfer.length);
		if (result >= 0)
			transfer.length = static_cast<uint32>(result);
		return _Result(&transfer.status, result);
	}

	// The endpoint's stream, started by its first transfer. Transfers are sent with the
	// endpoint's packet size, or the length asked when that is longer (a longer request than
	// the running stream's starts a new one; the old one is handed back through retired, to be
	// stopped once fLock is released). Called with fLock held.
	int _StreamLocked(const usb_endpoint_descriptor& endpoint, uint32 length,
	                  std::shared_ptr<InterruptStream>* out, std::shared_ptr<InterruptStream>* retired)
	{
		auto found = fStreams.find(endpoint.endpoint_address);
		// A running stream serves any request up to its own transfer length, so a shorter read
		// does not restart it.
		if (found != fStreams.end() && found->second->TransferLength() >= length) {
			*out = found->second;
			return 0;
		}
		if (found != fStreams.end()) {
			*retired = std::move(found->second);
			fStreams.erase(found);
		}
		// A buffer smaller than the packet size would overflow when the device sends a full
		// packet. With a packet size of 8, a request for 4 bytes uses 8 and one for 64 uses 64.
		uint32 transferLength = std::max<uint32>(endpoint.max_packet_size, length);
		auto stream = std::make_shared<InterruptStream>(*fDevice, endpoint.endpoint_address, transferLength,
		                                                fLabel, [this]() { return _Reset(); });
		// The stream enters the map once it has started, so a later transfer cannot find one that
		// never ran.
		if (stream->Start() != B_OK)
			return -ENOMEM;
		fStreams[endpoint.endpoint_address] = stream;
		*out = std::move(stream);
		return 0;
	}

	// Declared first and so destroyed last, after the streams that refer to it.
	std::unique_ptr<UsbfsDevice> fDevice;
	// Constant after construction, so it is read without fLock.
	const usbdevice::UsbDeviceModel fModel; // the descriptors; no reports, no faults
	UsbfsNodeOptions fOptions;
	const std::string fLabel;
	// Set once and never cleared: after a disconnect every later request on this node gets
	// -ENODEV, and a device plugged in again needs a new node.
	std::atomic<bool> fDisconnected{false};

	std::mutex fLock;                                           // guards the fields below
	std::map<uint8, std::shared_ptr<InterruptStream>> fStreams; // by endpoint address
	std::vector<Sent> fSent;                                    // class requests to interfaces
	std::set<uint8> fClaimed;
	bool fBusySaid = false;          // a busy interface was said and has not been claimed since
	std::vector<Deferred> fDeferred; // OUT control requests a busy interface refused
	int fCurrent = -1;               // configuration index last made current; -1: not yet known
	int fLanguage = -1;              // the language of string requests; -1: not asked yet
};

// --- libusb -----------------------------------------------------------------------------------

// The transfers of an InterruptStream (InterruptStream.h): libusb interrupt transfers, each
// completion run by whichever thread handles the context's events (libusb's events lock picks
// one; the others wait for it), which may send it again from there.
class LibusbInterruptIn : public UsbfsInterruptIn {
public:
	LibusbInterruptIn(libusb_context* context, Completion completed)
	    : fContext(context), fCompleted(std::move(completed))
	{
	}

	// No transfer may still be in flight here, as libusb must not be handling one that is freed.
	// Slots left null by a failed Make are accepted by libusb_free_transfer.
	~LibusbInterruptIn() override
	{
		for (Slot& slot : fSlots)
			libusb_free_transfer(slot.transfer);
	}

	// False means that a transfer could not be allocated; the destructor frees those already made.
	// The vector gets its full size before the loop because each transfer keeps pointers to its
	// slot and to that slot's buffer.
	bool Make(libusb_device_handle* handle, uint8 address, uint32 length, uint32 depth)
	{
		fSlots.resize(depth);
		for (uint32 i = 0; i < depth; i++) {
			Slot& slot = fSlots[i];
			slot.owner = this;
			slot.index = i;
			slot.buffer.resize(length);
			slot.transfer = libusb_alloc_transfer(0);
			if (slot.transfer == nullptr)
				return false;
			// No timeout: an interrupt IN endpoint answers only when the device has something to say.
			libusb_fill_interrupt_transfer(slot.transfer, handle, address, slot.buffer.data(),
			                               static_cast<int>(length), &_Done, &slot, 0);
		}
		return true;
	}

	int Submit(uint32 slot) override
	{
		return errno_for_libusb_error(libusb_submit_transfer(fSlots[slot].transfer));
	}

	// Only asks for the cancellation: the slot still completes through _Done, usually with
	// -ECANCELED, and its buffer stays in use until then.
	void Cancel(uint32 slot) override { libusb_cancel_transfer(fSlots[slot].transfer); }

	void HandleEvents(const int* ready) override
	{
		// At most 100 ms, so the caller gets to check its own conditions even when no event
		// arrives.
		timeval slice = {0, 100000};
		// libusb reads *ready (its "completed" flag) only, under its own lock.
		libusb_handle_events_timeout_completed(fContext, &slice, const_cast<int*>(ready));
	}

	void Interrupt() override { libusb_interrupt_event_handler(fContext); }

private:
	struct Slot {
		LibusbInterruptIn* owner = nullptr;
		uint32 index = 0;
		libusb_transfer* transfer = nullptr;
		std::vector<uint8> buffer;
	};

	static void LIBUSB_CALL _Done(libusb_transfer* transfer)
	{
		auto* slot = static_cast<Slot*>(transfer->user_data);
		int status = errno_for_transfer_status(transfer->status);
		int result = status < 0 ? status : transfer->actual_length;
		// An empty packet is passed on as result 0 with null bytes. Otherwise the bytes are the
		// slot's own buffer, which the next sending of that slot overwrites.
		slot->owner->fCompleted(slot->index, result, result > 0 ? transfer->buffer : nullptr);
	}

	libusb_context* fContext;
	const Completion fCompleted;
	std::vector<Slot> fSlots; // never resized once made: the transfers point into it
};

// One libusb context per node, with device discovery off: the node's descriptor is wrapped,
// nothing else is looked at.
class LibusbDevice : public UsbfsDevice {
public:
	// Takes over the context, the handle and the file descriptor; the destructor releases all
	// three.
	LibusbDevice(libusb_context* context, libusb_device_handle* handle, int fd, std::string hostPath,
	             std::string ids)
	    : fContext(context), fHandle(handle), fFd(fd), fHostPath(std::move(hostPath)), fIds(std::move(ids))
	{
	}

	~LibusbDevice() override
	{
		// The handle goes before the context it belongs to. The descriptor comes last, because
		// libusb does not close one that was passed to libusb_wrap_sys_device.
		libusb_close(fHandle);
		libusb_exit(fContext);
		close(fFd);
	}

	int Control(uint8 requestType, uint8 request, uint16 value, uint16 index, void* data, uint16 length,
	            uint32 timeoutMs) override
	{
		// libusb wants the 8-byte setup packet and the data in one block, so two bytes of data
		// make a buffer of 10. OUT data is copied in behind the setup, and IN data is copied out
		// afterwards, as far as the device filled it.
		std::vector<uint8> buffer(LIBUSB_CONTROL_SETUP_SIZE + length);
		libusb_fill_control_setup(buffer.data(), requestType, request, value, index, length);
		bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
		if (!in && length > 0)
			memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);
		libusb_transfer* transfer = libusb_alloc_transfer(0);
		if (transfer == nullptr)
			return -ENOMEM;
		libusb_fill_control_transfer(transfer, fHandle, buffer.data(), &_Done, nullptr, timeoutMs);
		int result = _Run(transfer);
		if (result >= 0 && in && result > 0)
			memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, static_cast<size_t>(result));
		return result;
	}

	int Transfer(uint8 endpointAddress, bool bulk, void* data, uint32 length) override
	{
		// libusb takes the length as a signed int, so a larger value would turn negative in the
		// casts below.
		if (length > static_cast<uint32>(INT32_MAX))
			return -EINVAL;
		libusb_transfer* transfer = libusb_alloc_transfer(0);
		if (transfer == nullptr)
			return -ENOMEM;
		// No timeout: an interrupt IN endpoint answers only when the device has something to say.
		if (bulk)
			libusb_fill_bulk_transfer(transfer, fHandle, endpointAddress, static_cast<unsigned char*>(data),
			                          static_cast<int>(length), &_Done, nullptr, 0);
		else
			libusb_fill_interrupt_transfer(transfer, fHandle, endpointAddress,
			                               static_cast<unsigned char*>(data), static_cast<int>(length),
			                               &_Done, nullptr, 0);
		return _Run(transfer);
	}

	// Called with the node's mutex held, like ReleaseInterface: fFromDriver needs no lock of its own.
	int ClaimInterface(uint8 number) override
	{
		usbdevfs_getdriver holder = {};
		holder.interface = number;
		// A holder named usbfs is another program using this interface, not a kernel driver, so
		// there is nothing to give back later. The ioctl fails when no driver is bound.
		bool kernelDriver = ioctl(fFd, USBDEVFS_GETDRIVER, &holder) == 0 &&
		                    strncmp(holder.driver, "usbfs", sizeof(holder.driver)) != 0;
		std::string driver;
		if (kernelDriver) {
			holder.driver[sizeof(holder.driver) - 1] = '\0';
			driver = holder.driver;
			if (!fTakingSaid) {
				fTakingSaid = true;
				std::string line = "input-host: taking the USB device " + fIds + " at " + fHostPath +
				                   " from the kernel's driver " + driver + "; " + driver +
				                   " gets it back when input-host exits\n";
				ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
				(void)ignored;
			}
			// Recorded before the claim detaches the driver, so there is no moment when the driver
			// is gone and unrecorded. If the claim fails, the record is withdrawn below.
			handback_taken(fHostPath, number, driver);
		}
		int result = errno_for_libusb_error(libusb_claim_interface(fHandle, number));
		if (result == 0 && kernelDriver)
			fFromDriver.insert(number);
		else if (kernelDriver)
			handback_returned(fHostPath, number);
		return result;
	}

	int ReleaseInterface(uint8 number) override
	{
		// With automatic detach, libusb binds the kernel's driver again after the release.
		int result = errno_for_libusb_error(libusb_release_interface(fHandle, number));
		// The record is dropped after the release, and only for interfaces that had a kernel
		// driver when they were claimed.
		if (fFromDriver.erase(number) != 0)
			handback_returned(fHostPath, number);
		return result;
	}

	int ActiveConfiguration(int* value) override
	{
		return errno_for_libusb_error(libusb_get_configuration(fHandle, value));
	}

	int SetConfiguration(int value) override
	{
		return errno_for_libusb_error(libusb_set_configuration(fHandle, value));
	}

	int ClearHalt(uint8 endpointAddress) override
	{
		return errno_for_libusb_error(libusb_clear_halt(fHandle, endpointAddress));
	}

	int Reset() override
	{
		// The general mapping would make NOT_FOUND -ENOENT, a plain failure; as -ENODEV it counts
		// as a disconnect, so the node stops using the old descriptors.
		int result = libusb_reset_device(fHandle);
		// NOT_FOUND: the device came back as another one (its descriptors changed).
		return result == LIBUSB_ERROR_NOT_FOUND ? -ENODEV : errno_for_libusb_error(result);
	}

	std::unique_ptr<UsbfsInterruptIn> InterruptIn(uint8 endpointAddress, uint32 length, uint32 depth,
	                                              UsbfsInterruptIn::Completion completed, int* error) override
	{
		// *error is written only when null is returned. A depth of 0 is raised to 1 below, so
		// there is at least one transfer to send.
		if (length == 0 || length > static_cast<uint32>(INT32_MAX)) {
			*error = -EINVAL;
			return nullptr;
		}
		auto in = std::make_unique<LibusbInterruptIn>(fContext, std::move(completed));
		if (!in->Make(fHandle, endpointAddress, length, std::max<uint32>(depth, 1))) {
			*error = -ENOMEM;
			return nullptr;
		}
		return in;
	}

private:
	static void LIBUSB_CALL _Done(libusb_transfer* transfer)
	{
		// The release store pairs with the acquire load in _Run, so a thread that sees the flag
		// also sees the transfer's status and length, even when another thread handled the event.
		__atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
	}

	// Submits the transfer and handles this context's events on the calling thread until it
	// has completed; a kill cancels it (from the killing thread, through the KillWaker) and the
	// cancellation is waited for. Frees the transfer. Bytes moved or a negative errno value.
	int _Run(libusb_transfer* transfer)
	{
		// Both the flag on this stack and the caller's buffer are in use until the completion has
		// run, so after a successful submit this function must not return earlier, not even when
		// killed.
		int completed = 0;
		transfer->user_data = &completed;
		int result = libusb_submit_transfer(transfer);
		if (result < 0) {
			libusb_free_transfer(transfer);
			return errno_for_libusb_error(result);
		}
		{
			// The waker's scope ends before the transfer is freed, so a late kill cannot cancel
			// freed memory. The test inside the loop covers a kill that came before the waker
			// existed, and cancelled keeps it from repeating the call.
			platform::KillWaker waker([transfer]() { libusb_cancel_transfer(transfer); });
			bool cancelled = false;
			while (__atomic_load_n(&completed, __ATOMIC_ACQUIRE) == 0) {
				if (!cancelled && platform::kill_requested()) {
					libusb_cancel_transfer(transfer);
					cancelled = true;
				}
				timeval slice = {0, 100000};
				libusb_handle_events_timeout_completed(fContext, &slice, &completed);
			}
		}
		int status = errno_for_transfer_status(transfer->status);
		int moved = transfer->actual_length;
		libusb_free_transfer(transfer);
		// A kill wins over the outcome: even a transfer that moved bytes returns -EINTR then.
		if (platform::kill_requested())
			return -EINTR;
		return status < 0 ? status : moved;
	}

	libusb_context* fContext;
	libusb_device_handle* fHandle;
	int fFd;
	const std::string fHostPath;
	const std::string fIds; // vendor:product
	bool fTakingSaid = false;
	std::set<uint8> fFromDriver; // interfaces taken from a kernel driver
};

} // namespace

// --- Completions outside libusb ---------------------------------------------------------------

UsbfsCompletions::~UsbfsCompletions()
{
	WaitIdle();
}

void UsbfsCompletions::WaitIdle()
{
	// Waits for a dispatch in progress, not for the queue to empty. Calling it from inside a
	// completion would never return, because that dispatch cannot end before the completion does.
	std::unique_lock<std::mutex> lock(fLock);
	fChanged.wait(lock, [this]() { return !fDispatching; });
}

void UsbfsCompletions::Complete(uint32 slot, int result, const uint8* bytes)
{
	// The bytes are copied, so the caller may reuse its buffer at once. The completion does not
	// run here but on a thread that calls Dispatch or HandleEvents.
	Done done{slot, result, {}};
	if (result > 0 && bytes != nullptr)
		done.bytes.assign(bytes, bytes + result);
	{
		std::lock_guard<std::mutex> guard(fLock);
		fDone.push_back(std::move(done));
	}
	fChanged.notify_all();
}

bool UsbfsCompletions::_DispatchLocked(std::unique_lock<std::mutex>& lock)
{
	// One thread dispatches at a time, which keeps completions in the order they were queued.
	// False means that nothing was queued or that another thread is already at it.
	if (fDispatching || fDone.empty())
		return false;
	fDispatching = true;
	while (!fDone.empty()) {
		Done done = std::move(fDone.front());
		fDone.pop_front();
		// Unlocked during the callback, so the callback can queue or wait for nothing held here; a
		// result added meanwhile is picked up by the same loop. The lock is held again on return.
		lock.unlock();
		fCompleted(done.slot, done.result, done.result > 0 ? done.bytes.data() : nullptr);
		HandedOn(done.result);
		lock.lock();
	}
	fDispatching = false;
	fRounds++;
	fChanged.notify_all();
	return true;
}

bool UsbfsCompletions::Dispatch()
{
	std::unique_lock<std::mutex> lock(fLock);
	return _DispatchLocked(lock);
}

void UsbfsCompletions::HandleEvents(const int* ready)
{
	std::unique_lock<std::mutex> lock(fLock);
	// A change of this counter shows that another thread finished a round while this one waited.
	// The caller must then look at its state again, though this thread delivered nothing itself.
	uint64 rounds = fRounds;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
	while (true) {
		if (ready != nullptr && __atomic_load_n(ready, __ATOMIC_ACQUIRE) != 0)
			return;
		// The request to return is used up by one thread and is remembered if nobody is waiting,
		// so the next HandleEvents returns at once.
		if (fInterrupted) {
			fInterrupted = false;
			return;
		}
		if (_DispatchLocked(lock) || fRounds != rounds)
			return;
		if (fChanged.wait_until(lock, deadline) == std::cv_status::timeout)
			return;
	}
}

void UsbfsCompletions::Interrupt()
{
	{
		// Set under the lock, so it cannot slip in between a waiter's check and its wait and be
		// missed.
		std::lock_guard<std::mutex> guard(fLock);
		fInterrupted = true;
	}
	fChanged.notify_all();
}

namespace {

// UsbfsDevice's own interrupt IN transfers: sent one at a time, in the order submitted, through
// the device's blocking Transfer on a thread of its own.
class TransferThreadIn : public UsbfsCompletions {
public:
	TransferThreadIn(UsbfsDevice& device, uint8 address, uint32 length, Completion completed)
	    : UsbfsCompletions(std::move(completed)), fDevice(device), fAddress(address), fLength(length)
	{
	}

	~TransferThreadIn() override
	{
		thread_id thread;
		{
			// The thread id is taken under the lock but the kill happens outside it, because the
			// loop needs fQueueLock to finish the transfer in service.
			std::lock_guard<std::mutex> guard(fQueueLock);
			thread = fThread;
			fThread = -1;
		}
		if (thread >= 0)
			kill_thread(thread);
		// A completion still running may submit again, which uses the queue and its lock, so it is
		// waited for before these members are destroyed.
		WaitIdle();
	}

	// The first submission starts the thread; later ones wake it from its wait for work. Slots
	// then complete in the order they were submitted.
	int Submit(uint32 slot) override
	{
		thread_id wake = -1;
		{
			std::lock_guard<std::mutex> guard(fQueueLock);
			fQueued.push_back(slot);
			if (fThread < 0)
				return _SpawnLocked();
			wake = fThread;
		}
		wake_thread(wake);
		return 0;
	}

	void Cancel(uint32 slot) override
	{
		// There are three cases. A slot still queued is removed and completed right here. The slot
		// in service sits in a blocking Transfer that only a kill can end, so its thread is given
		// up. A slot in neither place has already finished, and nothing happens.
		thread_id serving = -1;
		{
			std::lock_guard<std::mutex> guard(fQueueLock);
			auto queued = std::find(fQueued.begin(), fQueued.end(), slot);
			if (queued != fQueued.end()) {
				fQueued.erase(queued);
			} else if (fInService == static_cast<int64>(slot)) {
				fCancelled = true;
				serving = fThread;
				// Cleared under the lock, so a Submit during the kill starts a new thread instead
				// of waking the dying one.
				fThread = -1;
			} else {
				return;
			}
		}
		if (serving < 0) {
			Complete(slot, -ECANCELED, nullptr);
			return;
		}
		// Its Transfer ends with the thread (which calls the slot back); the others go on.
		kill_thread(serving);
		std::lock_guard<std::mutex> guard(fQueueLock);
		// The killed thread leaves the other queued slots behind. A new thread takes them over,
		// unless a Submit has already started one.
		if (!fQueued.empty() && fThread < 0)
			_SpawnLocked();
	}

private:
	int _SpawnLocked()
	{
		thread_id thread = spawn_thread(_Run, "usb transfer", B_NORMAL_PRIORITY + 94, this);
		if (thread < 0) {
			fQueued.clear();
			return -ENOMEM;
		}
		// spawn_thread leaves the new thread suspended, so fThread is set before the loop runs its
		// first step.
		fThread = thread;
		resume_thread(thread);
		return 0;
	}

	static status_t _Run(void* data)
	{
		static_cast<TransferThreadIn*>(data)->_Loop();
		return B_OK;
	}

	void _Loop()
	{
		std::vector<uint8> buffer(fLength);
		while (!kill_requested()) {
			uint32 slot;
			{
				std::unique_lock<std::mutex> lock(fQueueLock);
				// Waits with wait_until and not on a condition variable, so that a kill ends the
				// wait. The lock is released meanwhile, and the queue is looked at again at least
				// once per second.
				while (fQueued.empty()) {
					lock.unlock();
					status_t waited = wait_until(monotonic_time() + 1000000);
					lock.lock();
					if (waited == B_INTERRUPTED)
						return;
				}
				slot = fQueued.front();
				fQueued.pop_front();
				fInService = slot;
			}
			int result = fDevice.Transfer(fAddress, false, buffer.data(), fLength);
			{
				std::lock_guard<std::mutex> guard(fQueueLock);
				// A kill from Cancel and one from the destructor both end Transfer with -EINTR;
				// fCancelled tells them apart. A transfer that finished before the kill reached it
				// keeps its own result.
				if (fCancelled && result == -EINTR)
					result = -ECANCELED;
				fCancelled = false;
				fInService = -1;
			}
			Complete(slot, result, buffer.data());
		}
	}

	UsbfsDevice& fDevice;
	const uint8 fAddress;
	const uint32 fLength;

	std::mutex fQueueLock; // guards the fields below
	std::deque<uint32> fQueued;
	thread_id fThread = -1;
	// Wider than a slot number, so -1 for none cannot collide with any uint32 slot.
	int64 fInService = -1;
	bool fCancelled = false; // the slot in service was cancelled
};

} // namespace

std::unique_ptr<UsbfsInterruptIn> UsbfsDevice::InterruptIn(uint8 endpointAddress, uint32 length, uint32,
                                                           UsbfsInterruptIn::Completion completed, int* error)
{
	// The depth is ignored in this default, since its thread has one transfer under way at a time
	// however many slots are submitted.
	if (length == 0) {
		*error = -EINVAL;
		return nullptr;
	}
	return std::make_unique<TransferThreadIn>(*this, endpointAddress, length, std::move(completed));
}

std::unique_ptr<Node> make_usbfs_node(std::unique_ptr<UsbfsDevice> device, UsbfsDescriptors descriptors,
                                      UsbfsNodeOptions options)
{
	return std::make_unique<UsbfsNode>(std::move(device), std::move(descriptors), std::move(options));
}

std::unique_ptr<Node> make_usbfs_node(std::unique_ptr<UsbfsDevice> device, UsbfsDescriptors descriptors,
                                      std::string label)
{
	// Without a host path, messages about the device name it by its ids alone.
	UsbfsNodeOptions options;
	options.label = std::move(label);
	return make_usbfs_node(std::move(device), std::move(descriptors), std::move(options));
}

int read_usbfs_node_descriptors(const std::function<ssize_t(void* buffer, size_t length, off_t offset)>& read,
                                std::vector<uint8>* raw)
{
	// Returns 0 at the end of the data or a positive errno value, with raw then holding what was
	// read before the failure. Each read starts where raw ends, so short reads are continued: 4096
	// bytes and then 100 make 4196, and the next read returns 0.
	raw->clear();
	uint8 chunk[4096];
	while (true) {
		// Zeroed before each read: what the kernel counts but skips (a block the device sent
		// short of its wTotalLength) stays zero, not what the last read left.
		memset(chunk, 0, sizeof(chunk));
		ssize_t n = read(chunk, sizeof(chunk), static_cast<off_t>(raw->size()));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		if (n == 0)
			return 0;
		// A reader that counts more than it was asked for must not make the insert run past the
		// chunk.
		size_t counted = std::min(static_cast<size_t>(n), sizeof(chunk));
		raw->insert(raw->end(), chunk, chunk + counted);
	}
}

std::unique_ptr<Node> open_usbfs_node(const std::string& bePath, const std::string& hostPath,
                                      std::string* reason)
{
	int fd = open(hostPath.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		*reason = std::generic_category().message(errno);
		return nullptr;
	}
	// Closes the descriptor, so it serves until the descriptor passes to LibusbDevice. The message
	// is built before the call, so close cannot change the errno it reports.
	auto refuse = [&](std::string why) {
		close(fd);
		*reason = std::move(why);
		return nullptr;
	};
	struct stat st;
	if (fstat(fd, &st) != 0)
		return refuse(std::generic_category().message(errno));
	if (!S_ISCHR(st.st_mode))
		return refuse("not a character device");
	usbdevfs_connectinfo info;
	// A harmless query used as a probe: character devices other than usbfs nodes answer it with
	// ENOTTY or EINVAL.
	if (ioctl(fd, USBDEVFS_CONNECTINFO, &info) != 0) {
		int error = errno;
		if (error == ENOTTY || error == EINVAL)
			return refuse("not a usbfs device node");
		return refuse(std::string("usbfs: ") + std::generic_category().message(error));
	}

	std::vector<uint8> raw;
	int readError = read_usbfs_node_descriptors(
	    [fd](void* buffer, size_t length, off_t offset) { return pread(fd, buffer, length, offset); }, &raw);
	if (readError != 0)
		return refuse(std::string("reading the descriptors: ") + std::generic_category().message(readError));
	UsbfsDescriptors descriptors;
	std::string why;
	if (!parse_usbfs_descriptors(raw.data(), raw.size(), &descriptors, &why))
		return refuse(why);

	static std::once_flag noDiscovery;
	// With a null context the option becomes the default for contexts made later, so it has to be
	// set before the first libusb_init here, and once per process is enough.
	std::call_once(noDiscovery, []() { libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY); });
	libusb_context* context = nullptr;
	int result = libusb_init(&context);
	if (result < 0)
		return refuse(std::string("libusb: ") + libusb_error_name(result));
	libusb_device_handle* handle = nullptr;
	result = libusb_wrap_sys_device(context, static_cast<intptr_t>(fd), &handle);
	if (result < 0) {
		libusb_exit(context);
		return refuse(std::string("libusb: ") + libusb_error_name(result));
	}
	// ClaimInterface and ReleaseInterface rely on this: the claim detaches the kernel's driver and
	// the release binds it again.
	libusb_set_auto_detach_kernel_driver(handle, 1);
	char ids[16];
	snprintf(ids, sizeof(ids), "%04x:%04x", unsigned(descriptors.device.vendor_id),
	         unsigned(descriptors.device.product_id));
	UsbfsNodeOptions options;
	options.hostPath = hostPath;
	options.label = bePath;
	// From here the device owns the context, the handle and the descriptor, so refuse must not be
	// used any more. The ids were formatted above, before the descriptors are moved away.
	return make_usbfs_node(std::make_unique<LibusbDevice>(context, handle, fd, hostPath, ids),
	                       std::move(descriptors), std::move(options));
}

} // namespace platform::usbraw
