#include "MessagePort.h"

#include "Message.h"
#include "ReplayClock.h"

namespace platform {

MessagePort::MessagePort(int32 capacity) : fCapacity(capacity < 1 ? 1 : capacity) {}

MessagePort::~MessagePort()
{
	for (BMessage* message : fQueue)
		delete message;
}

status_t MessagePort::Post(BMessage* message)
{
	if (message == nullptr)
		return B_BAD_VALUE;
	std::unique_lock<std::mutex> guard(fLock);
	while (!fClosed && int32(fQueue.size()) >= fCapacity) {
		bool reader = fReader >= 0 && fReader == find_thread(nullptr);
		guard.unlock();
		if (reader) {
			delete message;
			return B_WOULD_BLOCK;
		}
		if (!_WaitWhile(fNotFull, [this] { return int32(fQueue.size()) >= fCapacity; })) {
			delete message;
			return B_INTERRUPTED;
		}
		guard.lock();
	}
	if (fClosed) {
		guard.unlock();
		delete message;
		return B_BAD_PORT_ID;
	}
	fQueue.push_back(message);
	guard.unlock();
	fNotEmpty.notify_one();
	return B_OK;
}

BMessage* MessagePort::Take()
{
	std::unique_lock<std::mutex> guard(fLock);
	while (!fClosed && fQueue.empty()) {
		guard.unlock();
		if (!_WaitWhile(fNotEmpty, [this] { return fQueue.empty(); }))
			return nullptr;
		guard.lock();
	}
	if (fClosed)
		return nullptr;
	BMessage* message = fQueue.front();
	fQueue.pop_front();
	guard.unlock();
	fNotFull.notify_one();
	return message;
}

// Called without the lock. Waits while the port is open and blocked() holds; false when the
// calling thread is killed meanwhile. The kill waker is made and destroyed without the lock
// held (kill_thread calls it with its own lock held, and it takes ours); the kill flag is
// tested under our lock, so no kill goes unnoticed.
bool MessagePort::_WaitWhile(std::condition_variable& condition, const std::function<bool()>& blocked)
{
	bool killed = false;
	KillWaker waker([this, &condition] {
		std::lock_guard<std::mutex> lock(fLock);
		condition.notify_all();
	});
	std::unique_lock<std::mutex> guard(fLock);
	fWaiting++;
	while (!fClosed && blocked()) {
		if (kill_requested()) {
			killed = true;
			break;
		}
		condition.wait(guard);
	}
	fWaiting--;
	guard.unlock();
	return !killed;
}

void MessagePort::Close()
{
	std::deque<BMessage*> left;
	{
		std::lock_guard<std::mutex> guard(fLock);
		if (fClosed)
			return;
		fClosed = true;
		left.swap(fQueue);
	}
	fNotEmpty.notify_all();
	fNotFull.notify_all();
	for (BMessage* message : left)
		delete message;
}

int32 MessagePort::Waiting() const
{
	std::lock_guard<std::mutex> guard(fLock);
	return fWaiting;
}

bool MessagePort::IsClosed() const
{
	std::lock_guard<std::mutex> guard(fLock);
	return fClosed;
}

int32 MessagePort::Count() const
{
	std::lock_guard<std::mutex> guard(fLock);
	return int32(fQueue.size());
}

void MessagePort::SetReader(thread_id reader)
{
	std::lock_guard<std::mutex> guard(fLock);
	fReader = reader;
}

} // namespace platform
