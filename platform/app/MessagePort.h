// The queue behind a looper, shared by the looper and every messenger that targets it.
// Owner: the looper creates it; it lives as long as the last holder. Close() makes every
// waiting and later Post fail with B_BAD_PORT_ID.
#pragma once

#include <SupportDefs.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class BMessage;

namespace platform {

class MessagePort {
public:
	explicit MessagePort(int32 capacity);
	~MessagePort(); // deletes what is still queued
	MessagePort(const MessagePort&) = delete;
	MessagePort& operator=(const MessagePort&) = delete;

	// Takes ownership of the message (also on failure, when it deletes it). Waits while the
	// port holds capacity messages. May block; takes no lock of the caller's.
	status_t Post(BMessage* message);
	// Waits for the next message; null once the port is closed.
	BMessage* Take();
	void Close();
	bool IsClosed() const;
	int32 Count() const;

private:
	mutable std::mutex fLock;
	std::condition_variable fNotEmpty;
	std::condition_variable fNotFull;
	std::deque<BMessage*> fQueue;
	int32 fCapacity;
	bool fClosed = false;
};

} // namespace platform
