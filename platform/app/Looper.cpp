#include "Looper.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "Message.h"
#include "MessagePort.h"
#include "ReplayClock.h"
#include "ThreadDetach.h"

namespace {

// The loopers that exist, so that a call on one that was deleted is caught before it touches
// freed memory (the native kit keeps such a list too). Never destroyed: loopers may be
// deleted while the process exits.
struct LooperList {
	std::mutex lock;
	std::set<const BLooper*> loopers;
};

LooperList& looper_list()
{
	static LooperList* sList = new LooperList;
	return *sList;
}

void check_alive(const BLooper* looper, const char* call)
{
	LooperList& list = looper_list();
	bool alive;
	{
		std::lock_guard<std::mutex> guard(list.lock);
		alive = list.loopers.count(looper) != 0;
	}
	if (!alive) {
		std::string message = std::string(call) + " on a looper that has been deleted";
		debugger(message.c_str());
	}
}

} // namespace

struct BLooper::Data {
	int32 priority;
	std::shared_ptr<platform::MessagePort> port;
	std::atomic<thread_id> thread{-1};

	// The looper's lock: recursive, owned by one thread at a time.
	mutable std::mutex lock;
	std::condition_variable lockFree;
	std::thread::id owner;
	int32 depth = 0;

	// Set by Quit: the thread hands over no further message.
	std::atomic<bool> quitting{false};
	// Quit was called on the looper's own thread: it ends after the current message.
	bool quitOwnThread = false;
	// The thread has left its loop (quit or killed).
	std::atomic<bool> ended{false};
};

BLooper::BLooper(const char* name, int32 priority, int32 portCapacity) : BHandler(name), fData(new Data)
{
	fData->priority = priority;
	fData->port = std::make_shared<platform::MessagePort>(portCapacity);
	fLooper = this;
	LooperList& list = looper_list();
	std::lock_guard<std::mutex> guard(list.lock);
	list.loopers.insert(this);
}

BLooper::~BLooper()
{
	// Deleted through Quit (which ends the thread first), or never run: anything else leaves
	// a thread running on a freed looper.
	thread_id thread = fData->thread.load();
	if (thread >= 0 && !fData->quitting.load() && !fData->ended.load() && platform::thread_running(thread))
		debugger("BLooper: a looper whose thread runs is deleted; end it with Quit()");
	{
		LooperList& list = looper_list();
		std::lock_guard<std::mutex> guard(list.lock);
		list.loopers.erase(this);
	}
	// Closing deletes what is still queued, and makes every sender fail from now on.
	fData->port->Close();
	delete fData;
}

thread_id BLooper::Run()
{
	if (fData->thread.load() >= 0 || fData->quitting.load())
		return B_ERROR;
	thread_id thread =
	    spawn_thread(&BLooper::_ThreadEntry, Name() != nullptr ? Name() : "looper", fData->priority, this);
	if (thread < 0)
		return thread;
	fData->thread.store(thread);
	resume_thread(thread);
	return thread;
}

int32 BLooper::_ThreadEntry(void* looper)
{
	static_cast<BLooper*>(looper)->_Loop();
	return 0;
}

void BLooper::_Loop()
{
	std::shared_ptr<platform::MessagePort> port = fData->port;
	port->SetReader(find_thread(nullptr));
	while (BMessage* message = port->Take()) {
		Lock();
		if (fData->quitting.load()) {
			Unlock();
			delete message;
			break;
		}
		try {
			MessageReceived(message);
		} catch (const std::bad_alloc&) {
			// The native kit has no exceptions; here a handler may run out of memory. The
			// message is dropped and the looper goes on (its thread, lock and port intact).
			fprintf(stderr, "%s: out of memory; a message (what 0x%08x) is dropped\n",
			        Name() != nullptr ? Name() : "a looper", unsigned(message->what));
		} catch (const std::exception& failure) {
			fprintf(stderr, "%s: %s; a message (what 0x%08x) is dropped\n",
			        Name() != nullptr ? Name() : "a looper", failure.what(), unsigned(message->what));
		}
		bool ownQuit = fData->quitOwnThread;
		Unlock();
		delete message;
		if (ownQuit)
			break;
	}
	fData->ended.store(true);
	if (fData->quitOwnThread) {
		// Nobody waits for this thread: it deletes the looper itself.
		platform::detach_thread(find_thread(nullptr));
		delete this;
	}
}

void BLooper::Quit()
{
	check_alive(this, "BLooper::Quit");
	thread_id thread = fData->thread.load();
	if (thread >= 0 && thread == find_thread(nullptr)) {
		// On the looper's own thread, inside MessageReceived: end after this message.
		fData->quitOwnThread = true;
		fData->quitting.store(true);
		fData->port->Close();
		return;
	}

	if (!IsLocked())
		Lock();
	fData->quitting.store(true);
	// Wakes the thread out of its wait for a message and every sender waiting for room.
	fData->port->Close();
	// Give up the lock however often the caller holds it, so that a thread waiting for it
	// with a message in hand sees the quit and drops the message.
	{
		std::lock_guard<std::mutex> guard(fData->lock);
		fData->depth = 0;
		fData->owner = std::thread::id();
		fData->lockFree.notify_all();
	}
	if (thread >= 0)
		wait_for_thread(thread, nullptr);
	delete this;
}

bool BLooper::Lock()
{
	check_alive(this, "BLooper::Lock");
	std::thread::id me = std::this_thread::get_id();
	std::unique_lock<std::mutex> guard(fData->lock);
	if (fData->depth > 0 && fData->owner == me) {
		fData->depth++;
		return true;
	}
	fData->lockFree.wait(guard, [&] { return fData->depth == 0; });
	fData->owner = me;
	fData->depth = 1;
	return true;
}

void BLooper::Unlock()
{
	check_alive(this, "BLooper::Unlock");
	std::unique_lock<std::mutex> guard(fData->lock);
	if (fData->depth == 0 || fData->owner != std::this_thread::get_id()) {
		guard.unlock();
		debugger("BLooper::Unlock: the looper is not locked by this thread");
	}
	if (--fData->depth == 0) {
		fData->owner = std::thread::id();
		// Signalled under the mutex: once it is released, a looper that quits on its own
		// thread may be deleted at once.
		fData->lockFree.notify_one();
	}
}

bool BLooper::IsLocked() const
{
	check_alive(this, "BLooper::IsLocked");
	std::lock_guard<std::mutex> guard(fData->lock);
	return fData->depth > 0 && fData->owner == std::this_thread::get_id();
}

status_t BLooper::PostMessage(const BMessage* message)
{
	check_alive(this, "BLooper::PostMessage");
	if (message == nullptr)
		return B_BAD_VALUE;
	BMessage* copy = new (std::nothrow) BMessage(*message);
	if (copy == nullptr)
		return B_NO_MEMORY;
	// The sender's own reference: a post that waits for room in a full port may still be in
	// the port when a Quit on another thread deletes the looper, and with it the looper's.
	std::shared_ptr<platform::MessagePort> port = fData->port;
	return port->Post(copy);
}

status_t BLooper::PostMessage(uint32 what)
{
	BMessage message(what);
	return PostMessage(&message);
}

thread_id BLooper::Thread() const
{
	return fData->thread.load();
}

std::shared_ptr<platform::MessagePort> BLooper::Port() const
{
	return fData->port;
}
