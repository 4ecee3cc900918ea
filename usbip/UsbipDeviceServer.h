// The device side of a USB/IP link, as a pure state machine over a USB device model: bytes
// from the host controller in, answers out, reports made at their times.
//
// - CMD_SUBMIT on endpoint 0 is a control transfer, answered at once by the model's Control:
//   an IN transfer returns the bytes read, an OUT one actual_length = transfer_buffer_length
//   and no data; a refused request answers -EPIPE (a stall). IN or OUT is the header's
//   direction (the pipe's, from which the kernel decides whether data follows an answer); a
//   setup packet with a data stage the other way answers -EPIPE and no data.
// - CMD_SUBMIT IN on the device's report endpoint (UsbDeviceModel::ReportEndpoint) waits until
//   a report is there for it. Reports are made as a real tablet makes them: the first when the
//   host first polls, each later one its time after the first one's (times from the file),
//   in the device's present mode (mouse or tablet). A report waits in the endpoint until an
//   URB takes it; one not taken before the next is made is replaced and counted as lost, or,
//   with keepAll, every report waits in turn. A report longer than the URB's buffer answers
//   -EOVERFLOW (and is used up); an error line answers errorStatus (-EPROTO unless told
//   otherwise), and -EPIPE also halts the endpoint: a halted endpoint answers every URB with
//   -EPIPE until CLEAR_FEATURE(ENDPOINT_HALT). Once the reports are used up URBs wait for
//   ever, or, with X: after-last fail, are answered as an error line is. Reports that end on
//   a malformed line (met as a stream is read) end as with X: after-last fail, whatever the
//   file's X: after-last says, and the line's error is handed to reportProblem when met.
// - CMD_SUBMIT IN on another endpoint waits for ever (until it is unlinked or the link ends);
//   OUT on an interrupt or bulk endpoint takes every byte; any other transfer (isochronous,
//   an endpoint the configuration lacks) answers -EPIPE.
// - CMD_UNLINK answers RET_UNLINK with its own seqnum: -ECONNRESET when the URB was still
//   waiting (it is dropped, and never answered), 0 when it had been answered already.
// A stream that cannot be read on (an unknown command, a length beyond reason) ends the link.
//
// Time is the caller's: every call is given "now" (monotonic microseconds). Nothing blocks
// but the report source's pull (a regular file's read; a pipe's reader waits for its writer),
// which is never made while answers wait to be written (NextDeadline is then "at once"), nor
// after EndPulls.
//
// Threads: one thread at a time (the link's); no locks of its own. reportProblem is called
// on that thread. EndPulls alone may be called from any thread (an atomic flag and the
// source's Interrupt).
#pragma once

#include <SupportDefs.h>
#include <UsbDeviceModel.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "UsbipProtocol.h"

namespace usbip {

struct UsbipServerOptions {
	bool keepAll = false;        // every report waits in turn instead of the newest replacing it
	int32 errorStatus = -EPROTO; // what an E: <time> error line answers
	// The reports come from a stream (a pipe) whose pull waits for its writer: a report is
	// pulled only when the host waits for one (an URB on the report endpoint, no report
	// waiting), so that no pull waits while the host's requests go unread.
	bool pullWhenAsked = false;
	// Told, once, why the reports ended early (a malformed line met as they were read), when
	// that is met; may be empty.
	std::function<void(const std::string&)> reportProblem = nullptr;
};

constexpr bigtime_t kNoDeadline = INT64_MAX;

class UsbipDeviceServer {
public:
	UsbipDeviceServer(platform::usbdevice::UsbDeviceModel* model, UsbipServerOptions options);

	// Bytes read from the link. False once the stream is malformed (Error() says why).
	bool Receive(const uint8* bytes, size_t length, bigtime_t now);
	// Makes the reports that are due by now and answers the URBs they can answer.
	void Advance(bigtime_t now);
	// The answers not written yet, in order; the caller takes bytes from the front.
	std::vector<uint8>& Output() { return fOutput; }
	// When Advance has work next; kNoDeadline until more bytes come.
	bigtime_t NextDeadline() const;

	// The reports (error lines too) given to transfers, whatever they answered, counted as
	// the answer is queued; the reports replaced by the next before a transfer took them.
	uint64 Sent() const { return fSent; }
	uint64 Lost() const { return fLost; }
	// Whether a pull may wait (for a pipe's writer).
	bool PullMayWait() { return fModel->Reports().MayWait(); }
	// No report is pulled from now on, and a pull that waits ends: the host has gone (the
	// link's peer hung up), so no writer need be waited for. Any thread.
	void EndPulls();
	// Every report has been made and taken (or lost).
	bool ReportsUsedUp() const { return fEnded && fWaiting.empty(); }
	// Why the stream was refused, or why the reports ended early (a malformed line met while
	// they were read); empty otherwise.
	const std::string& Error() const { return fError; }
	const std::string& ReportError() const { return fReportError; }

private:
	struct Urb {
		uint32 seqnum;
		uint8 address; // the endpoint's address (bit 7: IN)
		uint32 length;
		int32 packets;
	};

	void _Command(const UsbipCommand& command, bigtime_t now);
	void _Control(const UsbipCommand& command);
	void _Answer(const Urb& urb, const platform::usbdevice::UsbReport& report);
	void _Serve();
	void _StallPending(uint8 address);
	// Whether the next report may be pulled now (see pullWhenAsked).
	bool _MayPull() const;

	platform::usbdevice::UsbDeviceModel* fModel;
	const UsbipServerOptions fOptions;
	std::vector<uint8> fInput;
	std::vector<uint8> fOutput;
	std::string fError;
	std::string fReportError;

	std::deque<Urb> fPending;                            // IN URBs that wait, in order
	std::deque<platform::usbdevice::UsbReport> fWaiting; // reports made and not taken
	int fReportAddress = -1;                             // the report endpoint, once polled
	bool fStarted = false;
	bigtime_t fStart = 0;
	bool fEnded = false;     // the source has no more reports
	bool fFailedEnd = false; // ... because it failed (a malformed line)
	std::atomic<bool> fPullsEnded{false};
	uint64 fSent = 0;
	uint64 fLost = 0;
};

} // namespace usbip
