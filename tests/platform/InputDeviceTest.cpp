// BInputServerDevice and the host's side of the input kit.

#include <InputHost.h>
#include <InputServerDevice.h>
#include <InterfaceDefs.h>
#include <Message.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Tests device registration, message delivery, modifiers and click speed by installing a fake host
// with platform::set_input_host and comparing what the kit returns with what the host saw or
// answered. RecordingHost keeps what it receives under a lock, since messages arrive from several
// threads, and CountedMessage counts destructions to show who deleted a message. The host pointer
// is shared by all threads and outlives a test body, so the InputKit fixture resets it after each
// test.
class CountedMessage : public BMessage {
public:
	CountedMessage(uint32 what, std::atomic<int32>* deleted) : BMessage(what), fDeleted(deleted) {}
	~CountedMessage() override { (*fDeleted)++; }

private:
	std::atomic<int32>* fDeleted;
};

// Keeps what it is handed; answers with values the test sets.
class RecordingHost : public platform::InputHost {
public:
	status_t DevicesRegistered(BInputServerDevice* device, input_device_ref** refs) override
	{
		std::lock_guard<std::mutex> guard(fLock);
		fDevice = device;
		// The list carries no count: a null pointer ends it, and without one the loop would read
		// past the array.
		for (int32 i = 0; refs[i] != nullptr; i++)
			fRegistered.push_back(std::string(refs[i]->name) + ":" + std::to_string(refs[i]->type));
		return fRegisterResult;
	}
	status_t DevicesUnregistered(BInputServerDevice*, input_device_ref** refs) override
	{
		std::lock_guard<std::mutex> guard(fLock);
		for (int32 i = 0; refs[i] != nullptr; i++)
			fUnregistered.push_back(refs[i]->name);
		// An answer other than B_OK, so a test can tell that the host's status is handed back.
		return B_NAME_NOT_FOUND;
	}
	status_t MessageEnqueued(BInputServerDevice* device, BMessage* message) override
	{
		std::lock_guard<std::mutex> guard(fLock);
		fDevice = device;
		// Takes ownership: the message is deleted when fMessages is cleared or the host is
		// destroyed.
		fMessages.emplace_back(message);
		return B_OK;
	}
	uint32 Modifiers() override { return fModifiers.load(); }

	// Held by the callbacks only; the tests read the vectors without it, once their sender threads
	// are joined.
	std::mutex fLock;
	BInputServerDevice* fDevice = nullptr;
	std::vector<std::string> fRegistered;
	std::vector<std::string> fUnregistered;
	std::vector<std::unique_ptr<BMessage>> fMessages;
	status_t fRegisterResult = B_OK;
	std::atomic<uint32> fModifiers{0};
};

class ClickSpeedHost : public RecordingHost {
public:
	status_t ClickSpeed(bigtime_t* interval) override
	{
		// Errors are negative, so on failure the caller's interval is not written.
		if (fStatus >= B_OK)
			*interval = fInterval;
		return fStatus;
	}
	bigtime_t fInterval = 0;
	status_t fStatus = B_OK;
};

class InputKit : public ::testing::Test {
protected:
	void TearDown() override
	{
		// The hosts are locals of the test bodies and already destroyed here; a pointer left set
		// would dangle into the next test.
		platform::set_input_host(nullptr);
		platform::clear_thread_modifiers();
	}
};

TEST_F(InputKit, RegisterDevicesReachesTheHost)
{
	BInputServerDevice device;
	char name[] = "Wacom USB Tablet";
	input_device_ref ref = {name, B_POINTING_DEVICE, &device};
	input_device_ref* refs[] = {&ref, nullptr};

	// Without a host nothing is there to register with.
	EXPECT_EQ(device.RegisterDevices(refs), B_NO_INIT);
	// A null list is refused as a bad value even with no host installed, where a valid list gives
	// B_NO_INIT.
	EXPECT_EQ(device.RegisterDevices(nullptr), B_BAD_VALUE);

	RecordingHost host;
	host.fRegisterResult = B_BUSY;
	platform::set_input_host(&host);
	EXPECT_EQ(platform::input_host(), &host);
	EXPECT_EQ(device.RegisterDevices(refs), B_BUSY); // the host's answer, unchanged
	EXPECT_EQ(device.UnregisterDevices(refs), B_NAME_NOT_FOUND);
	EXPECT_EQ(device.UnregisterDevices(nullptr), B_BAD_VALUE);
	ASSERT_EQ(host.fRegistered.size(), 1u);
	EXPECT_EQ(host.fRegistered[0], "Wacom USB Tablet:0");
	ASSERT_EQ(host.fUnregistered.size(), 1u);
	EXPECT_EQ(host.fUnregistered[0], "Wacom USB Tablet");
	EXPECT_EQ(host.fDevice, &device);
}

TEST_F(InputKit, BaseHooksAnswerOk)
{
	BInputServerDevice device;
	EXPECT_EQ(device.InitCheck(), B_OK);
	EXPECT_EQ(device.Start("Wacom USB Tablet", nullptr), B_OK);
	EXPECT_EQ(device.Stop("Wacom USB Tablet", nullptr), B_OK);
	EXPECT_EQ(device.SystemShuttingDown(), B_OK);
	BMessage message(1);
	for (uint32 code : {0u, uint32(B_CLICK_SPEED_CHANGED), uint32(B_KEY_MAP_CHANGED), 0xffffffffu})
		EXPECT_EQ(device.Control("Wacom USB Tablet", nullptr, code, code == 0 ? nullptr : &message), B_OK);
}

TEST_F(InputKit, EnqueueMessageFromManyThreadsAtOnce)
{
	RecordingHost host;
	platform::set_input_host(&host);
	BInputServerDevice device;
	std::atomic<int32> deleted{0};
	// perThread must stay within 65536, because the index shares the message code with the thread
	// number.
	const uint32 threads = 8, perThread = 500;
	std::atomic<bool> go{false};
	std::vector<std::thread> senders;
	for (uint32 t = 0; t < threads; t++) {
		senders.emplace_back([&, t] {
			// Holds the early threads back until all are created, so that their calls overlap.
			while (!go.load())
				std::this_thread::yield();
			for (uint32 i = 0; i < perThread; i++) {
				// Sender in the high 16 bits, index in the low ones: message 5 of thread 3 gets
				// 0x30005.
				auto* message = new CountedMessage((t << 16) | i, &deleted);
				message->AddInt32("thread", int32(t));
				EXPECT_EQ(device.EnqueueMessage(message), B_OK);
			}
		});
	}
	go = true;
	for (std::thread& sender : senders)
		sender.join();

	// Every message arrived once, each thread's in its order, and none was deleted: the host
	// owns them now.
	EXPECT_EQ(deleted.load(), 0);
	ASSERT_EQ(host.fMessages.size(), size_t(threads * perThread));
	// Senders may interleave freely, so each has its own expected index: after 0x30005, thread 3
	// must continue with 0x30006. A lost, doubled or reordered message breaks the count.
	std::vector<uint32> next(threads, 0);
	for (const auto& message : host.fMessages) {
		uint32 t = message->what >> 16;
		ASSERT_LT(t, threads);
		int32 field = -1;
		EXPECT_EQ(message->FindInt32("thread", &field), B_OK);
		EXPECT_EQ(field, int32(t));
		EXPECT_EQ(message->what & 0xffff, next[t]++);
	}
	host.fMessages.clear();
	EXPECT_EQ(deleted.load(), int32(threads * perThread));
	EXPECT_EQ(device.EnqueueMessage(nullptr), B_BAD_VALUE);
}

TEST_F(InputKit, EnqueueWithoutAHostDeletesTheMessage)
{
	BInputServerDevice device;
	std::atomic<int32> deleted{0};
	std::vector<std::thread> senders;
	senders.reserve(4);
	for (int32 t = 0; t < 4; t++) {
		senders.emplace_back([&] {
			for (int32 i = 0; i < 100; i++)
				device.EnqueueMessage(new CountedMessage(uint32(i), &deleted));
		});
	}
	for (std::thread& sender : senders)
		sender.join();
	// 4 threads with 100 messages each: a smaller count means a leak, a larger one a double
	// delete.
	EXPECT_EQ(deleted.load(), 400);
}

TEST_F(InputKit, ModifiersPreferTheThreadsReplayState)
{
	EXPECT_EQ(modifiers(), 0u); // no host

	RecordingHost host;
	host.fModifiers = B_SHIFT_KEY | B_OPTION_KEY;
	platform::set_input_host(&host);
	EXPECT_EQ(modifiers(), uint32(B_SHIFT_KEY | B_OPTION_KEY));

	platform::set_thread_modifiers(B_CONTROL_KEY);
	EXPECT_EQ(modifiers(), uint32(B_CONTROL_KEY));
	uint32 other = 0;
	// Joined within the statement, so other is written before it is read.
	std::thread([&] { other = modifiers(); }).join();
	EXPECT_EQ(other, uint32(B_SHIFT_KEY | B_OPTION_KEY)); // only this thread replays

	platform::set_thread_modifiers(0); // a replayed state of no keys is still a state
	EXPECT_EQ(modifiers(), 0u);
	platform::clear_thread_modifiers();
	EXPECT_EQ(modifiers(), uint32(B_SHIFT_KEY | B_OPTION_KEY));
}

TEST_F(InputKit, ClickSpeedComesFromTheHost)
{
	bigtime_t interval = 1;
	EXPECT_EQ(get_click_speed(&interval), B_OK);
	EXPECT_EQ(interval, 500000); // no host
	EXPECT_EQ(get_click_speed(nullptr), B_BAD_VALUE);

	RecordingHost plain; // the default answer of a host
	platform::set_input_host(&plain);
	interval = 1;
	EXPECT_EQ(get_click_speed(&interval), B_OK);
	EXPECT_EQ(interval, 500000);

	ClickSpeedHost host;
	platform::set_input_host(&host);
	host.fInterval = 333333;
	EXPECT_EQ(get_click_speed(&interval), B_OK);
	EXPECT_EQ(interval, 333333);
	host.fStatus = B_ERROR;
	// Neither this 7 nor the default of 500000 may reach the caller once the host reports an
	// error.
	host.fInterval = 7;
	EXPECT_EQ(get_click_speed(&interval), B_ERROR);
	EXPECT_EQ(interval, 333333); // left alone on failure
}

} // namespace
