#include "VirtualDeviceNode.h"

#include <InputHost.h>
#include <ReplayClock.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "RawModelRequests.h"
#include "UnplugWatcher.h"
#include "UsbRawInternal.h"

namespace platform::usbraw {

namespace {

using usbdevice::ReportCursor;
using usbdevice::UsbControlStatus;
using usbdevice::UsbDeviceModel;
using usbdevice::UsbReport;

// A transfer that waits past the last report sleeps in turns of this length (the watcher or a
// kill wakes it earlier); only to keep deadlines far from overflowing the clock arithmetic.
constexpr bigtime_t kLongWait = 3600LL * 1000000;
// A transfer that waits while another thread pulls the next report looks again this often
// (the puller also wakes it).
constexpr bigtime_t kPullWait = 10000;

class VirtualDeviceNode : public Node {
public:
	VirtualDeviceNode(const std::string& bePath, std::unique_ptr<UsbDeviceModel> model,
	                  std::shared_ptr<usbdevice::ModifierTimeline> modifiers, int fd)
	    : fBePath(bePath), fLink(std::make_shared<NodeLink>(fd)), fModel(std::move(model)),
	      fModifiers(std::move(modifiers))
	{
		// A pull that waits for a pipe's writer ends when the device is unplugged.
		UsbDeviceModel* device = fModel.get();
		fLink->SetWakeHook([device] { device->Reports().Interrupt(); });
		if (fd >= 0)
			watch_link(fLink);
	}

	~VirtualDeviceNode() override
	{
		// The watcher may still hold a reference for a check in flight: the descriptor
		// then closes with that last reference, and the hook no longer reaches the model.
		fLink->SetWakeHook(nullptr);
		if (fLink->Fd() >= 0)
			unwatch_link(fLink);
	}

	int Ioctl(uint32 command, usb_raw_request* request) override;

private:
	int _Strings(usb_raw_request* request);
	int _GetDescriptor(usb_raw_request* request);
	int _SetConfiguration(usb_raw_request* request);
	int _Control(usb_raw_request* request);
	int _Transfer(usb_raw_request* request);
	void _Deliver(const UsbReport& report);
	void _Send(const UsbReport& report, usb_raw_request* request);

	const std::string fBePath;
	std::shared_ptr<NodeLink> fLink; // outlives the model, whose reports may read its descriptor
	std::unique_ptr<UsbDeviceModel> fModel;
	std::shared_ptr<usbdevice::ModifierTimeline> fModifiers; // null: no M: lines

	std::mutex fLock;      // guards the transfer state below and the model's report cursor
	bool fPulling = false; // a thread pulls the next report (the cursor is its meanwhile)
	bool fEnded = false;   // the reports are used up, or ended by a malformed line
	bool fFailedEnd = false;
	bool fStarted = false; // fStart is set (the real clock's time of the first report)
	bigtime_t fStart = 0;
	bool fExhaustedReported = false;
};

void VirtualDeviceNode::_Deliver(const UsbReport& report)
{
	platform::set_thread_modifiers(fModifiers != nullptr ? fModifiers->MaskAt(report.time) : 0);
	if (platform::replay_clock_enabled())
		platform::set_thread_clock(report.time);
}

// With fLock held: the transfer gets the report as the device sends it (the report stays the
// cursor's, whose buffer then holds the next one), the calling thread its time and modifiers.
void VirtualDeviceNode::_Send(const UsbReport& report, usb_raw_request* request)
{
	auto& transfer = request->transfer;
	_Deliver(report);
	if (report.error) {
		transfer.status = USB_RAW_STATUS_FAILED;
		return;
	}
	const std::vector<uint8>& bytes = fModel->SentBytes(report);
	if (bytes.size() > transfer.length) {
		transfer.status = USB_RAW_STATUS_OVERFLOW;
		return;
	}
	if (!bytes.empty())
		std::memcpy(transfer.data, bytes.data(), bytes.size());
	transfer.length = uint32(bytes.size());
	transfer.status = USB_RAW_STATUS_SUCCESS;
}

int VirtualDeviceNode::_Strings(usb_raw_request* request)
{
	auto& query = request->string;
	const std::vector<uint8>* descriptor = fModel->StringDescriptor(query.string_index);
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

int VirtualDeviceNode::_GetDescriptor(usb_raw_request* request)
{
	auto& query = request->descriptor;
	const std::vector<uint8>* bytes = fModel->Descriptor(query.type, query.index);
	if (bytes == nullptr || (query.length > 0 && query.data == nullptr)) {
		query.status = query.type == USB_DESCRIPTOR_CONFIGURATION ? USB_RAW_STATUS_INVALID_CONFIGURATION
		                                                          : USB_RAW_STATUS_FAILED;
		return 0;
	}
	size_t delivered = std::min<size_t>(bytes->size(), query.length);
	if (delivered > 0)
		std::memcpy(query.data, bytes->data(), delivered);
	query.length = uint32(delivered);
	query.status = USB_RAW_STATUS_SUCCESS;
	return 0;
}

int VirtualDeviceNode::_SetConfiguration(usb_raw_request* request)
{
	auto& set = request->config_set;
	// Once per device set-up: the link count itself, not only what was noticed.
	if (fLink->Check()) {
		set.status = USB_RAW_STATUS_DISCONNECTED;
		return -ENODEV;
	}
	set.status = fModel->SetConfiguration(set.config_index) ? USB_RAW_STATUS_SUCCESS
	                                                        : USB_RAW_STATUS_INVALID_CONFIGURATION;
	return 0;
}

int VirtualDeviceNode::_Control(usb_raw_request* request)
{
	auto& control = request->control;
	usbdevice::UsbSetupPacket setup = {control.request_type, control.request, control.value, control.index,
	                                   control.length};
	usbdevice::UsbControlResult result = fModel->Control(setup, static_cast<uint8*>(control.data));
	switch (result.status) {
	case UsbControlStatus::kDone:
		control.length = result.length;
		control.status = USB_RAW_STATUS_SUCCESS;
		break;
	case UsbControlStatus::kStalled:
		control.status = USB_RAW_STATUS_STALLED;
		break;
	case UsbControlStatus::kNoSuchInterface:
		control.status = USB_RAW_STATUS_INVALID_INTERFACE;
		break;
	case UsbControlStatus::kNoBuffer:
		control.status = USB_RAW_STATUS_FAILED;
		break;
	}
	return 0;
}

int VirtualDeviceNode::_Transfer(usb_raw_request* request)
{
	auto& transfer = request->transfer;
	bool halted = false;
	const usb_endpoint_descriptor* endpoint =
	    fModel->TransferEndpoint(transfer.interface_index, transfer.endpoint_index, &halted);
	if (endpoint == nullptr) {
		transfer.status = USB_RAW_STATUS_INVALID_ENDPOINT;
		return 0;
	}
	if (transfer.length > 0 && transfer.data == nullptr) {
		transfer.status = USB_RAW_STATUS_FAILED;
		return 0;
	}
	if (halted) {
		transfer.status = USB_RAW_STATUS_STALLED;
		return 0;
	}
	if ((endpoint->endpoint_address & 0x80) == 0) {
		transfer.status = USB_RAW_STATUS_SUCCESS;
		return 0;
	}

	ReportCursor& reports = fModel->Reports();
	const bool replay = platform::replay_clock_enabled();
	for (;;) {
		if (platform::kill_requested()) {
			transfer.status = USB_RAW_STATUS_ABORTED;
			return -EINTR;
		}
		if (fLink->Unplugged()) {
			transfer.status = USB_RAW_STATUS_DISCONNECTED;
			return -ENODEV;
		}
		// Under the replay clock a report is due as soon as it is read: the real clock only
		// times a wait, and is read then.
		bigtime_t now = replay ? 0 : platform::monotonic_time();
		bigtime_t wait = kLongWait; // from now
		bigtime_t deadline = -1;    // when set: the wait's end
		bool pull = false;
		bool reportExhausted = false;
		bool failNow = false;
		bool deliver = false; // the transfer has its report
		{
			std::lock_guard<std::mutex> lock(fLock);
			if (fPulling) {
				wait = kPullWait;
			} else if (!fEnded && !reports.HasPending()) {
				fPulling = true;
				pull = true;
			} else if (fEnded) {
				reportExhausted = !fExhaustedReported;
				fExhaustedReported = true;
				failNow = fFailedEnd || fModel->Description().afterLastFail;
			} else {
				if (!fStarted && !replay) {
					fStarted = true;
					fStart = now;
				}
				bigtime_t due = fStart + (reports.Pending().time - reports.FirstTime());
				if (replay || now >= due) {
					_Send(reports.Pending(), request);
					reports.Drop();
					deliver = true;
				} else {
					deadline = due;
				}
			}
		}
		if (pull) {
			ReportCursor::State state = ReportCursor::State::kInterrupted;
			std::string error;
			try {
				// Only a source that may wait (a pipe) needs a kill to end its wait.
				std::optional<platform::KillWaker> waker;
				if (reports.MayWait())
					waker.emplace([&reports] { reports.Interrupt(); });
				if (!platform::kill_requested() && !fLink->Unplugged())
					state = reports.Fill(&error);
			} catch (const std::bad_alloc&) {
				// Out of memory while reading: the node ends here (rather than leaving
				// fPulling set, and every later transfer waiting for a pull that never ends).
				state = ReportCursor::State::kFailed;
				error = "usbraw: no memory to read a virtual device's reports; it stops streaming";
			}
			{
				std::lock_guard<std::mutex> lock(fLock);
				fPulling = false;
				if (state == ReportCursor::State::kEnd || state == ReportCursor::State::kFailed)
					fEnded = true;
				if (state == ReportCursor::State::kFailed)
					fFailedEnd = true;
				// Under the replay clock a report is due as soon as it is read: the thread that
				// read it takes it at once rather than going round again.
				if (replay && state == ReportCursor::State::kPending && reports.HasPending()) {
					_Send(reports.Pending(), request);
					reports.Drop();
					deliver = true;
				}
			}
			if (state == ReportCursor::State::kFailed)
				report_node_problem(error);
			fLink->WakeAll();
			if (!deliver)
				continue;
		}
		if (reportExhausted)
			notify_node_exhausted(fBePath);
		if (failNow) {
			transfer.status = USB_RAW_STATUS_FAILED;
			return 0;
		}
		if (deliver)
			return 0;
		if (deadline < 0)
			deadline = (replay ? platform::monotonic_time() : now) + wait;
		if (fLink->Wait(deadline) == B_INTERRUPTED) {
			transfer.status = USB_RAW_STATUS_ABORTED;
			return -EINTR;
		}
	}
}

int VirtualDeviceNode::Ioctl(uint32 command, usb_raw_request* request)
{
	if (request == nullptr)
		return -EFAULT;
	if (fLink->Unplugged()) {
		if (command != USB_RAW_COMMAND_GET_VERSION)
			request->device.status = USB_RAW_STATUS_DISCONNECTED;
		return -ENODEV;
	}
	int result = 0;
	if (answer_enumeration_request(*fModel, command, request, &result))
		return result;
	switch (command) {
	case USB_RAW_COMMAND_GET_VERSION:
		request->version.version = fModel->Description().version;
		return 0;
	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
		return _Strings(request);
	case USB_RAW_COMMAND_SET_CONFIGURATION:
		return _SetConfiguration(request);
	case USB_RAW_COMMAND_GET_DESCRIPTOR:
		return _GetDescriptor(request);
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

std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath,
                                               std::unique_ptr<UsbDeviceModel> model,
                                               std::shared_ptr<usbdevice::ModifierTimeline> modifiers, int fd)
{
	return std::make_unique<VirtualDeviceNode>(bePath, std::move(model), std::move(modifiers), fd);
}

std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath,
                                               usbdevice::VirtualDeviceContents contents, int fd)
{
	auto modifiers = std::make_shared<usbdevice::ModifierTimeline>();
	for (const usbdevice::VirtualModifiers& line : contents.modifiers)
		modifiers->Add(line);
	auto reports = std::make_unique<usbdevice::MemoryReportSource>(std::move(contents.reports));
	auto model = std::make_unique<UsbDeviceModel>(std::move(contents), std::move(reports));
	return make_virtual_device_node(bePath, std::move(model), std::move(modifiers), fd);
}

std::unique_ptr<Node>
open_virtual_device_reader(const std::string& bePath,
                           const std::shared_ptr<usbdevice::VirtualDeviceReader>& reader, int fd,
                           std::string* reason)
{
	if (!reader->ReadDescription(reason)) {
		if (fd >= 0)
			::close(fd);
		return nullptr;
	}
	// The reader stays alive with the node: its reports read through it.
	struct ReaderSource : usbdevice::ReportSource {
		std::shared_ptr<usbdevice::VirtualDeviceReader> reader;
		std::unique_ptr<usbdevice::ReportSource> source;
		Result Next(UsbReport* report, std::string* error) override { return source->Next(report, error); }
		void Interrupt() override { source->Interrupt(); }
		bool MayWait() const override { return source->MayWait(); }
	};
	auto source = std::make_unique<ReaderSource>();
	source->reader = reader;
	source->source = reader->Reports();
	auto model = std::make_unique<UsbDeviceModel>(reader->Description(), std::move(source));
	return make_virtual_device_node(bePath, std::move(model), reader->Modifiers(), fd);
}

std::unique_ptr<Node> open_virtual_device(const std::string& bePath, const std::string& hostPath,
                                          std::string* reason)
{
	// The descriptor is kept for unplug detection (st_nlink drops to 0 with the last link) and
	// for the unplug watcher's inotify watch; the file is read through it.
	int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*reason = hostPath + ": " + std::generic_category().message(errno);
		return nullptr;
	}
	auto reader = std::make_shared<usbdevice::VirtualDeviceReader>(fd, hostPath);
	return open_virtual_device_reader(bePath, reader, fd, reason);
}

} // namespace platform::usbraw
