// InterruptStream: one interrupt IN endpoint of a real device, read ahead.
//
// A host controller polls an interrupt endpoint only while a transfer is queued for it; a
// report the device makes while none is queued waits in the device and is replaced by its next
// one, or merged into it. A reader that sends one transfer, processes what it got and pauses
// before the next leaves the endpoint unpolled for all that time. The stream therefore keeps
// transfers queued at all times (kDepth of them, through UsbfsDevice::InterruptIn: the kernel's
// own HID driver keeps one, sending the next from the completion of the last; here a transfer
// that completed in a Read is sent again by the next Read, once its report has been handed on,
// so that no submission lies between a report's completion and its reader, and the others stay
// queued meanwhile), and hands the completed transfers to Read in the order they completed, one
// per Read, each as that one transfer would have ended: its bytes, or its error.
//
// Bounded: at most `capacity` completed transfers wait for a reader. When one more completes,
// the oldest is dropped and counted; the first drop of a run and, when the reader has caught
// up, how many were dropped, are said on standard error (one line each). (Completed transfers
// wait here only when another thread handled the device's events while no reader did, or one
// handling found several; those that wait at the device are not dropped, and while kDepth have
// completed there and none is queued, the device waits to be polled: what it makes meanwhile is
// lost at the device, uncounted. A reader that finds every transfer it left queued completed
// when it comes back says so once on standard error, and at the end how many times it happened
// when more than once.)
//
// Errors, after TransferRetry: a bus error (EPROTO, EILSEQ, ETIME ...) is handed to the reader
// as that transfer's result; the other transfers are cancelled, and all are sent again after a
// growing delay (counted from the failure); a stall is cleared first; errors that go on for a
// second reset the device once (the reset function given, which also restores what the device
// had been told) and are said on standard error once; a transfer that succeeds after that is
// said too. A report longer than asked (EOVERFLOW) is handed on and that transfer sent again at
// once. ENODEV or ESHUTDOWN end the stream: once the transfers completed before are taken,
// every Read fails with -ENODEV. A transfer that completes with its bytes after a failure,
// before its cancellation took, is handed on after the failure.
//
// Threads. The stream has no thread of its own. Each transfer's completion (_Completed) runs on
// whichever thread handles the device's events: a reader inside Read, or another thread in a
// control request of the same device, or Stop; it takes fLock and queues the result. Inside a
// Read it leaves the transfer to be sent again by the next Read (which first sends every
// transfer not queued); on any other thread it sends it, and any the reader left, from there
// (UsbfsInterruptIn::Submit, with fLock held: it does not block). Read, called from any thread
// (several at once), takes a queued transfer if there is one; else
// it handles the device's events itself (UsbfsInterruptIn::HandleEvents, no lock of the stream
// held), so that a completion wakes the reader itself and no other thread. After a failure the
// first Read that finds nothing queued and every transfer called back recovers, on its thread,
// with no lock held: clears the halt or resets the device (both block), waits out the delay
// (wait_until: a kill ends it with -EINTR, Stop with -ECANCELED), then sends all transfers
// again. A killed reader returns -EINTR at once (a KillWaker interrupts its event handling);
// the transfers stay queued. Stop, from any thread but a completion, marks the stream stopped,
// cancels the transfers, interrupts whoever handles events and wakes readers in a delay, so a
// waiting Read returns -ECANCELED; then it handles events itself until every transfer has been
// called back, so that none is freed while a completion may still run, and waits for a reader
// that recovers to end its recovery (a clear-halt or reset under way is not cut short; one that
// sees the stream stopped resets nothing more, waits no delay and sends nothing), so that the
// device is left alone once Stop returns. fLock guards everything
// below it and is held only to move items and decide, never while anything blocks except the
// Submit and Cancel calls. The device must outlive the stream.
#pragma once

#include <OS.h>
#include <SupportDefs.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransferRetry.h"

namespace platform::usbraw {

class UsbfsDevice;
class UsbfsInterruptIn;

class InterruptStream {
public:
	static constexpr size_t kCapacity = 32;
	// Transfers kept queued for the endpoint at a time (one fewer between a Read that took a
	// report and the next). Between two reads nobody takes the completed ones: a reader away for
	// longer than kDepth - 1 reports leaves the endpoint unpolled. 16 of them cover 75 ms at 5 ms
	// a report.
	static constexpr uint32 kDepth = 16;

	// address: the IN endpoint; transferLength: the length of each transfer sent (at least the
	// endpoint's packet size, so that a report of any length the device may send fits); label
	// names the node in the lines said; reset resets the device and restores its state (0 or a
	// negative errno value).
	InterruptStream(UsbfsDevice& device, uint8 address, uint32 transferLength, std::string label,
	                std::function<int()> reset, size_t capacity = kCapacity, uint32 depth = kDepth);
	~InterruptStream();
	InterruptStream(const InterruptStream&) = delete;
	InterruptStream& operator=(const InterruptStream&) = delete;

	// Makes the transfers and sends them: B_OK, or the negative errno value of what could not
	// be made. A transfer that cannot be sent is a failed one (see above).
	status_t Start();
	// Cancels the transfers and makes every Read that waits or comes later, once the completed
	// transfers are taken, fail with -ECANCELED; returns once every transfer has been called
	// back and a recovery in progress (a clear-halt, a reset) has ended. Called by the
	// destructor; not from a completion, nor from the reset function.
	void Stop();

	// The oldest completed transfer: its bytes copied into data and their number, or its
	// negative errno value; -EOVERFLOW when it holds more than length bytes (as a transfer of
	// length bytes would have ended); -ENODEV once the device is gone; -EINTR when the calling
	// thread is killed while it waits.
	int Read(void* data, uint32 length);

	uint64 Dropped() const;
	uint8 Address() const { return fAddress; }
	uint32 TransferLength() const { return fTransferLength; }

private:
	struct Completed {
		int result; // bytes moved, or a negative errno value
		std::vector<uint8> bytes;
	};
	enum class State {
		kStreaming,  // transfers queued, each sent again once its report is handed on
		kFailed,     // a transfer failed: the others cancelled, a Read is to recover
		kRecovering, // a Read clears, resets or waits, then sends them all again
		kGone,       // the device went away
		kStopped,
	};

	void _Completed(uint32 slot, int result, const uint8* bytes);
	// With fLock held; lines to say are added to *say.
	void _PushLocked(int result, const uint8* bytes, std::vector<std::string>* say);
	void _FailLocked(uint32 slot, int error, bool pushed, std::vector<std::string>* say);
	// Keeps a handed-on report's buffer for a later one.
	void _SpareLocked(std::vector<uint8>&& bytes);
	int _SubmitLocked(uint32 slot);
	void _SubmitAllLocked(std::vector<std::string>* say);
	void _CancelAllLocked();
	void _ReadyLocked();
	// Called by Read with the lock held (and held again on return): 0 when the transfers are
	// sent again (or the stream ended), -EINTR when the thread was killed in the delay.
	int _Recover(std::unique_lock<std::mutex>& lock);
	void _Say(const std::string& what) const;
	void _Say(const std::vector<std::string>& lines) const;

	UsbfsDevice& fDevice;
	const uint8 fAddress;
	const uint32 fTransferLength;
	const std::string fLabel;
	const std::function<int()> fReset;
	const size_t fCapacity;
	const uint32 fDepth;
	std::unique_ptr<UsbfsInterruptIn> fIn; // set by Start, freed by the destructor

	mutable std::mutex fLock; // guards the fields below
	State fState = State::kStreaming;
	std::vector<bool> fInFlight; // by slot: submitted, not yet called back
	uint32 fFlying = 0;
	std::deque<Completed> fQueue;
	// The byte buffers of reports handed on, for the next ones to be copied into: a report
	// costs no allocation once the stream runs (at most fCapacity + 1 are kept).
	std::vector<std::vector<uint8>> fSpare;
	TransferRetry fRetry;
	TransferRetry::Decision fDecision{TransferRetry::Action::kSubmit, 0}; // what recovery does
	int fError = 0;                                                       // the failure's errno
	bigtime_t fResumeAt = 0;                                              // when the transfers are sent again
	bool fSaid = false;                                                   // the errors that persist were said
	std::vector<thread_id> fWaiting;                                      // readers in a retry delay
	uint32 fRecovering = 0;                 // readers in _Recover: Stop waits until none is
	std::condition_variable fRecoveryEnded; // notified when fRecovering falls to 0
	uint64 fDropped = 0;
	uint64 fDroppedUnsaid = 0; // dropped since the reader last caught up
	uint64 fUnpolled = 0;      // times every transfer completed before the reader came back
	// Read by the event handling without the lock (libusb's "completed" flag), written with it:
	// fReady while a reader has something to do without waiting for events; fIdle once stopped
	// with nothing in flight.
	int fReady = 0;
	int fIdle = 0;
};

} // namespace platform::usbraw
