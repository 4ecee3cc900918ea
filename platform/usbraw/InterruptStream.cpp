#include "InterruptStream.h"

#include <ReplayClock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "UsbfsNode.h"

namespace platform::usbraw {

namespace {
// The stream whose Read the calling thread is in, handling the device's events: a transfer that
// completes there is sent again by the next Read, once its report has been handed on.
thread_local const InterruptStream* tReading = nullptr;
// The Read in progress on this thread: how many transfers were queued when it began (before it
// sent again those the last Read handed on), and how many completions its event handling has
// found since. The endpoint is polled in the order the transfers were sent, so once that many
// have completed, every transfer queued while the reader was away had completed.
thread_local uint32 tQueuedAtRead = 0;
thread_local uint32 tCompletedInRead = 0;
} // namespace

InterruptStream::InterruptStream(UsbfsDevice& device, uint8 address, uint32 transferLength, std::string label,
                                 std::function<int()> reset, size_t capacity, uint32 depth)
    : fDevice(device), fAddress(address), fTransferLength(transferLength), fLabel(std::move(label)),
      fReset(std::move(reset)), fCapacity(std::max<size_t>(capacity, 1)), fDepth(std::max<uint32>(depth, 1))
{
}

InterruptStream::~InterruptStream()
{
	Stop();
	uint64 unsaid;
	uint64 unpolled;
	{
		std::lock_guard<std::mutex> guard(fLock);
		unsaid = fDroppedUnsaid;
		unpolled = fUnpolled;
	}
	if (unsaid > 0)
		_Say(std::to_string(unsaid) + " reports dropped (the reader fell behind)");
	if (unpolled > 1)
		_Say("the tablet went unpolled " + std::to_string(unpolled) + " times (the reader was away)");
	fIn.reset();
}

status_t InterruptStream::Start()
{
	int error = 0;
	fIn = fDevice.InterruptIn(
	    fAddress, fTransferLength, fDepth,
	    [this](uint32 slot, int result, const uint8* bytes) { _Completed(slot, result, bytes); }, &error);
	if (!fIn)
		return error < 0 ? error : B_NO_MEMORY;
	std::vector<std::string> say;
	{
		std::lock_guard<std::mutex> guard(fLock);
		fInFlight.assign(fDepth, false);
		_SubmitAllLocked(&say);
	}
	_Say(say);
	return B_OK;
}

void InterruptStream::Stop()
{
	std::vector<thread_id> waiting;
	{
		std::lock_guard<std::mutex> guard(fLock);
		if (fState != State::kStopped) {
			fState = State::kStopped;
			_CancelAllLocked();
		}
		waiting.swap(fWaiting);
		_ReadyLocked();
	}
	for (thread_id thread : waiting)
		wake_thread(thread);
	if (!fIn)
		return;
	fIn->Interrupt();
	// Every transfer called back before any is freed: the cancellations come back through the
	// event handling, here or on a reader's thread.
	std::unique_lock<std::mutex> lock(fLock);
	while (fFlying > 0) {
		lock.unlock();
		fIn->HandleEvents(&fIdle);
		lock.lock();
	}
	// A reader that recovers has nothing in flight but may be in a clear-halt or a reset of the
	// device (it sends nothing again once it sees the stream stopped): waited for too, so that
	// nothing of the stream's touches the device once Stop returns.
	fRecoveryEnded.wait(lock, [this]() { return fRecovering == 0; });
}

void InterruptStream::_Completed(uint32 slot, int result, const uint8* bytes)
{
	std::vector<std::string> say;
	{
		std::lock_guard<std::mutex> guard(fLock);
		if (slot < fInFlight.size() && fInFlight[slot]) {
			fInFlight[slot] = false;
			fFlying--;
		}
		switch (fState) {
		case State::kStopped:
		case State::kGone:
			break; // cancelled, or completed too late: dropped
		case State::kFailed:
		case State::kRecovering:
			// Completed with its bytes before its cancellation took: a report, after the failure.
			if (result > 0)
				_PushLocked(result, bytes, &say);
			break;
		case State::kStreaming:
			if (result == -ECANCELED) {
				// Nobody cancels while streaming; keep the endpoint polled all the same.
				int submitted = _SubmitLocked(slot);
				if (submitted < 0)
					_FailLocked(slot, -submitted, false, &say);
				break;
			}
			if (result < 0) {
				_FailLocked(slot, -result, false, &say);
				break;
			}
			if (fSaid) {
				uint32 failures = fRetry.EpisodeFailures();
				say.push_back("reports again after " + std::to_string(failures) +
				              (failures == 1 ? " failed transfer" : " failed transfers"));
				fSaid = false;
			}
			fRetry.Succeeded();
			_PushLocked(result, bytes, &say);
			// On another thread (a control request's), this one and any the reader left to send
			// again are sent now: the reader may be away.
			if (tReading != this) {
				_SubmitAllLocked(&say);
			} else if (fDepth > 1 && tQueuedAtRead > 0 && ++tCompletedInRead == tQueuedAtRead &&
			           fUnpolled++ == 0) {
				// Every transfer queued while the reader was away completed before it came back:
				// from the last of them until this Read sent one again nothing polled the
				// endpoint, and what the tablet made meanwhile is lost at the tablet, where
				// nobody can count it.
				say.push_back("every transfer completed while the reader was away: the tablet was not "
				              "polled until it read again (reports it made meanwhile are lost)");
			}
			break;
		}
		if (fState == State::kStopped && fFlying == 0)
			__atomic_store_n(&fIdle, 1, __ATOMIC_RELEASE);
		_ReadyLocked();
	}
	_Say(say);
}

void InterruptStream::_PushLocked(int result, const uint8* bytes, std::vector<std::string>* say)
{
	Completed item{result, {}};
	if (result > 0 && bytes != nullptr) {
		if (!fSpare.empty()) {
			item.bytes = std::move(fSpare.back());
			fSpare.pop_back();
		}
		item.bytes.assign(bytes, bytes + result);
	}
	if (fQueue.size() >= fCapacity) {
		_SpareLocked(std::move(fQueue.front().bytes));
		fQueue.pop_front();
		fDropped++;
		if (fDroppedUnsaid++ == 0)
			say->push_back("the reader is " + std::to_string(fCapacity) +
			               " reports behind; the oldest are dropped until it catches up");
	}
	fQueue.push_back(std::move(item));
}

// A transfer of the slot failed with error (or could not be sent): handed to the reader unless
// pushed already, then what TransferRetry decides.
void InterruptStream::_FailLocked(uint32 slot, int error, bool pushed, std::vector<std::string>* say)
{
	bigtime_t now = monotonic_time();
	TransferRetry::Decision decision = fRetry.Failed(error, now);
	if (decision.action == TransferRetry::Action::kGone) {
		fState = State::kGone;
		_CancelAllLocked();
		return;
	}
	if (!pushed)
		_PushLocked(-error, nullptr, say);
	if (decision.action == TransferRetry::Action::kSubmit) {
		int submitted = _SubmitLocked(slot);
		if (submitted == 0)
			return;
		error = -submitted;
		decision = fRetry.Failed(error, now);
		if (decision.action == TransferRetry::Action::kGone) {
			fState = State::kGone;
			_CancelAllLocked();
			return;
		}
		if (decision.action == TransferRetry::Action::kSubmit)
			decision = {TransferRetry::Action::kRetryLater, TransferRetry::kFirstDelay};
	}
	fState = State::kFailed;
	fDecision = decision;
	fError = error;
	fResumeAt = now + decision.delay;
	_CancelAllLocked();
}

void InterruptStream::_SpareLocked(std::vector<uint8>&& bytes)
{
	if (bytes.capacity() > 0 && fSpare.size() <= fCapacity)
		fSpare.push_back(std::move(bytes));
}

int InterruptStream::_SubmitLocked(uint32 slot)
{
	if (fInFlight[slot])
		return 0;
	int submitted = fIn->Submit(slot);
	if (submitted == 0) {
		fInFlight[slot] = true;
		fFlying++;
	}
	return submitted;
}

void InterruptStream::_SubmitAllLocked(std::vector<std::string>* say)
{
	for (uint32 slot = 0; slot < fDepth && fState == State::kStreaming; slot++) {
		int submitted = _SubmitLocked(slot);
		if (submitted < 0)
			_FailLocked(slot, -submitted, false, say);
	}
	_ReadyLocked();
}

void InterruptStream::_CancelAllLocked()
{
	for (uint32 slot = 0; slot < fInFlight.size(); slot++) {
		if (fInFlight[slot])
			fIn->Cancel(slot);
	}
}

void InterruptStream::_ReadyLocked()
{
	bool ready = !fQueue.empty() || fState == State::kGone || fState == State::kStopped ||
	             (fState == State::kFailed && fFlying == 0);
	__atomic_store_n(&fReady, ready ? 1 : 0, __ATOMIC_RELEASE);
}

int InterruptStream::_Recover(std::unique_lock<std::mutex>& lock)
{
	fState = State::kRecovering;
	_ReadyLocked();
	TransferRetry::Decision decision = fDecision;
	int error = fError;
	bigtime_t resumeAt = fResumeAt;
	bool sayReset = false;
	lock.unlock();

	bool gone = false;
	if (decision.action == TransferRetry::Action::kClearHalt) {
		int cleared = fDevice.ClearHalt(fAddress);
		if (cleared == 0) {
			decision = {TransferRetry::Action::kSubmit, 0};
			resumeAt = 0;
		} else if (TransferRetry::IsGone(-cleared)) {
			gone = true;
		} else {
			lock.lock();
			decision = fRetry.ClearHaltFailed(monotonic_time());
			lock.unlock();
			resumeAt = monotonic_time() + decision.delay;
		}
	}
	bool stopped = false;
	if (!gone && decision.action == TransferRetry::Action::kReset) {
		lock.lock();
		// Stopped while the halt was being cleared: no reset, Stop waits for this reader.
		stopped = fState != State::kRecovering;
		sayReset = !stopped && !fSaid;
		if (sayReset)
			fSaid = true;
		lock.unlock();
		if (sayReset)
			_Say(std::string("transfers keep failing (") + std::generic_category().message(error) +
			     "); resetting the device and trying again");
		if (!stopped) {
			int reset = fReset ? fReset() : -ENOTSUP;
			gone = TransferRetry::IsGone(-reset);
		}
	}
	bool killed = false;
	if (!gone && !stopped) {
		thread_id self = find_thread(nullptr);
		lock.lock();
		fWaiting.push_back(self);
		while (fState == State::kRecovering && monotonic_time() < resumeAt) {
			lock.unlock();
			status_t waited = wait_until(resumeAt);
			lock.lock();
			if (waited == B_INTERRUPTED) {
				killed = true;
				break;
			}
		}
		fWaiting.erase(std::remove(fWaiting.begin(), fWaiting.end(), self), fWaiting.end());
		lock.unlock();
	}

	lock.lock();
	if (fState != State::kRecovering)
		return 0; // stopped meanwhile
	if (gone) {
		fState = State::kGone;
		_ReadyLocked();
		return 0;
	}
	if (killed) {
		// What was cleared or reset stays done; the next Read waits out the rest.
		fState = State::kFailed;
		fDecision = {TransferRetry::Action::kRetryLater, 0};
		fResumeAt = resumeAt;
		_ReadyLocked();
		return -EINTR;
	}
	fState = State::kStreaming;
	std::vector<std::string> say;
	_SubmitAllLocked(&say);
	if (!say.empty()) {
		lock.unlock();
		_Say(say);
		lock.lock();
	}
	return 0;
}

int InterruptStream::Read(void* data, uint32 length)
{
	// Declared before the lock: released after it.
	std::optional<platform::KillWaker> waker;
	int result;
	uint64 caughtUp = 0;
	std::vector<std::string> say;
	if (!fIn)
		return -ECANCELED;
	{
		std::unique_lock<std::mutex> lock(fLock);
		tQueuedAtRead = fState == State::kStreaming ? fFlying : 0;
		tCompletedInRead = 0;
		// The transfers that completed in the last Read are sent again first: their reports
		// have been handed on.
		if (fState == State::kStreaming && fFlying < fDepth)
			_SubmitAllLocked(&say);
		while (fQueue.empty()) {
			if (fState == State::kGone)
				return -ENODEV;
			if (fState == State::kStopped)
				return -ECANCELED;
			if (!waker) {
				// Made without the lock: its function may run, from a killing thread, at once.
				lock.unlock();
				waker.emplace([this]() { fIn->Interrupt(); });
				lock.lock();
				continue;
			}
			if (kill_requested())
				return -EINTR;
			if (fState == State::kFailed && fFlying == 0) {
				// Counted like a transfer in flight: Stop waits for it.
				fRecovering++;
				int recovered = _Recover(lock);
				if (--fRecovering == 0)
					fRecoveryEnded.notify_all();
				if (recovered < 0)
					return recovered;
				continue;
			}
			lock.unlock();
			tReading = this;
			fIn->HandleEvents(&fReady);
			tReading = nullptr;
			lock.lock();
		}
		// The report's bytes are copied out here (a few, at most the transfer's length), so
		// that their buffer serves the next report.
		Completed& item = fQueue.front();
		result = item.result;
		if (result >= 0) {
			result = item.bytes.size() > length ? -EOVERFLOW : static_cast<int>(item.bytes.size());
			if (result > 0)
				memcpy(data, item.bytes.data(), item.bytes.size());
		}
		_SpareLocked(std::move(item.bytes));
		fQueue.pop_front();
		if (fQueue.empty() && fDroppedUnsaid > 0) {
			caughtUp = fDroppedUnsaid;
			fDroppedUnsaid = 0;
		}
		_ReadyLocked();
	}
	_Say(say);
	if (caughtUp > 0)
		_Say(std::to_string(caughtUp) + " reports dropped (the reader fell behind)");
	return result;
}

uint64 InterruptStream::Dropped() const
{
	std::lock_guard<std::mutex> guard(fLock);
	return fDropped;
}

void InterruptStream::_Say(const std::string& what) const
{
	std::string line = "usbraw: " + fLabel + ": " + what + "\n";
	flockfile(stderr);
	fputs(line.c_str(), stderr);
	fflush(stderr);
	funlockfile(stderr);
}

void InterruptStream::_Say(const std::vector<std::string>& lines) const
{
	for (const std::string& line : lines)
		_Say(line);
}

} // namespace platform::usbraw
