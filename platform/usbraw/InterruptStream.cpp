#include "InterruptStream.h"

#include <ReplayClock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "UsbfsNode.h"

namespace platform::usbraw {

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
	{
		std::lock_guard<std::mutex> guard(fLock);
		unsaid = fDroppedUnsaid;
	}
	if (unsaid > 0)
		_Say(std::to_string(unsaid) + " reports dropped (the reader fell behind)");
}

void InterruptStream::Stop()
{
	fStopping.store(true);
	if (fThread >= 0) {
		kill_thread(fThread);
		fThread = -1;
	}
	std::vector<thread_id> waiting;
	{
		std::lock_guard<std::mutex> guard(fLock);
		fStopped = true;
		waiting.swap(fWaiting);
	}
	for (thread_id thread : waiting)
		wake_thread(thread);
}

status_t InterruptStream::Start()
{
	thread_id thread = spawn_thread(_Run, "usb stream", 104, this);
	if (thread < 0)
		return thread;
	fThread = thread;
	resume_thread(thread);
	return B_OK;
}

status_t InterruptStream::_Run(void* data)
{
	static_cast<InterruptStream*>(data)->_Loop();
	return B_OK;
}

void InterruptStream::_Loop()
{
	bool said = false; // the errors that persist were said
	while (!fStopping.load() && !kill_requested()) {
		int failure = 0;
		int streamed =
		    fDevice.StreamIn(fAddress, fTransferLength, fDepth, [&](int result, const uint8* bytes) {
			    if (fStopping.load() || kill_requested())
				    return false;
			    if (result < 0) {
				    failure = result;
				    return false;
			    }
			    if (said) {
				    uint32 failures = fRetry.EpisodeFailures();
				    _Say("reports again after " + std::to_string(failures) +
				         (failures == 1 ? " failed transfer" : " failed transfers"));
				    said = false;
			    }
			    fRetry.Succeeded();
			    _Push(result, bytes);
			    return true;
		    });
		if (streamed == -EINTR || failure == -EINTR || fStopping.load() || kill_requested())
			return;
		if (failure == 0)
			failure = streamed;
		if (failure == 0)
			continue;
		int error = -failure;
		TransferRetry::Decision decision = fRetry.Failed(error, monotonic_time());
		if (decision.action == TransferRetry::Action::kGone) {
			_End();
			return;
		}
		_Push(failure, nullptr);
		if (decision.action == TransferRetry::Action::kClearHalt) {
			int cleared = fDevice.ClearHalt(fAddress);
			if (cleared == 0)
				continue;
			if (TransferRetry::IsGone(-cleared)) {
				_End();
				return;
			}
			decision = fRetry.ClearHaltFailed(monotonic_time());
		}
		if (decision.action == TransferRetry::Action::kReset) {
			if (!said) {
				_Say(std::string("transfers keep failing (") + std::generic_category().message(error) +
				     "); resetting the device and trying again");
				said = true;
			}
			int reset = fReset ? fReset() : -ENOTSUP;
			if (TransferRetry::IsGone(-reset)) {
				_End();
				return;
			}
		}
		if (decision.delay > 0 && !_Pause(decision.delay))
			return;
	}
}

void InterruptStream::_Push(int result, const uint8* bytes)
{
	Completed item{result, {}};
	if (result > 0 && bytes != nullptr)
		item.bytes.assign(bytes, bytes + result);
	std::vector<thread_id> waiting;
	bool firstDrop = false;
	{
		std::lock_guard<std::mutex> guard(fLock);
		if (fQueue.size() >= fCapacity) {
			fQueue.pop_front();
			fDropped++;
			firstDrop = fDroppedUnsaid++ == 0;
		}
		fQueue.push_back(std::move(item));
		waiting.swap(fWaiting);
	}
	if (firstDrop)
		_Say("the reader is " + std::to_string(fCapacity) +
		     " reports behind; the oldest are dropped until it catches up");
	for (thread_id thread : waiting)
		wake_thread(thread);
}

void InterruptStream::_End()
{
	std::vector<thread_id> waiting;
	{
		std::lock_guard<std::mutex> guard(fLock);
		fGone = true;
		waiting.swap(fWaiting);
	}
	for (thread_id thread : waiting)
		wake_thread(thread);
}

bool InterruptStream::_Pause(bigtime_t delay)
{
	return wait_until(monotonic_time() + delay) != B_INTERRUPTED && !fStopping.load();
}

int InterruptStream::Read(void* data, uint32 length)
{
	thread_id self = find_thread(nullptr);
	Completed item;
	uint64 caughtUp = 0;
	{
		std::unique_lock<std::mutex> lock(fLock);
		while (fQueue.empty()) {
			if (fGone)
				return -ENODEV;
			if (fStopped)
				return -ECANCELED;
			fWaiting.push_back(self);
			lock.unlock();
			// In slices: a wake is never lost (wake_thread keeps it), the slice only bounds
			// the deadline's arithmetic.
			status_t waited = wait_until(monotonic_time() + 1000000);
			lock.lock();
			fWaiting.erase(std::remove(fWaiting.begin(), fWaiting.end(), self), fWaiting.end());
			if (waited == B_INTERRUPTED)
				return -EINTR;
		}
		item = std::move(fQueue.front());
		fQueue.pop_front();
		if (fQueue.empty() && fDroppedUnsaid > 0) {
			caughtUp = fDroppedUnsaid;
			fDroppedUnsaid = 0;
		}
	}
	if (caughtUp > 0)
		_Say(std::to_string(caughtUp) + " reports dropped (the reader fell behind)");
	if (item.result < 0)
		return item.result;
	if (item.bytes.size() > length)
		return -EOVERFLOW;
	if (!item.bytes.empty())
		memcpy(data, item.bytes.data(), item.bytes.size());
	return static_cast<int>(item.bytes.size());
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

} // namespace platform::usbraw
