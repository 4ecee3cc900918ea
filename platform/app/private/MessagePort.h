// The queue behind a looper, shared by the looper and every messenger that targets it.
// Owner: the looper creates it; it lives as long as the last holder. Close() makes every
// waiting and later Post fail with B_BAD_PORT_ID.
//
// Locks: one mutex of its own, never held while a message is deleted or while calling out.
// Any thread may call any method.
#pragma once

#include <OS.h>
#include <SupportDefs.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class BMessage;

namespace platform {

class MessagePort {
public:
	explicit MessagePort(int32 capacity); // at least 1
	~MessagePort();                       // deletes what is still queued
	MessagePort(const MessagePort&) = delete;
	MessagePort& operator=(const MessagePort&) = delete;

	// Takes ownership of the message (also on failure, when it deletes it). Waits while the
	// port holds capacity messages. May block; takes no lock of the caller's.
	// B_BAD_PORT_ID when the port is or becomes closed; B_INTERRUPTED when the calling thread
	// is killed (kill_thread) while it waits; B_WOULD_BLOCK instead of waiting when the
	// caller is the port's reader (it would wait for itself); B_BAD_VALUE for null.
	status_t Post(BMessage* message);
	// Waits for the next message; null once the port is closed, or when the calling thread
	// is killed while it waits.
	BMessage* Take();
	// Closes the port: wakes every waiting Post and Take, deletes the messages still queued
	// (outside the lock, on the calling thread). Later calls do nothing.
	void Close();
	bool IsClosed() const;
	int32 Count() const;
	// The threads waiting in Post or Take now.
	int32 Waiting() const;

	// The thread that takes from the port (the looper's), so that its own Post into a full
	// port fails instead of waiting forever.
	void SetReader(thread_id reader);

private:
	bool _WaitWhile(std::condition_variable& condition, const std::function<bool()>& blocked);

	mutable std::mutex fLock;
	std::condition_variable fNotEmpty;
	std::condition_variable fNotFull;
	std::deque<BMessage*> fQueue;
	int32 fCapacity;
	bool fClosed = false;
	int32 fWaiting = 0;
	thread_id fReader = -1;
};

} // namespace platform
