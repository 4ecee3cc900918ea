// InterruptStream: one interrupt IN endpoint of a real device, read ahead.
//
// A host controller polls an interrupt endpoint only while a transfer is queued for it; a
// report the device makes while none is queued waits in the device and is replaced by its next
// one, or merged into it. A reader that sends one transfer, processes what it got and pauses
// before the next leaves the endpoint unpolled for all that time. The stream therefore keeps
// transfers queued at all times (kDepth of them, through UsbfsDevice::StreamIn: the kernel's
// own HID driver keeps one, sending the next from the completion of the last; a user thread
// that sends the next one only once it is scheduled could leave the endpoint unpolled when
// the machine is busy, so several wait), and hands the completed transfers to Read in the
// order they completed, one per Read, each as that one transfer would have ended: its bytes,
// or its error.
//
// Bounded: at most `capacity` completed transfers wait for a reader. When one more completes,
// the oldest is dropped and counted; the first drop of a run and, when the reader has caught
// up, how many were dropped, are said on standard error (one line each).
//
// Errors, after TransferRetry: a bus error (EPROTO, EILSEQ, ETIME ...) is handed to the reader
// as that transfer's result and the transfer is sent again after a growing delay; a stall is
// cleared first; errors that go on for a second reset the device once (the reset function
// given, which also restores what the device had been told) and are said on standard error
// once; a transfer that succeeds after that is said too. ENODEV or ESHUTDOWN end the stream:
// that Read and every later one fail with -ENODEV.
//
// Threads: the stream owns one thread (priority 104, named "usb stream"), started by Start and
// ended by Stop or the destructor (which cancel its pending transfer by killing the thread and
// join it), or by the device going away. It calls the device's Transfer and ClearHalt and the reset
// function with no lock held. Read may be called from any thread, several at once; it blocks
// until a completed transfer is there and returns -EINTR at once when its thread is killed.
// One mutex guards the queue; it is held only to move items in and out, never while anything
// blocks. The device must outlive the stream.
#pragma once

#include <OS.h>
#include <SupportDefs.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TransferRetry.h"

namespace platform::usbraw {

class UsbfsDevice;

class InterruptStream {
public:
	static constexpr size_t kCapacity = 32;
	// Transfers kept queued for the endpoint at a time.
	static constexpr uint32 kDepth = 4;

	// address: the IN endpoint; transferLength: the length of each transfer sent (at least the
	// endpoint's packet size, so that a report of any length the device may send fits); label
	// names the node in the lines said; reset resets the device and restores its state (0 or a
	// negative errno value).
	InterruptStream(UsbfsDevice& device, uint8 address, uint32 transferLength, std::string label,
	                std::function<int()> reset, size_t capacity = kCapacity, uint32 depth = kDepth);
	~InterruptStream();
	InterruptStream(const InterruptStream&) = delete;
	InterruptStream& operator=(const InterruptStream&) = delete;

	// Starts the thread: B_OK, or the negative status of spawn_thread.
	status_t Start();
	// Ends the thread (cancelling its pending transfer) and makes every Read that waits or
	// comes later, once the completed transfers are taken, fail with -ECANCELED. Called by
	// the destructor; not from the stream's own thread.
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

	static status_t _Run(void* data);
	void _Loop();
	void _Push(int result, const uint8* bytes);
	void _End();
	// Waits out a retry delay; false when the stream is stopping.
	bool _Pause(bigtime_t delay);
	void _Say(const std::string& what) const;

	UsbfsDevice& fDevice;
	const uint8 fAddress;
	const uint32 fTransferLength;
	const std::string fLabel;
	const std::function<int()> fReset;
	const size_t fCapacity;
	const uint32 fDepth;
	TransferRetry fRetry; // the stream's thread's

	std::atomic<bool> fStopping{false};
	thread_id fThread = -1;

	mutable std::mutex fLock; // guards the fields below
	std::deque<Completed> fQueue;
	std::vector<thread_id> fWaiting; // readers waiting for an item
	bool fGone = false;
	bool fStopped = false;
	uint64 fDropped = 0;
	uint64 fDroppedUnsaid = 0; // dropped since the reader last caught up
};

} // namespace platform::usbraw
