#include "UsbipDeviceServer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace usbip {

using platform::usbdevice::ReportCursor;
using platform::usbdevice::UsbControlResult;
using platform::usbdevice::UsbControlStatus;
using platform::usbdevice::UsbReport;
using platform::usbdevice::UsbSetupPacket;

namespace {

constexpr uint8 kDirectionIn = 0x80;

bool is_in(uint8 address)
{
	return (address & kDirectionIn) != 0;
}

} // namespace

UsbipDeviceServer::UsbipDeviceServer(platform::usbdevice::UsbDeviceModel* model, UsbipServerOptions options)
    : fModel(model), fOptions(std::move(options))
{
}

bool UsbipDeviceServer::Receive(const uint8* bytes, size_t length, bigtime_t now)
{
	if (!fError.empty())
		return false;
	fInput.insert(fInput.end(), bytes, bytes + length);
	size_t offset = 0;
	for (;;) {
		UsbipCommand command;
		size_t taken = 0;
		DecodeResult result =
		    decode_command(fInput.data() + offset, fInput.size() - offset, &command, &taken, &fError);
		if (result == DecodeResult::kMalformed) {
			if (fError.empty())
				fError = "malformed command";
			return false;
		}
		if (result == DecodeResult::kIncomplete)
			break;
		offset += taken;
		_Command(command, now);
	}
	fInput.erase(fInput.begin(), fInput.begin() + long(offset));
	Advance(now);
	return true;
}

void UsbipDeviceServer::_Command(const UsbipCommand& command, bigtime_t now)
{
	if (command.command == kCmdUnlink) {
		auto found = std::find_if(fPending.begin(), fPending.end(),
		                          [&](const Urb& urb) { return urb.seqnum == command.unlinkSeqnum; });
		if (found != fPending.end()) {
			fPending.erase(found);
			append_ret_unlink(&fOutput, command.seqnum, -ECONNRESET);
		} else {
			append_ret_unlink(&fOutput, command.seqnum, 0);
		}
		return;
	}
	if (command.ep == 0) {
		_Control(command);
		return;
	}
	uint8 address = uint8(command.ep | (command.direction == kDirIn ? kDirectionIn : 0));
	const usb_endpoint_descriptor* endpoint = fModel->EndpointByAddress(address);
	bool isochronous = endpoint != nullptr && (endpoint->attributes & 3) == 1;
	if (endpoint == nullptr || isochronous || command.packets > 0) {
		append_ret_submit(&fOutput, command.seqnum, -EPIPE, 0, 0, nullptr, 0);
		return;
	}
	if (fModel->EndpointHalted(address)) {
		append_ret_submit(&fOutput, command.seqnum, -EPIPE, 0, command.packets, nullptr, 0);
		return;
	}
	if (!is_in(address)) {
		// actual_length = transfer_buffer_length, and no data back: sending the data back
		// breaks the link.
		append_ret_submit(&fOutput, command.seqnum, 0, command.transferLength, command.packets, nullptr, 0);
		return;
	}
	fPending.push_back({command.seqnum, address, command.transferLength, command.packets});
	const usb_endpoint_descriptor* reports = fModel->ReportEndpoint();
	if (!fStarted && reports != nullptr && reports->endpoint_address == address) {
		// The host polls for the first time: the first report is made now.
		fStarted = true;
		fStart = now;
		fReportAddress = address;
	}
}

void UsbipDeviceServer::_Control(const UsbipCommand& command)
{
	UsbSetupPacket setup;
	std::memcpy(&setup, command.setup, sizeof(setup));
	// Whether data follows the answer is the header's direction (the kernel reads
	// actual_length bytes after it for an IN pipe, none for an OUT one). A setup packet whose
	// data stage goes the other way cannot be answered without breaking the stream: it
	// stalls, with no data. Without a data stage (wLength 0) either direction will do.
	bool in = command.direction == kDirIn;
	bool setupIn = (setup.requestType & kDirectionIn) != 0;
	if (setup.length > 0 && setupIn != in) {
		append_ret_submit(&fOutput, command.seqnum, -EPIPE, 0, command.packets, nullptr, 0);
		return;
	}
	// Never more than the URB's buffer holds.
	setup.length = uint16(std::min<uint32>(setup.length, command.transferLength));
	std::vector<uint8> buffer;
	if (in)
		buffer.assign(setup.length, 0);
	else
		buffer.assign(command.data.begin(),
		              command.data.begin() + std::min<size_t>(setup.length, command.data.size()));
	if (!in)
		setup.length = uint16(buffer.size());
	UsbControlResult result = fModel->Control(setup, buffer.empty() ? nullptr : buffer.data());
	if (result.status != UsbControlStatus::kDone) {
		append_ret_submit(&fOutput, command.seqnum, -EPIPE, 0, command.packets, nullptr, 0);
		return;
	}
	if (in)
		append_ret_submit(&fOutput, command.seqnum, 0, result.length, command.packets, buffer.data(),
		                  result.length);
	else
		append_ret_submit(&fOutput, command.seqnum, 0, command.transferLength, command.packets, nullptr, 0);
	// A CLEAR_FEATURE(ENDPOINT_HALT) lets the reports that wait go out again.
	_Serve();
}

void UsbipDeviceServer::_Answer(const Urb& urb, const UsbReport& report)
{
	fSent++;
	if (report.error) {
		append_ret_submit(&fOutput, urb.seqnum, fOptions.errorStatus, 0, urb.packets, nullptr, 0);
		if (fOptions.errorStatus == -EPIPE) {
			fModel->HaltEndpoint(urb.address);
			_StallPending(urb.address);
		}
		return;
	}
	if (report.data.size() > urb.length) {
		append_ret_submit(&fOutput, urb.seqnum, -EOVERFLOW, 0, urb.packets, nullptr, 0);
		return;
	}
	append_ret_submit(&fOutput, urb.seqnum, 0, uint32(report.data.size()), urb.packets, report.data.data(),
	                  report.data.size());
}

void UsbipDeviceServer::_StallPending(uint8 address)
{
	for (auto urb = fPending.begin(); urb != fPending.end();) {
		if (urb->address == address) {
			append_ret_submit(&fOutput, urb->seqnum, -EPIPE, 0, urb->packets, nullptr, 0);
			urb = fPending.erase(urb);
		} else {
			++urb;
		}
	}
}

// Gives the reports that wait to the URBs that wait on the report endpoint, oldest first.
void UsbipDeviceServer::_Serve()
{
	if (fReportAddress < 0)
		return;
	uint8 address = uint8(fReportAddress);
	if (fModel->EndpointHalted(address)) {
		_StallPending(address);
		return;
	}
	while (!fWaiting.empty()) {
		auto urb = std::find_if(fPending.begin(), fPending.end(),
		                        [&](const Urb& u) { return u.address == address; });
		if (urb == fPending.end())
			break;
		Urb taken = *urb;
		fPending.erase(urb);
		UsbReport report = std::move(fWaiting.front());
		fWaiting.pop_front();
		_Answer(taken, report);
		if (fModel->EndpointHalted(address))
			break;
	}
	// X: after-last fail, or reports that ended on a malformed line: once the reports are used
	// up every transfer fails as an error line's does.
	if (fEnded && fWaiting.empty() && (fFailedEnd || fModel->Description().afterLastFail) &&
	    !fModel->EndpointHalted(address)) {
		for (auto urb = fPending.begin(); urb != fPending.end();) {
			if (urb->address != address) {
				++urb;
				continue;
			}
			append_ret_submit(&fOutput, urb->seqnum, fOptions.errorStatus, 0, urb->packets, nullptr, 0);
			urb = fPending.erase(urb);
			if (fOptions.errorStatus == -EPIPE) {
				fModel->HaltEndpoint(address);
				_StallPending(address);
				break;
			}
		}
	}
}

void UsbipDeviceServer::Advance(bigtime_t now)
{
	if (!fStarted) {
		return;
	}
	ReportCursor& reports = fModel->Reports();
	while (!fEnded) {
		if (!reports.HasPending() && !_MayPull())
			break;
		std::string error;
		ReportCursor::State state = reports.Fill(&error);
		if (state == ReportCursor::State::kInterrupted)
			break;
		if (state == ReportCursor::State::kEnd || state == ReportCursor::State::kFailed) {
			fEnded = true;
			if (state == ReportCursor::State::kFailed) {
				fFailedEnd = true;
				fReportError = error;
				if (fOptions.reportProblem)
					fOptions.reportProblem(error);
			}
			break;
		}
		bigtime_t due = fStart + (reports.Pending().time - reports.FirstTime());
		if (due > now)
			break;
		UsbReport report = reports.Take();
		fModel->AsSent(&report);
		if (!fOptions.keepAll && !fWaiting.empty()) {
			fWaiting.pop_front();
			fLost++;
		}
		fWaiting.push_back(std::move(report));
		_Serve();
	}
	_Serve();
}

void UsbipDeviceServer::EndPulls()
{
	// The flag first: a pull that begins after the interrupt was taken would wait again.
	fPullsEnded.store(true, std::memory_order_release);
	fModel->Reports().Interrupt();
}

// Answers go out before the next report is pulled: a pipe's pull waits for its writer, and
// what was answered must not wait with it. A stream is pulled only when the host waits.
bool UsbipDeviceServer::_MayPull() const
{
	if (!fOutput.empty() || fPullsEnded.load(std::memory_order_acquire))
		return false;
	if (!fOptions.pullWhenAsked)
		return true;
	if (!fWaiting.empty() || fReportAddress < 0)
		return false;
	return std::any_of(fPending.begin(), fPending.end(),
	                   [&](const Urb& urb) { return urb.address == uint8(fReportAddress); });
}

bigtime_t UsbipDeviceServer::NextDeadline() const
{
	if (!fStarted || fEnded)
		return kNoDeadline;
	ReportCursor& reports = fModel->Reports();
	if (!reports.HasPending()) {
		// The next pull: at once when it may be made (a pull that was interrupted, answers
		// written), else when more bytes come or the socket takes the answers.
		return _MayPull() ? 0 : kNoDeadline;
	}
	return fStart + (reports.Pending().time - reports.FirstTime());
}

} // namespace usbip
