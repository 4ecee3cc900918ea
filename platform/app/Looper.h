// BLooper: a thread with a message queue (its port) and a lock.
//
// Threads: Run() starts the looper's own thread, which takes messages from the port one at
// a time, locks the looper, hands the message to MessageReceived, unlocks and deletes the
// message. The thread ends in Quit().
// Lock: recursive for the thread that holds it. Lock() from another thread waits until the
// message being handled is done.
// Port: holds portCapacity messages. Posting to a full port waits until there is room (or
// the looper quits); nothing is dropped. The looper's own thread posting into its full port
// gets B_WOULD_BLOCK instead of waiting for itself.
// Owner and end of the thread: the looper owns it; it ends in Quit() (joined there when Quit
// comes from another thread; on its own thread it ends after the current message and
// deletes the looper itself). kill_thread on it also ends it, without deleting the looper.
#pragma once

#include <Handler.h>
#include <OS.h>

#include <memory>

namespace platform {
class MessagePort;
}

enum { B_LOOPER_PORT_DEFAULT_CAPACITY = 200 };

class BLooper : public BHandler {
public:
	BLooper(const char* name = nullptr, int32 priority = B_NORMAL_PRIORITY,
	        int32 portCapacity = B_LOOPER_PORT_DEFAULT_CAPACITY);
	// Deletes the messages still queued. Delete a looper that runs only through Quit().
	~BLooper() override;

	// Starts the thread; returns its id, or a negative status (also when it already runs).
	virtual thread_id Run();

	// From another thread, with the lock held (as many times as it is held): stops the
	// thread, which handles no further message, waits until it has ended, deletes the
	// messages still queued and deletes the looper. No MessageReceived runs after Quit
	// returns. Without the lock held, Quit takes it first. Called from the looper's own
	// thread (inside MessageReceived), the looper ends and is deleted once that message is done.
	// A looper that never ran is simply deleted.
	virtual void Quit();

	bool Lock();
	void Unlock();
	bool IsLocked() const; // by the calling thread

	// Copies the message into the port (waits while the port is full; takes no lock of the
	// looper's, so it may be called with any lock held except when the looper's thread could
	// be waiting for that lock). B_BAD_PORT_ID once the looper has quit.
	status_t PostMessage(const BMessage* message);
	status_t PostMessage(uint32 what);

	thread_id Thread() const;

	// The port, which messengers and the node monitor post to. Stays valid (closed) after the
	// looper is gone.
	std::shared_ptr<platform::MessagePort> Port() const;

private:
	static int32 _ThreadEntry(void* looper);
	void _Loop();

	struct Data;
	Data* fData;
};
