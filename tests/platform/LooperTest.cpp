// BLooper, BMessenger and the message port between them.

#include <Looper.h>
#include <Message.h>
#include <MessagePort.h>
#include <Messenger.h>
#include <OS.h>
#include <ReplayClock.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"

namespace {

using testing_support::eventually;

// What the test looper saw. Outlives the looper, which Quit deletes.
struct Record {
	// Raised near the end of MessageReceived, before the message is deleted. A test that needs the
	// message gone waits for deleted instead.
	std::atomic<int32> handled{0};
	std::atomic<int32> deleted{0}; // CountedMessages destroyed
	std::atomic<int32> unlockedCalls{0};
	std::atomic<int32> overlaps{0};
	// Number of MessageReceived calls in progress. A call that finds it above 0 counts an overlap.
	std::atomic<int32> inside{0};
	std::atomic<bool> destroyed{false};
	std::atomic<int32> gateWaiting{0};

	// Guards gateOpen and order; the atomics above are read without it.
	std::mutex lock;
	std::condition_variable gateChanged;
	bool gateOpen = false;
	// what of each handled message, with the number of counted messages deleted at its start
	std::vector<std::pair<uint32, int32>> order;

	// The gate stays open, so later messages with a gate field pass straight through. Changing the
	// flag under the lock keeps a handler that is about to sleep from missing the notification.
	void OpenGate()
	{
		std::lock_guard<std::mutex> guard(lock);
		gateOpen = true;
		gateChanged.notify_all();
	}
	// Returns a copy made under the lock, so a test can walk it while the looper goes on
	// appending.
	std::vector<std::pair<uint32, int32>> Order()
	{
		std::lock_guard<std::mutex> guard(lock);
		return order;
	}
};

// Makes ownership visible: each destruction is counted, wherever the message ends up. The record
// must outlive all its messages, including those still queued when the looper quits.
class CountedMessage : public BMessage {
public:
	CountedMessage(uint32 what, Record* record) : BMessage(what), fRecord(record) {}
	~CountedMessage() override { fRecord->deleted++; }

private:
	Record* fRecord;
};

// These two codes make MessageReceived act on its own looper; messages with other codes are just
// recorded.
enum : uint32 { kQuitInside = 'quit', kPostToSelf = 'self' };

class TestLooper : public BLooper {
public:
	TestLooper(Record* record, int32 capacity = 100)
	    : BLooper("test looper", B_NORMAL_PRIORITY, capacity), fRecord(record)
	{
	}
	~TestLooper() override { fRecord->destroyed = true; }

	// Checks the lock and overlaps first, may then stop at the gate, and records the message last.
	// The looper's lock stays held during the stop, which lets tests hold the looper in the middle
	// of a message.
	void MessageReceived(BMessage* message) override
	{
		if (!IsLocked())
			fRecord->unlockedCalls++;
		if (fRecord->inside.fetch_add(1) != 0)
			fRecord->overlaps++;
		// Read on entry, so it tells how many messages were already gone when this one was handed
		// over.
		int32 deletedAtStart = fRecord->deleted.load();
		int32 gate = 0;
		if (message->FindInt32("gate", &gate) == B_OK) {
			std::unique_lock<std::mutex> guard(fRecord->lock);
			fRecord->gateWaiting++;
			// The wait releases the record's lock, not the looper's, so OpenGate can get in from
			// the test thread.
			fRecord->gateChanged.wait(guard, [this] { return fRecord->gateOpen; });
		}
		if (message->what == kPostToSelf) {
			// The port is full: posting from the looper's own thread must not wait for itself.
			fPostToSelfResult = PostMessage(uint32(1));
		}
		{
			std::lock_guard<std::mutex> guard(fRecord->lock);
			fRecord->order.emplace_back(message->what, deletedAtStart);
		}
		fRecord->inside--;
		fRecord->handled++;
		// Quit comes last, so this message is already counted and no member of the looper is used
		// after it.
		if (message->what == kQuitInside)
			Quit();
	}

	std::atomic<status_t> fPostToSelfResult{1};

private:
	Record* fRecord;
};

// Posts the very object through the port, while BMessenger::SendMessage sends a copy, so the
// destruction counted is that of the queued message. The port takes ownership, and a closed port
// deletes the message it refuses.
status_t post_counted(BLooper* looper, uint32 what, Record* record, bool gate = false)
{
	auto* message = new CountedMessage(what, record);
	if (gate)
		message->AddInt32("gate", 1);
	return looper->Port()->Post(message);
}

TEST(Looper, HandsOverOneMessageAtATimeLockedAndDeletesIt)
{
	Record record;
	// Room for 500 exceeds the 300 messages sent, so no sender has to wait.
	auto* looper = new TestLooper(&record, 500);
	ASSERT_GT(looper->Run(), 0);
	EXPECT_LT(looper->Run(), 0); // runs already
	BMessenger messenger(looper);
	ASSERT_TRUE(messenger.IsValid());

	// Three senders at once, each in its own order.
	std::vector<std::thread> senders;
	for (uint32 sender = 0; sender < 3; sender++) {
		// The code packs sender and number: message 5 of sender 2 is 0x20005. Below, the shift by
		// 16 gives back 2 and the mask gives 5.
		senders.emplace_back([&, sender] {
			for (uint32 i = 0; i < 100; i++)
				ASSERT_EQ(post_counted(looper, (sender << 16) | i, &record), B_OK);
		});
	}
	for (std::thread& thread : senders)
		thread.join();
	// Waits for the deletions, not for handled, because the last message is deleted after its
	// handler returns.
	ASSERT_TRUE(eventually([&] { return record.deleted.load() == 300; }));

	EXPECT_EQ(record.handled.load(), 300);
	EXPECT_EQ(record.unlockedCalls.load(), 0);
	EXPECT_EQ(record.overlaps.load(), 0);
	auto order = record.Order();
	ASSERT_EQ(order.size(), 300u);
	// The next number expected from each sender. Senders may interleave freely, but each one's own
	// messages must arrive as 0, 1, 2 and so on.
	uint32 next[3] = {0, 0, 0};
	for (size_t i = 0; i < order.size(); i++) {
		// Every message before this one was deleted before this one was handed over.
		EXPECT_EQ(order[i].second, int32(i));
		uint32 sender = order[i].first >> 16;
		ASSERT_LT(sender, 3u);
		EXPECT_EQ(order[i].first & 0xffff, next[sender]++);
	}
	looper->Lock();
	// Quit deletes the looper before it returns, so from here on only the record may be read.
	looper->Quit();
	EXPECT_TRUE(record.destroyed.load());
}

TEST(Looper, LockFromAnotherThreadWaitsForTheCurrentMessage)
{
	Record record;
	auto* looper = new TestLooper(&record);
	ASSERT_GT(looper->Run(), 0);
	ASSERT_EQ(post_counted(looper, 1, &record, true), B_OK);
	ASSERT_TRUE(eventually([&] { return record.gateWaiting.load() == 1; }));

	EXPECT_FALSE(looper->IsLocked()); // held by the looper's thread, not by this one
	std::atomic<bool> aboutToLock{false};
	std::atomic<bool> locked{false};
	std::atomic<int32> handledWhenLocked{-1};
	std::thread locker([&] {
		aboutToLock = true;
		looper->Lock();
		// Read as soon as the lock is obtained. A lock granted in the middle of the gated message
		// would give 0 here.
		handledWhenLocked = record.handled.load();
		locked = true;
		EXPECT_TRUE(looper->IsLocked());
		EXPECT_TRUE(looper->Lock()); // recursive
		looper->Unlock();
		looper->Unlock();
	});
	// The locker may not have reached Lock yet when the gate opens. The result is 1 either way, as
	// the looper holds its lock until the message is done.
	ASSERT_TRUE(eventually([&] { return aboutToLock.load(); }));
	record.OpenGate();
	locker.join();
	EXPECT_EQ(handledWhenLocked.load(), 1);

	looper->Lock();
	looper->Quit();
}

// Quit from another thread with the lock held, twice over, while messages are queued.
// started: how many messages the looper handles before the lock is taken.
void quit_with_messages_queued(int32 started)
{
	Record record;
	const int32 total = 400;
	// The port has room for all 400 messages, so posting does not block even while this thread
	// holds the looper's lock.
	auto* looper = new TestLooper(&record, total);
	ASSERT_GT(looper->Run(), 0);
	// The id and the port are fetched now because the looper is gone after Quit. The shared
	// pointer keeps the port alive for the checks.
	thread_id thread = looper->Thread();
	std::shared_ptr<platform::MessagePort> port = looper->Port();

	// Taken before the first post, so not a single message can be handled.
	if (started == 0) {
		ASSERT_TRUE(looper->Lock());
	}
	for (int32 i = 0; i < total; i++)
		ASSERT_EQ(post_counted(looper, uint32(i), &record), B_OK);
	if (started > 0) {
		// At least, not exactly: the looper keeps working until the lock is taken, so more than 20
		// may be done by then.
		ASSERT_TRUE(eventually([&] { return record.handled.load() >= started; }));
		ASSERT_TRUE(looper->Lock());
	}
	// The second level of the recursive lock. Quit has to end the looper although its caller holds
	// the lock more than once.
	ASSERT_TRUE(looper->Lock());
	// The held lock keeps this number still until Quit, so any later increase would be a message
	// handled during the shutdown.
	int32 handledAtQuit = record.handled.load();
	looper->Quit();

	// The thread has ended, the looper is gone, nothing ran meanwhile, nothing was left.
	EXPECT_TRUE(record.destroyed.load());
	EXPECT_EQ(record.handled.load(), handledAtQuit);
	if (started == 0) {
		EXPECT_EQ(handledAtQuit, 0);
	}
	// Handled and still queued messages together: all 400 must be deleted.
	EXPECT_EQ(record.deleted.load(), total);
	EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);
	EXPECT_TRUE(port->IsClosed());
	EXPECT_EQ(port->Count(), 0);
	EXPECT_EQ(record.unlockedCalls.load(), 0);
}

TEST(Looper, QuitWithTheLockHeldBeforeAnyMessageRuns)
{
	quit_with_messages_queued(0);
}

TEST(Looper, QuitWithTheLockHeldWhileMessagesAreHandled)
{
	quit_with_messages_queued(20);
}

TEST(Looper, QuitWithoutTheLockAndWithoutRunning)
{
	Record record;
	auto* idle = new TestLooper(&record);
	ASSERT_EQ(post_counted(idle, 1, &record), B_OK);
	idle->Quit(); // never ran: simply deleted, with its queue
	EXPECT_TRUE(record.destroyed.load());
	EXPECT_EQ(record.deleted.load(), 1);

	Record running;
	auto* looper = new TestLooper(&running);
	ASSERT_GT(looper->Run(), 0);
	ASSERT_EQ(post_counted(looper, 1, &running), B_OK);
	// Waiting for the deletion means the message is completely finished before Quit is called.
	ASSERT_TRUE(eventually([&] { return running.deleted.load() == 1; }));
	looper->Quit(); // takes the lock itself
	EXPECT_TRUE(running.destroyed.load());
	EXPECT_EQ(running.handled.load(), 1);
}

TEST(Looper, QuitInsideMessageReceivedEndsAfterThatMessage)
{
	Record record;
	auto* looper = new TestLooper(&record);
	BMessenger messenger(looper);
	ASSERT_GT(looper->Run(), 0);
	ASSERT_TRUE(looper->Lock()); // hold everything back until all three are queued
	ASSERT_EQ(post_counted(looper, 1, &record), B_OK);
	ASSERT_EQ(post_counted(looper, kQuitInside, &record), B_OK);
	ASSERT_EQ(post_counted(looper, 3, &record), B_OK);
	looper->Unlock();

	// The looper deletes itself on its own thread here, so the test follows the record and does
	// not touch the looper pointer again.
	ASSERT_TRUE(eventually([&] { return record.destroyed.load(); }));
	// The third message is queued behind the quit. It is not handled but must still be deleted.
	ASSERT_TRUE(eventually([&] { return record.deleted.load() == 3; }));
	auto order = record.Order();
	ASSERT_EQ(order.size(), 2u);
	EXPECT_EQ(order[0].first, 1u);
	EXPECT_EQ(order[1].first, uint32(kQuitInside));
	EXPECT_FALSE(messenger.IsValid());
	EXPECT_EQ(messenger.SendMessage(uint32(4)), B_BAD_PORT_ID);
}

TEST(Looper, PostingToAFullPortWaitsAndDropsNothing)
{
	Record record;
	auto* looper = new TestLooper(&record, 2);
	ASSERT_GT(looper->Run(), 0);
	// The first message holds the looper; two more fill the port.
	ASSERT_EQ(post_counted(looper, 1, &record, true), B_OK);
	ASSERT_TRUE(eventually([&] { return record.gateWaiting.load() == 1; }));
	ASSERT_EQ(post_counted(looper, 2, &record), B_OK);
	ASSERT_EQ(post_counted(looper, 3, &record), B_OK);
	EXPECT_EQ(looper->Port()->Count(), 2);

	std::atomic<bool> posting{false};
	std::atomic<status_t> result{1};
	std::thread poster([&] {
		posting = true;
		BMessage message(4);
		message.AddInt32("index", 4);
		result = BMessenger(looper).SendMessage(&message);
	});
	ASSERT_TRUE(eventually([&] { return posting.load(); }));
	// Also holds if the poster has not reached SendMessage yet, since result keeps its start value
	// 1 until the call returns.
	EXPECT_EQ(result.load(), 1); // still waiting for room
	EXPECT_LE(looper->Port()->Count(), 2);
	record.OpenGate();
	poster.join();
	EXPECT_EQ(result.load(), B_OK);
	ASSERT_TRUE(eventually([&] { return record.handled.load() == 4; }));
	auto order = record.Order();
	ASSERT_EQ(order.size(), 4u);
	for (uint32 i = 0; i < 4; i++)
		EXPECT_EQ(order[i].first, i + 1);

	looper->Lock();
	looper->Quit();
}

// A running looper of port capacity 3, locked by the caller, with one message in its hand
// (waiting for the lock) and three in the port: the port is full.
void start_full_looper(Record* record, TestLooper** made)
{
	auto* looper = new TestLooper(record, 3);
	*made = looper;
	ASSERT_GT(looper->Run(), 0);
	ASSERT_TRUE(looper->Lock());
	for (uint32 i = 0; i < 4; i++)
		ASSERT_EQ(post_counted(looper, i, record), B_OK);
	EXPECT_EQ(looper->Port()->Count(), 3);
}

TEST(Looper, QuitWakesASenderWaitingOnAFullPort)
{
	Record record;
	TestLooper* looper = nullptr;
	ASSERT_NO_FATAL_FAILURE(start_full_looper(&record, &looper));
	ASSERT_NE(looper, nullptr);
	std::shared_ptr<platform::MessagePort> port = looper->Port();

	std::atomic<bool> posting{false};
	std::atomic<status_t> result{1};
	std::thread poster([&] {
		posting = true;
		result = port->Post(new CountedMessage(9, &record));
	});
	ASSERT_TRUE(eventually([&] { return posting.load(); }));
	looper->Lock(); // held twice now
	looper->Quit();
	poster.join();
	EXPECT_EQ(result.load(), B_BAD_PORT_ID);
	EXPECT_EQ(record.handled.load(), 0);
	EXPECT_EQ(record.deleted.load(), 5); // the refused one too
	EXPECT_EQ(port->Post(new CountedMessage(10, &record)), B_BAD_PORT_ID);
	EXPECT_EQ(record.deleted.load(), 6);
}

// The same through the looper's own PostMessage, with no other reference to the port: the
// Quit deletes the looper, and the port with it but for the reference the waiting sender holds
// (the window in which the port would be gone under a waking sender is narrow: this checks the
// answer and that nothing is handled, not the window).
TEST(Looper, QuitWakesAPostMessageWaitingOnAFullPort)
{
	Record record;
	TestLooper* looper = nullptr;
	ASSERT_NO_FATAL_FAILURE(start_full_looper(&record, &looper));
	ASSERT_NE(looper, nullptr);

	std::atomic<bool> posting{false};
	std::atomic<status_t> result{1};
	std::thread poster([&] {
		BMessage message(9);
		posting = true;
		result = looper->PostMessage(&message);
	});
	ASSERT_TRUE(eventually([&] { return posting.load(); }));
	// In the port, waiting for room (the reference to the port asked for here is let go).
	ASSERT_TRUE(eventually([&] { return looper->Port()->Waiting() == 1; }));
	looper->Lock(); // held twice now
	looper->Quit();
	poster.join();
	EXPECT_EQ(result.load(), B_BAD_PORT_ID);
	EXPECT_EQ(record.handled.load(), 0);
	EXPECT_EQ(record.deleted.load(), 4);
}

int32 post_into_full_port(void* data)
{
	auto* port = static_cast<platform::MessagePort*>(data);
	return port->Post(new BMessage(2));
}

TEST(Looper, KillEndsASenderWaitingOnAFullPort)
{
	// A port without a looper: nothing takes messages out, so a sender waiting for room can be
	// released only by the kill.
	auto port = std::make_shared<platform::MessagePort>(1);
	ASSERT_EQ(port->Post(new BMessage(1)), B_OK);
	thread_id thread = spawn_thread(post_into_full_port, "sender", B_NORMAL_PRIORITY, port.get());
	ASSERT_GT(thread, 0);
	ASSERT_EQ(resume_thread(thread), B_OK);
	// Killed before or while it waits: either way it does not post.
	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(port->Count(), 1);
	EXPECT_FALSE(port->IsClosed());
}

TEST(Looper, PostingToItselfIntoAFullPortFailsInsteadOfWaiting)
{
	Record record;
	auto* looper = new TestLooper(&record, 1);
	ASSERT_GT(looper->Run(), 0);
	ASSERT_TRUE(looper->Lock());
	ASSERT_EQ(post_counted(looper, kPostToSelf, &record), B_OK);
	// The looper's thread has taken the message out and now waits for the lock. That frees the
	// port's one place for message 2, so the post from inside the handler is certain to meet a
	// full port.
	ASSERT_TRUE(eventually([&] { return looper->Port()->Count() == 0; })); // taken
	ASSERT_EQ(post_counted(looper, 2, &record), B_OK);                     // fills the port
	looper->Unlock();
	ASSERT_TRUE(eventually([&] { return record.handled.load() == 2; }));
	EXPECT_EQ(looper->fPostToSelfResult.load(), B_WOULD_BLOCK);
	looper->Lock();
	looper->Quit();
}

TEST(Messenger, TargetsALooperAndOutlivesIt)
{
	status_t result = 1;
	BMessenger none(nullptr, nullptr, &result);
	EXPECT_EQ(result, B_BAD_VALUE);
	EXPECT_FALSE(none.IsValid());
	EXPECT_EQ(none.SendMessage(uint32(1)), B_BAD_PORT_ID);
	EXPECT_EQ(none.Port(), nullptr);

	BHandler loose("loose");
	// The handler belongs to no looper, so there is no port to send to. That is a different error
	// from giving no target at all.
	BMessenger orphan(&loose, nullptr, &result);
	EXPECT_EQ(result, B_BAD_HANDLER);
	EXPECT_FALSE(orphan.IsValid());

	Record record;
	auto* looper = new TestLooper(&record);
	EXPECT_STREQ(looper->Name(), "test looper");
	EXPECT_EQ(looper->Looper(), looper);
	BMessenger messenger(looper, nullptr, &result);
	EXPECT_EQ(result, B_OK);
	BMessenger byLooper(nullptr, looper, &result);
	EXPECT_EQ(result, B_OK);
	BMessenger copy(messenger);
	BMessenger assigned;
	assigned = messenger;
	EXPECT_TRUE(copy == messenger);
	// Equality goes by the target: one messenger was made from the handler argument and the other
	// from the looper argument.
	EXPECT_TRUE(assigned == byLooper);
	EXPECT_FALSE(none == messenger);
	EXPECT_EQ(copy.Port(), looper->Port());
	ASSERT_GT(looper->Run(), 0);

	// The looper gets a copy with every field; the sender keeps its own.
	BMessage message(77);
	message.AddInt32("opcode", 1);
	message.AddString("name", "3");
	ASSERT_EQ(copy.SendMessage(&message), B_OK);
	ASSERT_EQ(looper->PostMessage(uint32(78)), B_OK);
	ASSERT_TRUE(eventually([&] { return record.handled.load() == 2; }));
	auto order = record.Order();
	EXPECT_EQ(order[0].first, 77u);
	EXPECT_EQ(order[1].first, 78u);
	EXPECT_EQ(message.CountFields(), 2);

	looper->Lock();
	looper->Quit();
	for (const BMessenger* m : {&messenger, &copy, &assigned, &byLooper}) {
		EXPECT_FALSE(m->IsValid());
		EXPECT_EQ(m->SendMessage(&message), B_BAD_PORT_ID);
		// The missing message is reported before the closed port is, so the result is B_BAD_VALUE
		// even with the looper gone.
		EXPECT_EQ(m->SendMessage(nullptr), B_BAD_VALUE);
	}
	EXPECT_TRUE(copy == messenger);
}

// The misuses that the native kit catches (it drops into the debugger) end the program with
// a clear message, before anything touches freed memory or a thread runs on a freed looper.
TEST(LooperMisuse, EndsWithAClearMessage)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Case {
		const char* what;
		std::function<void()> misuse;
		const char* message;
	};
	const Case cases[] = {
	    {"deleting a looper whose thread runs",
	     [] {
		     auto* looper = new BLooper("misused");
		     looper->Run();
		     delete looper;
	     },
	     "debugger: BLooper: a looper whose thread runs is deleted"},
	    {"locking a deleted looper",
	     [] {
		     auto* looper = new BLooper("misused");
		     looper->Lock();
		     looper->Quit(); // never ran: deleted at once
		     looper->Lock();
	     },
	     "debugger: BLooper::Lock on a looper that has been deleted"
	     // Under the address sanitizer the use of the freed looper is caught first.
	     "|AddressSanitizer: heap-use-after-free"},
	    {"posting to a deleted looper",
	     [] {
		     auto* looper = new BLooper("misused");
		     looper->Run();
		     looper->Lock();
		     looper->Quit();
		     looper->PostMessage(uint32(1));
	     },
	     "debugger: BLooper::PostMessage on a looper that has been deleted"
	     // Under the address sanitizer the use of the freed looper is caught first.
	     "|AddressSanitizer: heap-use-after-free"},
	    {"unlocking a looper this thread has not locked",
	     [] {
		     BLooper looper("misused");
		     looper.Unlock();
	     },
	     "debugger: BLooper::Unlock: the looper is not locked by this thread"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_DEATH(c.misuse(), c.message);
	}
}

// A handler that runs out of memory (the stand-in has exceptions where the native kit has
// none): that message is dropped with a line naming the looper, and the looper goes on with
// the next one, its lock free.
TEST(Looper, AHandlerOutOfMemoryDropsThatMessageAndGoesOn)
{
	struct Throwing : BLooper {
		explicit Throwing(std::atomic<int32>* handled) : BLooper("throwing looper"), fHandled(handled) {}
		void MessageReceived(BMessage* message) override
		{
			if (message->what == 'oom!')
				throw std::bad_alloc();
			fHandled->fetch_add(int32(message->what));
		}
		std::atomic<int32>* fHandled;
	};
	std::atomic<int32> handled{0};
	auto* looper = new Throwing(&handled);
	ASSERT_GT(looper->Run(), 0);
	testing::internal::CaptureStderr();
	ASSERT_EQ(looper->PostMessage(uint32('oom!')), B_OK);
	ASSERT_EQ(looper->PostMessage(uint32(7)), B_OK);
	ASSERT_TRUE(eventually([&] { return handled.load() == 7; }));
	std::string said = testing::internal::GetCapturedStderr();
	EXPECT_EQ(said, "throwing looper: out of memory; a message (what 0x6f6f6d21) is dropped\n");
	ASSERT_TRUE(looper->Lock());
	looper->Quit();
}

// What the native kit allows stays allowed: a looper ended by kill_thread may be deleted.
TEST(LooperMisuse, ALooperEndedByKillThreadMayBeDeleted)
{
	auto* looper = new BLooper("killed");
	thread_id thread = looper->Run();
	ASSERT_GT(thread, 0);
	ASSERT_EQ(kill_thread(thread), B_OK);
	delete looper;
}

} // namespace
