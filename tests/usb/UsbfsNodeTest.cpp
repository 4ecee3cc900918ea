// The usbfs backend of the raw USB driver without hardware: the descriptor walk over what a
// usbfs node yields, the commands served over a scripted device, the error mappings, and the
// refusal of paths that are no usbfs node. The libusb transfers themselves run in the QEMU
// end-to-end test (tests/qemu/run).
#include <Eventually.h>
#include <InterruptStream.h>
#include <OS.h>
#include <ReplayClock.h>
#include <UsbfsNode.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::usbraw;

namespace {

// What reading QEMU's emulated tablet's usbfs node yields (USB 056a:0000).
const std::vector<uint8> kTablet = {
    0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x6a, 0x05, 0x00, 0x00, 0x10, 0x42,
    0x01, 0x02, 0x03, 0x01, 0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x28, // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00,                         // interface 0
    0x09, 0x21, 0x01, 0x10, 0x00, 0x01, 0x22, 0x6e, 0x00,                         // HID
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,                                     // endpoint 0x81
};

// Two configurations (values 3 and 7). The first has an interface association before its
// interfaces, interface 0 with an alternate setting 1 that is left out, and interface 1 with
// two bulk endpoints and a descriptor after an endpoint.
const std::vector<uint8> kComposite = {
    0x12,
    0x01,
    0x00,
    0x02,
    0xef,
    0x02,
    0x01,
    0x40,
    0x34,
    0x12,
    0x78,
    0x56,
    0x00,
    0x01,
    0x01,
    0x02,
    0x00,
    0x02,
    // configuration value 3: 9 + 8 + 9 + 7 + 9 + 7 + 9 + 7 + 7 + 4 = 76 bytes
    0x09,
    0x02,
    0x4c,
    0x00,
    0x02,
    0x03,
    0x00,
    0x80,
    0x32,
    0x08,
    0x0b,
    0x00,
    0x02,
    0xff,
    0x00,
    0x00,
    0x00, // interface association: no interface's
    0x09,
    0x04,
    0x00,
    0x00,
    0x01,
    0xff,
    0x01,
    0x02,
    0x00, // interface 0, alt 0
    0x07,
    0x05,
    0x81,
    0x03,
    0x10,
    0x00,
    0x04,
    0x09,
    0x04,
    0x00,
    0x01,
    0x01,
    0xff,
    0x01,
    0x02,
    0x00, // interface 0, alt 1: left out
    0x07,
    0x05,
    0x84,
    0x03,
    0x40,
    0x00,
    0x01,
    0x09,
    0x04,
    0x05,
    0x00,
    0x02,
    0x0a,
    0x00,
    0x00,
    0x00, // interface 5, alt 0
    0x07,
    0x05,
    0x02,
    0x02,
    0x00,
    0x02,
    0x00,
    0x07,
    0x05,
    0x83,
    0x02,
    0x00,
    0x02,
    0x00,
    0x04,
    0x30,
    0x0f,
    0x00, // after an endpoint: one of interface 5's others
    // configuration value 7: 9 + 9 = 18 bytes
    0x09,
    0x02,
    0x12,
    0x00,
    0x01,
    0x07,
    0x00,
    0x80,
    0x32,
    0x09,
    0x04,
    0x02,
    0x00,
    0x00,
    0x03,
    0x00,
    0x00,
    0x00,
};

// A failed parse is reported but does not stop the test, because gtest's ASSERT macros need a
// function returning void. The caller then gets whatever was filled in, so tests assert the sizes
// before they index.
UsbfsDescriptors parse(const std::vector<uint8>& bytes)
{
	UsbfsDescriptors descriptors;
	std::string reason;
	EXPECT_TRUE(parse_usbfs_descriptors(bytes.data(), bytes.size(), &descriptors, &reason)) << reason;
	return descriptors;
}

std::string hex(const void* data, size_t length)
{
	std::string text;
	const uint8* bytes = static_cast<const uint8*>(data);
	for (size_t i = 0; i < length; i++) {
		// Four bytes hold the longest piece: a space, two digits and the terminating null.
		char byte[4];
		snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", bytes[i]);
		text += byte;
	}
	return text;
}

class FakeInterruptIn;

// A device that records what reaches it and answers from scripts. Interrupt IN transfers are
// queued at the device, as a host controller queues them, and complete, oldest first, as soon
// as a result is scripted for them: the completed ones wait, like a usbfs node's, until a thread
// handles the device's events (a reader in the stream's Read, or a control request, which
// handles them as libusb's do). After a failed transfer the device completes nothing more until
// that failure has been handed on (its endpoint halts). No thread of its own. The calls, the
// scripts and the queue are guarded by one mutex: read them with Calls(), Waiting() and
// Script() while a stream runs.
struct FakeLog {
	std::vector<std::string> calls;
	std::deque<int> transferResults;                // next Transfer results (default: the whole length)
	std::deque<int> controlResults;                 // next Control results (default: the whole length)
	std::vector<uint8> controlAnswer;               // what an IN control request delivers
	std::vector<uint8> transferAnswer;              // what an IN transfer delivers
	std::deque<std::vector<uint8>> transferAnswers; // when not empty: each IN transfer's own answer
	                                                // (taken by the transfers that move bytes)
	int active = 0;
	int claimResult = 0;
	std::deque<int> claimResults; // next ClaimInterface results (then claimResult)
	std::vector<bigtime_t> waits; // what the node paused for
	bool killAfterWaits = false;  // the pause says "killed" once waits holds maxWaits
	size_t maxWaits = 0;
	std::vector<std::string> said; // the node's lines for standard error
	int clearHaltResult = 0;
	int resetResult = 0;
	bool slots = false; // the calls name the slot of each interrupt IN transfer sent and cancelled
	// "clear halt" or "reset": that call, when it comes, waits until Release(), and "... ends"
	// follows it in the calls.
	std::string hold;
	bool held = false; // the held call waits
	std::condition_variable released;
	int interrupts = 0; // Interrupt calls on the transfers (a Stop's, a kill's)

	// Interrupt IN transfers queued at the device, waiting for a result, oldest first.
	std::deque<std::pair<FakeInterruptIn*, uint32>> queued;
	bool halted = false;        // a failed transfer not handed on yet
	bool haltsOnFailure = true; // false: the queued transfers complete after a failed one too
	int handling = 0;           // threads in HandleEvents
	std::vector<FakeInterruptIn*> streams;

	mutable std::mutex lock;
	std::mutex streamsLock; // held while a control request hands completed transfers on

	std::vector<std::string> Calls() const
	{
		std::lock_guard<std::mutex> guard(lock);
		return calls;
	}
	int Waiting() const
	{
		std::lock_guard<std::mutex> guard(lock);
		return int(queued.size());
	}
	int Handling() const
	{
		std::lock_guard<std::mutex> guard(lock);
		return handling;
	}
	bool Held() const
	{
		std::lock_guard<std::mutex> guard(lock);
		return held;
	}
	int Interrupts() const
	{
		std::lock_guard<std::mutex> guard(lock);
		return interrupts;
	}
	void Release()
	{
		std::lock_guard<std::mutex> guard(lock);
		hold.clear();
		released.notify_all();
	}
	// The call waits here when it is the one held (lock held by guard).
	void HoldLocked(std::unique_lock<std::mutex>& guard, const std::string& call)
	{
		if (hold != call)
			return;
		held = true;
		// Bounded only so that a broken test ends.
		released.wait_for(guard, std::chrono::seconds(30), [this]() { return hold.empty(); });
		held = false;
		calls.push_back(call + " ends");
	}
	// Every scripted transfer taken, and transfers queued at the device for the next.
	bool Drained() const
	{
		std::lock_guard<std::mutex> guard(lock);
		return transferResults.empty() && !queued.empty();
	}
	// Scripts the next IN transfers' results (and answers, when given).
	void Script(std::vector<int> results, std::vector<std::vector<uint8>> answers = {})
	{
		std::lock_guard<std::mutex> guard(lock);
		transferResults.insert(transferResults.end(), results.begin(), results.end());
		transferAnswers.insert(transferAnswers.end(), answers.begin(), answers.end());
		CompleteLocked();
	}
	// The queued transfers that have a result complete (lock held).
	void CompleteLocked();
	// Completed transfers handed on by the calling thread, as a control request of libusb's does.
	void HandOn();
	void Clear()
	{
		std::lock_guard<std::mutex> guard(lock);
		calls.clear();
		transferResults.clear();
		controlResults.clear();
		controlAnswer.clear();
		transferAnswer.clear();
		transferAnswers.clear();
		active = 0;
		claimResult = 0;
		queued.clear();
		halted = false;
		haltsOnFailure = true;
	}
};

// One stream's transfers at the fake device.
class FakeInterruptIn : public UsbfsCompletions {
public:
	FakeInterruptIn(FakeLog* log, uint8 address, uint32 length, Completion completed)
	    : UsbfsCompletions(std::move(completed)), fLog(log),
	      fName("interrupt " + hex(&address, 1) + " " + std::to_string(length))
	{
		std::lock_guard<std::mutex> streams(fLog->streamsLock);
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->streams.push_back(this);
	}

	~FakeInterruptIn() override
	{
		WaitIdle();
		std::lock_guard<std::mutex> streams(fLog->streamsLock);
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->streams.erase(std::remove(fLog->streams.begin(), fLog->streams.end(), this),
		                    fLog->streams.end());
		std::erase_if(fLog->queued, [this](const auto& queued) { return queued.first == this; });
	}

	int Submit(uint32 slot) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->calls.push_back(fLog->slots ? fName + " slot " + std::to_string(slot) : fName);
		fLog->queued.emplace_back(this, slot);
		fLog->CompleteLocked();
		return 0;
	}

	void Cancel(uint32 slot) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		if (fLog->slots)
			fLog->calls.push_back("cancel slot " + std::to_string(slot));
		auto queued = std::find(fLog->queued.begin(), fLog->queued.end(), std::make_pair(this, slot));
		if (queued == fLog->queued.end())
			return; // completed already: handed on with its result
		fLog->queued.erase(queued);
		Complete(slot, -ECANCELED, nullptr);
	}

	void HandleEvents(const int* ready) override
	{
		{
			std::lock_guard<std::mutex> guard(fLog->lock);
			fLog->handling++;
		}
		UsbfsCompletions::HandleEvents(ready);
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->handling--;
	}

	void Interrupt() override
	{
		{
			std::lock_guard<std::mutex> guard(fLog->lock);
			fLog->interrupts++;
		}
		UsbfsCompletions::Interrupt();
	}

	void Deliver(uint32 slot, int result, const uint8* bytes) { Complete(slot, result, bytes); }

private:
	void HandedOn(int result) override
	{
		if (result >= 0 || result == -ECANCELED)
			return;
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->halted = false;
		fLog->CompleteLocked();
	}

	FakeLog* fLog;
	const std::string fName;
};

void FakeLog::CompleteLocked()
{
	while (!halted && !queued.empty() && !transferResults.empty()) {
		auto [in, slot] = queued.front();
		queued.pop_front();
		int result = transferResults.front();
		transferResults.pop_front();
		std::vector<uint8> answer = transferAnswer;
		if (result > 0 && !transferAnswers.empty()) {
			answer = transferAnswers.front();
			transferAnswers.pop_front();
		}
		answer.resize(size_t(std::max(result, 0)));
		in->Deliver(slot, result, answer.data());
		halted = result < 0 && haltsOnFailure;
	}
}

void FakeLog::HandOn()
{
	std::lock_guard<std::mutex> guard(streamsLock);
	std::vector<FakeInterruptIn*> all;
	{
		std::lock_guard<std::mutex> inner(lock);
		all = streams;
	}
	for (FakeInterruptIn* in : all)
		in->Dispatch();
}

class FakeDevice : public UsbfsDevice {
public:
	explicit FakeDevice(FakeLog* log) : fLog(log) {}

	int Control(uint8 requestType, uint8 request, uint16 value, uint16 index, void* data, uint16 length,
	            uint32 timeoutMs) override
	{
		fLog->HandOn();
		std::lock_guard<std::mutex> guard(fLog->lock);
		char call[96];
		snprintf(call, sizeof(call), "control %02x %02x %04x %04x %u timeout=%u", requestType, request, value,
		         index, length, timeoutMs);
		std::string text = call;
		if ((requestType & 0x80) == 0 && length > 0 && data != nullptr)
			text += " data=" + hex(data, length);
		fLog->calls.push_back(text);
		int result = length;
		if (!fLog->controlResults.empty()) {
			result = fLog->controlResults.front();
			fLog->controlResults.pop_front();
		}
		if (result > 0 && (requestType & 0x80) != 0 && !fLog->controlAnswer.empty())
			memcpy(data, fLog->controlAnswer.data(), std::min<size_t>(result, fLog->controlAnswer.size()));
		return result;
	}

	// Bulk and OUT transfers (interrupt IN ones are the stream's, below).
	int Transfer(uint8 endpointAddress, bool bulk, void* data, uint32 length) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->calls.push_back(std::string(bulk ? "bulk " : "interrupt ") + hex(&endpointAddress, 1) + " " +
		                      std::to_string(length));
		int result = static_cast<int>(length);
		if (!fLog->transferResults.empty()) {
			result = fLog->transferResults.front();
			fLog->transferResults.pop_front();
		}
		std::vector<uint8> answer = fLog->transferAnswer;
		if (result > 0 && !answer.empty() && (endpointAddress & 0x80) != 0)
			memcpy(data, answer.data(), std::min<size_t>(result, answer.size()));
		return result;
	}

	std::unique_ptr<UsbfsInterruptIn> InterruptIn(uint8 endpointAddress, uint32 length, uint32,
	                                              UsbfsInterruptIn::Completion completed, int*) override
	{
		return std::make_unique<FakeInterruptIn>(fLog, endpointAddress, length, std::move(completed));
	}

	int ClaimInterface(uint8 number) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->calls.push_back("claim " + std::to_string(number));
		if (!fLog->claimResults.empty()) {
			int result = fLog->claimResults.front();
			fLog->claimResults.pop_front();
			return result;
		}
		return fLog->claimResult;
	}

	int ReleaseInterface(uint8 number) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->calls.push_back("release " + std::to_string(number));
		return 0;
	}

	int ActiveConfiguration(int* value) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		if (fLog->held)
			fLog->calls.push_back("active configuration asked during the " + fLog->hold);
		*value = fLog->active;
		return 0;
	}

	int SetConfiguration(int value) override
	{
		std::lock_guard<std::mutex> guard(fLog->lock);
		fLog->calls.push_back("set configuration " + std::to_string(value));
		fLog->active = value;
		return 0;
	}

	int ClearHalt(uint8 endpointAddress) override
	{
		std::unique_lock<std::mutex> guard(fLog->lock);
		fLog->calls.push_back("clear halt " + hex(&endpointAddress, 1));
		fLog->HoldLocked(guard, "clear halt");
		return fLog->clearHaltResult;
	}

	int Reset() override
	{
		std::unique_lock<std::mutex> guard(fLog->lock);
		fLog->calls.push_back("reset");
		fLog->HoldLocked(guard, "reset");
		return fLog->resetResult;
	}

private:
	FakeLog* fLog;
};

class UsbfsNodeTest : public ::testing::Test {
public:
	void Open(const std::vector<uint8>& bytes)
	{
		UsbfsNodeOptions options;
		options.hostPath = "/dev/bus/usb/001/002";
		options.pause = [this](bigtime_t microseconds) {
			fLog.waits.push_back(microseconds);
			return !(fLog.killAfterWaits && fLog.waits.size() >= fLog.maxWaits);
		};
		options.say = [this](const std::string& line) { fLog.said.push_back(line); };
		fNode = make_usbfs_node(std::make_unique<FakeDevice>(&fLog), parse(bytes), options);
	}

	// Takes positions in the active configuration's lists, not the interface number or endpoint
	// address: for kComposite, interface 1 with endpoint 1 is interface number 5 and endpoint
	// 0x83.
	int Interrupt(uint32 interface, uint32 endpoint, uint8* data, uint32 length, usb_raw_request* request)
	{
		request->transfer.interface_index = interface;
		request->transfer.endpoint_index = endpoint;
		request->transfer.data = data;
		request->transfer.length = length;
		return fNode->Ioctl(USB_RAW_COMMAND_INTERRUPT_TRANSFER, request);
	}

	// Unlike Interrupt(), the index here is the raw USB field. For a request to an interface it
	// holds the interface number, for one to an endpoint the endpoint address.
	int Control(uint8 type, uint8 requestCode, uint16 value, uint16 index, uint8* data, uint16 length,
	            usb_raw_request* request)
	{
		request->control.request_type = type;
		request->control.request = requestCode;
		request->control.value = value;
		request->control.index = index;
		request->control.data = data;
		request->control.length = length;
		return fNode->Ioctl(USB_RAW_COMMAND_CONTROL_TRANSFER, request);
	}

	// Declared before the node so that it is destroyed after it: the node's device still writes
	// its release calls here while it goes away.
	FakeLog fLog;
	std::unique_ptr<Node> fNode;
};

TEST(UsbfsDescriptorsTest, SplitsTheTabletsDescriptors)
{
	UsbfsDescriptors d = parse(kTablet);
	EXPECT_EQ(d.device.vendor_id, 0x056a);
	EXPECT_EQ(d.device.product_id, 0x0000);
	// The bytes 10 42 in the table are little-endian, hence 0x4210.
	EXPECT_EQ(d.device.device_version, 0x4210);
	ASSERT_EQ(d.configurations.size(), 1u);
	EXPECT_EQ(d.configurations[0].descriptor.configuration_value, 1);
	// The block is everything after the 18-byte device descriptor, the configuration descriptor's
	// own 9 bytes included: 9 + 9 + 9 + 7 = 34, the 0x22 of its total length field.
	EXPECT_EQ(hex(d.configurations[0].block.data(), d.configurations[0].block.size()),
	          hex(kTablet.data() + 18, kTablet.size() - 18));
	ASSERT_EQ(d.configurations[0].interfaces.size(), 1u);
	const UsbfsInterface& interface = d.configurations[0].interfaces[0];
	EXPECT_EQ(interface.descriptor.interface_class, 3);
	ASSERT_EQ(interface.endpoints.size(), 1u);
	EXPECT_EQ(interface.endpoints[0].endpoint_address, 0x81);
	EXPECT_EQ(interface.endpoints[0].max_packet_size, 8);
	EXPECT_EQ(interface.endpoints[0].interval, 10);
	// A descriptor that is neither interface nor endpoint goes to the interface it follows, here
	// the HID descriptor standing between interface 0 and its endpoint.
	ASSERT_EQ(interface.others.size(), 1u);
	EXPECT_EQ(hex(interface.others[0].data(), interface.others[0].size()), "09 21 01 10 00 01 22 6e 00");
}

// The block keeps all 76 bytes, alternate setting 1 included, while the interface list holds only
// setting 0. Endpoint 0x84 must therefore not turn up under interface 0, nor be added to the
// interface after it.
TEST(UsbfsDescriptorsTest, KeepsAlternateSettingZeroAndEveryConfiguration)
{
	UsbfsDescriptors d = parse(kComposite);
	ASSERT_EQ(d.configurations.size(), 2u);
	const UsbfsConfiguration& first = d.configurations[0];
	EXPECT_EQ(first.block.size(), 76u);
	ASSERT_EQ(first.interfaces.size(), 2u);
	EXPECT_EQ(first.interfaces[0].descriptor.interface_number, 0);
	ASSERT_EQ(first.interfaces[0].endpoints.size(), 1u);
	EXPECT_EQ(first.interfaces[0].endpoints[0].endpoint_address, 0x81);
	// The association descriptor comes before the first interface, so it belongs to none and must
	// not land here.
	EXPECT_TRUE(first.interfaces[0].others.empty());
	// Position and number differ: the second entry of the list is interface number 5. Later tests
	// rely on this to tell the two apart.
	EXPECT_EQ(first.interfaces[1].descriptor.interface_number, 5);
	ASSERT_EQ(first.interfaces[1].endpoints.size(), 2u);
	EXPECT_EQ(first.interfaces[1].endpoints[0].endpoint_address, 0x02);
	EXPECT_EQ(first.interfaces[1].endpoints[1].endpoint_address, 0x83);
	ASSERT_EQ(first.interfaces[1].others.size(), 1u);
	EXPECT_EQ(hex(first.interfaces[1].others[0].data(), 4), "04 30 0f 00");
	EXPECT_EQ(d.configurations[1].descriptor.configuration_value, 7);
	ASSERT_EQ(d.configurations[1].interfaces.size(), 1u);
	EXPECT_EQ(d.configurations[1].interfaces[0].descriptor.interface_number, 2);
}

TEST(UsbfsDescriptorsTest, TruncatedBlocksKeepWhatTheyHold)
{
	// The tablet's configuration cut inside its endpoint descriptor: the HID descriptor stays.
	std::vector<uint8> cut(kTablet.begin(), kTablet.end() - 3);
	// The endpoint descriptor claims 7 bytes but only 4 are left, so it is dropped. The parse
	// still succeeds, although the configuration claims 34 bytes and has 31.
	UsbfsDescriptors d = parse(cut);
	ASSERT_EQ(d.configurations.size(), 1u);
	ASSERT_EQ(d.configurations[0].interfaces.size(), 1u);
	EXPECT_TRUE(d.configurations[0].interfaces[0].endpoints.empty());
	EXPECT_EQ(d.configurations[0].interfaces[0].others.size(), 1u);
	EXPECT_EQ(d.configurations[0].block.size(), cut.size() - 18);
}

// The inputs are nothing at all, one byte short of 18, type 2 in place of 1, and length 9 in place
// of 18. All of them give the same reason text.
TEST(UsbfsDescriptorsTest, RefusesWhatHoldsNoDeviceDescriptor)
{
	const std::vector<std::vector<uint8>> cases = {
	    {},
	    std::vector<uint8>(kTablet.begin(), kTablet.begin() + 17),
	    {0x12, 0x02, 0x10, 0x01, 0, 0, 0, 8, 0x6a, 5, 0, 0, 0, 0, 0, 0, 0, 1}, // wrong type
	    {0x09, 0x01, 0x10, 0x01, 0, 0, 0, 8, 0x6a, 5, 0, 0, 0, 0, 0, 0, 0, 1}, // wrong length
	};
	for (const auto& bytes : cases) {
		UsbfsDescriptors d;
		std::string reason;
		EXPECT_FALSE(parse_usbfs_descriptors(bytes.data(), bytes.size(), &d, &reason))
		    << hex(bytes.data(), bytes.size());
		EXPECT_EQ(reason, "the node yields no device descriptor");
	}
}

// A usbfs node as the kernel reads it: each read answers from a script, writing the bytes
// scripted and counting as many as scripted (more, where the device sent a configuration
// block short of its wTotalLength and the kernel skips the rest); the offsets asked are kept.
struct ScriptedNodeRead {
	struct Answer {
		std::vector<uint8> written;
		ssize_t counted;
		int error = 0; // a failed read: -1 with errno set to it
	};
	std::deque<Answer> answers;
	std::vector<off_t> offsets;

	ssize_t operator()(void* buffer, size_t length, off_t offset)
	{
		offsets.push_back(offset);
		if (answers.empty())
			return 0;
		Answer answer = answers.front();
		answers.pop_front();
		if (answer.error != 0) {
			errno = answer.error;
			return -1;
		}
		memcpy(buffer, answer.written.data(), std::min(length, answer.written.size()));
		return answer.counted;
	}
};

TEST(UsbfsDescriptorsTest, WhatTheKernelCountsButDoesNotWriteIsReadAsZeros)
{
	// A first read fills the buffer; the next configuration's block says 56 bytes, the device
	// sent its first 34: the kernel counts 56 and writes 34.
	std::vector<uint8> first(kTablet.begin(), kTablet.end());
	first.resize(4096, 0xaa);
	std::vector<uint8> sent(kTablet.begin() + 18, kTablet.end());
	ASSERT_EQ(sent.size(), 34u);
	sent[2] = 56;
	ScriptedNodeRead node;
	node.answers = {{first, 4096}, {sent, 56}};
	std::vector<uint8> raw;
	ASSERT_EQ(read_usbfs_node_descriptors(std::ref(node), &raw), 0);
	EXPECT_EQ(node.offsets, (std::vector<off_t>{0, 4096, 4152}));
	ASSERT_EQ(raw.size(), 4152u);
	EXPECT_EQ(hex(raw.data(), 4096), hex(first.data(), 4096));
	EXPECT_EQ(hex(raw.data() + 4096, 34), hex(sent.data(), 34));
	const std::vector<uint8> zeros(22, 0);
	EXPECT_EQ(hex(raw.data() + 4130, 22), hex(zeros.data(), 22));
}

TEST(UsbfsDescriptorsTest, AnInterruptedReadIsReadAgainAndAFailedOneEndsWithItsError)
{
	ScriptedNodeRead node;
	node.answers = {{{}, 0, EINTR}, {kTablet, ssize_t(kTablet.size())}, {{}, 0, EIO}};
	std::vector<uint8> raw;
	EXPECT_EQ(read_usbfs_node_descriptors(std::ref(node), &raw), EIO);
	EXPECT_EQ(node.offsets, (std::vector<off_t>{0, 0, off_t(kTablet.size())}));
}

// Commands address items by position, and the answers show the numbers behind them: configuration
// 1 has the value 7, interface 1 has the number 5. The status words are preset to -1 in most
// requests, so a 0 shows that the node wrote it.
TEST_F(UsbfsNodeTest, AnswersVersionAndDescriptorsFromTheNodesCopy)
{
	Open(kComposite);
	usb_raw_request request;
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_VERSION, &request), 0);
	EXPECT_EQ(request.version.version, 0x0015u);

	usb_device_descriptor device;
	request.device.descriptor = &device;
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.device.status, 0);
	// Comparing the struct as raw bytes checks its layout along with its values, multi-byte fields
	// included.
	EXPECT_EQ(hex(&device, 18), hex(kComposite.data(), 18));

	usb_configuration_descriptor configuration;
	request.config = {-1, &configuration, 1};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.config.status, 0);
	EXPECT_EQ(hex(&configuration, 9), "09 02 12 00 01 07 00 80 32");

	usb_interface_descriptor interface;
	request.interface = {-1, &interface, 0, 1};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.interface.status, 0);
	EXPECT_EQ(hex(&interface, 9), "09 04 05 00 02 0a 00 00 00");

	usb_endpoint_descriptor endpoint;
	request.endpoint = {-1, &endpoint, 0, 1, 1};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.endpoint.status, 0);
	EXPECT_EQ(hex(&endpoint, 7), "07 05 83 02 00 02 00");

	uint8 other[16] = {};
	// The length here is the room in the buffer, 16 bytes, while the descriptor has 4. The fifth
	// byte compared below is still the zero the buffer started with.
	request.other = {-1, reinterpret_cast<usb_descriptor*>(other), 0, 1, 0, sizeof(other)};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.other.status, 0);
	EXPECT_EQ(hex(other, 5), "04 30 0f 00 00");

	uint8 block[100] = {};
	request.descriptor = {-1, USB_DESCRIPTOR_CONFIGURATION, 0, 0, block, sizeof(block)};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.descriptor.status, 0);
	// On return the length is the number of bytes delivered: 100 offered, 76 filled.
	EXPECT_EQ(request.descriptor.length, 76u);
	EXPECT_EQ(hex(block, 76), hex(kComposite.data() + 18, 76));
	// Everything above came from the parsed descriptors; not one control request, claim or
	// transfer reached the device.
	EXPECT_TRUE(fLog.calls.empty()) << fLog.calls[0];
}

// An index beyond the lists is no error of the call: Ioctl() returns 0 and the status word tells.
// The statuses start at 0 here, so a nonzero value can only come from the node.
TEST_F(UsbfsNodeTest, ItemsThatDoNotExistFailWithTheirStatusWordWritten)
{
	Open(kComposite);
	uint8 buffer[64];
	struct Case {
		const char* label;
		uint32 command;
		usb_raw_request request;
	};
	auto* b = buffer;
	// Most cases go one past the end of a list. The control cases use USB numbers instead:
	// interface 1 is a valid position, but the numbers are 0 and 5, and 0x85 is not among the
	// endpoints 0x81, 0x02 and 0x83. The last case claims 4 bytes with a null buffer.
	const Case cases[] = {
	    {"configuration 2",
	     USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR,
	     {.config = {0, reinterpret_cast<usb_configuration_descriptor*>(b), 2}}},
	    {"interface 2 of configuration 0",
	     USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR,
	     {.interface = {0, reinterpret_cast<usb_interface_descriptor*>(b), 0, 2}}},
	    {"interface 0 of configuration 5",
	     USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR,
	     {.interface = {0, reinterpret_cast<usb_interface_descriptor*>(b), 5, 0}}},
	    {"endpoint 1 of interface 0",
	     USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR,
	     {.endpoint = {0, reinterpret_cast<usb_endpoint_descriptor*>(b), 0, 0, 1}}},
	    {"other 0 of interface 0",
	     USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR,
	     {.other = {0, reinterpret_cast<usb_descriptor*>(b), 0, 0, 0, sizeof(buffer)}}},
	    {"set configuration 2", USB_RAW_COMMAND_SET_CONFIGURATION, {.config_set = {0, 0, 2}}},
	    {"interrupt on interface 2", USB_RAW_COMMAND_INTERRUPT_TRANSFER, {.transfer = {0, 2, 0, b, 8}}},
	    {"interrupt on endpoint 1 of interface 0",
	     USB_RAW_COMMAND_INTERRUPT_TRANSFER,
	     {.transfer = {0, 0, 1, b, 8}}},
	    {"control to interface 1",
	     USB_RAW_COMMAND_CONTROL_TRANSFER,
	     {.control = {0, 0x21, 0x09, 0, 1, 0, nullptr}}},
	    {"control to endpoint 0x85",
	     USB_RAW_COMMAND_CONTROL_TRANSFER,
	     {.control = {0, 0x02, 0x01, 0, 0x85, 0, nullptr}}},
	    {"control with 4 bytes and no buffer",
	     USB_RAW_COMMAND_CONTROL_TRANSFER,
	     {.control = {0, 0x40, 0x01, 0, 0, 4, nullptr}}},
	};
	// The value 3 belongs to configuration 0, so the transfer and control cases are looked up
	// among its two interfaces.
	fLog.active = 3;
	for (const Case& c : cases) {
		usb_raw_request request = c.request;
		EXPECT_EQ(fNode->Ioctl(c.command, &request), 0) << c.label;
		// Read through the device member whatever the command was. That works because the status
		// comes first in each of the request structs used here.
		EXPECT_NE(request.device.status, 0) << c.label;
	}
	EXPECT_TRUE(fLog.calls.empty()) << fLog.calls[0];
}

TEST_F(UsbfsNodeTest, SetConfigurationSendsTheValueOfTheIndexOnce)
{
	Open(kComposite);
	// Starts with configuration 0 active, so that index 1 is a real change. The first call turns
	// the index into the value 7 and sends it; the second finds 7 already active and sends
	// nothing, yet succeeds as well.
	fLog.active = 3;
	usb_raw_request request;
	request.config_set.config_index = 1;
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_SET_CONFIGURATION, &request), 0);
	EXPECT_EQ(request.config_set.status, 0);
	request.config_set.config_index = 1;
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_SET_CONFIGURATION, &request), 0);
	EXPECT_EQ(request.config_set.status, 0);
	EXPECT_EQ(fLog.calls, std::vector<std::string>{"set configuration 7"});

	// Transfers now refer to configuration 1: its one interface has no endpoint.
	uint8 data[8];
	// The same positions would have reached endpoint 0x81 under configuration 0. Now interface 0
	// is the one with number 2, which exists but has no endpoints, so the status names the
	// endpoint and not the interface.
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_INVALID_ENDPOINT);
}

TEST_F(UsbfsNodeTest, TransfersClaimTheirInterfaceOnceAndReportTheBytesMoved)
{
	Open(kComposite);
	fLog.active = 3;
	fLog.transferAnswer = {0x02, 0xd8, 0x09, 0xb1, 0x03, 0x00, 0x81};
	fLog.Script({7, 3});
	uint8 data[16] = {};
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(request.transfer.length, 7u);
	EXPECT_EQ(hex(data, 7), "02 d8 09 b1 03 00 81");
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.length, 3u);
	// The stream has sent both transfers again already: all of its transfers are queued.
	EXPECT_EQ(fLog.Waiting(), int(InterruptStream::kDepth));

	request.transfer = {-1, 1, 1, data, 12};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_BULK_TRANSFER, &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(request.transfer.length, 12u);
	std::vector<std::string> expected = {"claim 0"};
	expected.insert(expected.end(), InterruptStream::kDepth + 2, "interrupt 81 16");
	expected.insert(expected.end(), {"claim 5", "bulk 83 12"});
	EXPECT_EQ(fLog.Calls(), expected);
	fNode.reset();
	std::vector<std::string> calls = fLog.Calls();
	EXPECT_EQ(std::vector<std::string>(calls.begin() + long(expected.size()), calls.end()),
	          (std::vector<std::string>{"release 0", "release 5"}));
}

TEST_F(UsbfsNodeTest, ControlRequestsToAnInterfaceClaimItFirst)
{
	Open(kTablet);
	fLog.active = 1;
	uint8 report[2] = {0x02, 0x02};
	usb_raw_request request;
	ASSERT_EQ(Control(0x21, 0x09, 0x0302, 0x0000, report, 2, &request), 0);
	EXPECT_EQ(request.control.status, 0);
	EXPECT_EQ(request.control.length, 2);
	ASSERT_EQ(Control(0x21, 0x0b, 0x0001, 0x0000, nullptr, 0, &request), 0);
	EXPECT_EQ(request.control.status, 0);
	// Addressed to the device: nothing to claim. An IN request delivers what the device sent.
	fLog.controlAnswer = {0x01, 0x00};
	fLog.controlResults = {1};
	uint8 status[2] = {0xaa, 0xaa};
	ASSERT_EQ(Control(0x80, 0x00, 0, 0, status, 2, &request), 0);
	EXPECT_EQ(request.control.status, 0);
	EXPECT_EQ(request.control.length, 1);
	EXPECT_EQ(hex(status, 2), "01 aa");
	EXPECT_EQ(fLog.calls,
	          (std::vector<std::string>{"claim 0", "control 21 09 0302 0000 2 timeout=5000 data=02 02",
	                                    "control 21 0b 0001 0000 0 timeout=5000",
	                                    "control 80 00 0000 0000 2 timeout=5000"}));
}

TEST_F(UsbfsNodeTest, AnInterfaceThatCannotBeClaimedFailsTheRequest)
{
	Open(kTablet);
	fLog.active = 1;
	fLog.claimResult = -EACCES;
	uint8 data[8];
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_FAILED);
	fLog.claimResult = 0;
	fLog.Script({8});
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	fNode.reset();
	// The transfer that delivered the report would have been sent again by the next read.
	std::vector<std::string> expected = {"claim 0", "claim 0"};
	expected.insert(expected.end(), InterruptStream::kDepth, "interrupt 81 8");
	expected.push_back("release 0");
	EXPECT_EQ(fLog.Calls(), expected);
	EXPECT_TRUE(fLog.waits.empty());
	EXPECT_TRUE(fLog.said.empty());
}

TEST_F(UsbfsNodeTest, ABusyInterfaceIsSaidOnceAndClaimedAgainWithGrowingWaits)
{
	Open(kTablet);
	fLog.active = 1;
	// Held by another program for seven tries.
	fLog.claimResults = {-EBUSY, -EBUSY, -EBUSY, -EBUSY, -EBUSY, -EBUSY, -EBUSY, -EBUSY};
	// Set-up while busy: the tablet-mode requests fail at once, and are kept.
	uint8 report[2] = {0x02, 0x02};
	usb_raw_request request;
	ASSERT_EQ(Control(0x21, 0x0b, 0x0001, 0x0000, nullptr, 0, &request), 0);
	EXPECT_EQ(request.control.status, USB_RAW_STATUS_FAILED);
	ASSERT_EQ(Control(0x21, 0x09, 0x0302, 0x0000, report, 2, &request), 0);
	EXPECT_EQ(request.control.status, USB_RAW_STATUS_FAILED);
	report[0] = 0xee; // the kept request has its own copy of the data
	EXPECT_TRUE(fLog.waits.empty());

	// The polling thread's transfer waits between tries, then gets the interface; the kept
	// requests go first, in order.
	fLog.Script({7}, {{0x02, 0xd8, 0x09, 0xb1, 0x03, 0x00, 0x81}});
	uint8 data[8];
	ASSERT_EQ(Interrupt(0, 0, data, 7, &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(request.transfer.length, 7u);
	EXPECT_EQ(hex(data, 7), "02 d8 09 b1 03 00 81");
	EXPECT_EQ(fLog.waits, (std::vector<bigtime_t>{250000, 500000, 1000000, 2000000, 4000000, 5000000}));
	fNode.reset();
	std::vector<std::string> expected(8, "claim 0");
	expected.insert(expected.end(), {"claim 0", "control 21 0b 0001 0000 0 timeout=5000",
	                                 "control 21 09 0302 0000 2 timeout=5000 data=02 02", "interrupt 81 8"});
	std::vector<std::string> calls = fLog.Calls();
	ASSERT_GE(calls.size(), expected.size());
	EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
	EXPECT_EQ(fLog.said, (std::vector<std::string>{
	                         "the USB device 056a:0000 at /dev/bus/usb/001/002 is held by another "
	                         "program (a second input-host, or one that claimed its interface): "
	                         "trying again, every 5 s at the longest",
	                         "the USB device 056a:0000 at /dev/bus/usb/001/002 is free now: taken"}));
}

TEST_F(UsbfsNodeTest, AKillWhileWaitingForABusyInterfaceEndsTheTransfer)
{
	Open(kTablet);
	fLog.active = 1;
	fLog.claimResult = -EBUSY;
	fLog.killAfterWaits = true;
	fLog.maxWaits = 3;
	uint8 data[8];
	usb_raw_request request;
	EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), -EINTR);
	EXPECT_EQ(fLog.waits, (std::vector<bigtime_t>{250000, 500000, 1000000}));
	EXPECT_EQ(fLog.said.size(), 1u);
}

TEST_F(UsbfsNodeTest, StringsComeInTheDevicesFirstLanguage)
{
	Open(kTablet);
	fLog.controlAnswer = {0x04, 0x03, 0x07, 0x04}; // languages: 0x0407
	// One result per control request in order: the language list of 4 bytes, then the strings with
	// 8 and 6. The second string command takes just one, since the language is not asked for
	// again.
	fLog.controlResults = {4, 8, 6};
	uint8 text[8] = {};
	usb_raw_request request;
	request.string = {-1, reinterpret_cast<usb_string_descriptor*>(text), 2, sizeof(text)};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.string.status, 0);
	EXPECT_EQ(request.string.length, 8u);
	// A descriptor's length field is one byte, so no descriptor exceeds 255 bytes; the 400 asked
	// for here goes to the device as 255.
	request.string = {-1, reinterpret_cast<usb_string_descriptor*>(text), 1, 400};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.string.length, 6u);
	// The value field carries the type 3 in its high byte and the string index in its low byte:
	// 0300 is the language list, 0302 is string 2. The index field carries the language 0407, read
	// low byte first from 07 04.
	EXPECT_EQ(fLog.calls, (std::vector<std::string>{"control 80 06 0300 0000 255 timeout=5000",
	                                                "control 80 06 0302 0407 8 timeout=5000",
	                                                "control 80 06 0301 0407 255 timeout=5000"}));
}

TEST_F(UsbfsNodeTest, GenericDescriptorsOtherThanDeviceAndConfigurationAskTheDevice)
{
	Open(kTablet);
	fLog.controlAnswer = {0x05, 0x01, 0x09, 0x02};
	fLog.controlResults = {4};
	uint8 report[110] = {};
	usb_raw_request request;
	// Type and index are joined into the value field, so report descriptor 0 becomes 2200. The
	// request type is 80, addressed to the device, so no interface is claimed.
	request.descriptor = {-1, USB_DESCRIPTOR_HID_REPORT, 0, 0, report, sizeof(report)};
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.descriptor.status, 0);
	EXPECT_EQ(request.descriptor.length, 4u);
	EXPECT_EQ(hex(report, 4), "05 01 09 02");
	EXPECT_EQ(fLog.calls, std::vector<std::string>{"control 80 06 2200 0000 110 timeout=5000"});
}

TEST_F(UsbfsNodeTest, ADeviceThatGoesAwayFailsEveryLaterRequest)
{
	for (int error : {ENODEV, ESHUTDOWN}) {
		SCOPED_TRACE(std::generic_category().message(error));
		fNode.reset();
		fLog.Clear();
		Open(kTablet);
		fLog.active = 1;
		fLog.Script({8, -error});
		uint8 data[8];
		usb_raw_request request;
		// What completed before the device went is still delivered.
		EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		EXPECT_EQ(request.transfer.status, 0);
		EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), -ENODEV);
		EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_DISCONNECTED);
		size_t reached = fLog.Calls().size();

		EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), -ENODEV);
		EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_DISCONNECTED);
		EXPECT_EQ(Control(0x21, 0x09, 0x0302, 0, data, 2, &request), -ENODEV);
		EXPECT_EQ(request.control.status, USB_RAW_STATUS_DISCONNECTED);
		usb_configuration_descriptor configuration;
		request.config = {0, &configuration, 0};
		EXPECT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR, &request), -ENODEV);
		EXPECT_EQ(request.config.status, USB_RAW_STATUS_DISCONNECTED);
		EXPECT_EQ(fNode->Ioctl(USB_RAW_COMMAND_GET_VERSION, &request), -ENODEV);
		EXPECT_EQ(fLog.Calls().size(), reached);
	}
}

TEST_F(UsbfsNodeTest, OtherFailuresLeaveTheDeviceUsable)
{
	struct Case {
		int error;
		status_t status;
	};
	const Case cases[] = {
	    {EPIPE, USB_RAW_STATUS_STALLED},     {EOVERFLOW, USB_RAW_STATUS_OVERFLOW},
	    {ETIMEDOUT, USB_RAW_STATUS_TIMEOUT}, {ECANCELED, USB_RAW_STATUS_ABORTED},
	    {EIO, USB_RAW_STATUS_FAILED},        {EBUSY, USB_RAW_STATUS_FAILED},
	};
	Open(kTablet);
	fLog.active = 1;
	for (const Case& c : cases) {
		SCOPED_TRACE(std::generic_category().message(c.error));
		fLog.controlResults = {-c.error, 0};
		usb_raw_request request;
		EXPECT_EQ(Control(0x21, 0x0b, 1, 0, nullptr, 0, &request), 0);
		EXPECT_EQ(request.control.status, c.status);
		EXPECT_EQ(Control(0x21, 0x0b, 1, 0, nullptr, 0, &request), 0);
		EXPECT_EQ(request.control.status, 0);
	}
}

TEST_F(UsbfsNodeTest, AKilledRequestFailsTheCallAndNothingElse)
{
	Open(kTablet);
	fLog.active = 1;
	struct Reader {
		UsbfsNodeTest* test;
		std::atomic<int> result{1};
	} reader{this};
	thread_id thread = spawn_thread(
	    [](void* data) -> status_t {
		    auto* r = static_cast<Reader*>(data);
		    uint8 report[8];
		    usb_raw_request request;
		    r->result = r->test->Interrupt(0, 0, report, sizeof(report), &request);
		    return B_OK;
	    },
	    "reader", B_NORMAL_PRIORITY, &reader);
	ASSERT_GT(thread, 0);
	resume_thread(thread);
	// The reader waits for the device's events itself.
	ASSERT_TRUE(testing_support::eventually([&] { return fLog.Handling() == 1; }));
	kill_thread(thread);
	EXPECT_EQ(reader.result.load(), -EINTR);
	// Its transfers stay queued at the device: none was cancelled, none sent again.
	EXPECT_EQ(fLog.Waiting(), int(InterruptStream::kDepth));

	fLog.Script({8});
	uint8 data[8];
	usb_raw_request request;
	EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(request.transfer.length, 8u);
	std::vector<std::string> expected = {"claim 0"};
	expected.insert(expected.end(), InterruptStream::kDepth, "interrupt 81 8");
	EXPECT_EQ(fLog.Calls(), expected);
	// The next read first sends again the transfer that delivered it.
	fLog.Script({8});
	EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	expected.push_back("interrupt 81 8");
	EXPECT_EQ(fLog.Calls(), expected);
}

// One report byte that tells the reports apart.
std::vector<uint8> report(uint8 index)
{
	return {0x02, index, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
}

constexpr int kDepth = int(InterruptStream::kDepth);

// count copies of a call.
std::vector<std::string> times(int count, const std::string& call)
{
	return std::vector<std::string>(size_t(count), call);
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts)
{
	std::vector<std::string> all;
	for (const std::vector<std::string>& part : parts)
		all.insert(all.end(), part.begin(), part.end());
	return all;
}

TEST_F(UsbfsNodeTest, KeepsATransferQueuedAndHandsTheReportsOverInOrder)
{
	Open(kTablet);
	fLog.active = 1;
	fLog.Script({8, 8, 8}, {report(1), report(2), report(3)});
	uint8 data[8];
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(hex(data, 8), hex(report(1).data(), 8));
	// While the reader is away, the other transfers are queued at the device; the three that
	// completed are sent again by the next read, before it takes the next report.
	EXPECT_TRUE(fLog.Drained());
	EXPECT_EQ(fLog.Waiting(), kDepth - 3);
	for (uint8 index : {2, 3}) {
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		EXPECT_EQ(request.transfer.status, 0);
		EXPECT_EQ(request.transfer.length, 8u);
		EXPECT_EQ(hex(data, 8), hex(report(index).data(), 8)) << int(index);
	}
	// A report shorter than asked is delivered as it came; one longer than asked fails as a
	// transfer of that length would (the stream's transfers are the endpoint's packet size).
	fLog.Script({5, 8}, {report(4), report(5)});
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.length, 5u);
	EXPECT_EQ(hex(data, 5), hex(report(4).data(), 5));
	ASSERT_EQ(Interrupt(0, 0, data, 7, &request), 0);
	EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_OVERFLOW);
	fNode.reset();
	std::vector<std::string> calls = fLog.Calls();
	// Each completed transfer sent again once, by the read after the one that took it.
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "interrupt 81 8"), kDepth + 5);
}

// A device that says how the stream asks for its transfers, and which slot each call concerns.
class StreamingDevice : public FakeDevice {
public:
	explicit StreamingDevice(FakeLog* log) : FakeDevice(log), fLog(log) {}

	std::unique_ptr<UsbfsInterruptIn> InterruptIn(uint8 endpointAddress, uint32 length, uint32 depth,
	                                              UsbfsInterruptIn::Completion completed, int* error) override
	{
		{
			std::lock_guard<std::mutex> guard(fLog->lock);
			fLog->calls.push_back("transfers " + hex(&endpointAddress, 1) + " " + std::to_string(length) +
			                      " depth " + std::to_string(depth));
			fLog->slots = true;
		}
		return FakeDevice::InterruptIn(endpointAddress, length, depth, std::move(completed), error);
	}

private:
	FakeLog* fLog;
};

TEST_F(UsbfsNodeTest, TheStreamKeepsSeveralTransfersQueuedAndStreamsAgainAfterAFailedOne)
{
	fNode = make_usbfs_node(std::make_unique<StreamingDevice>(&fLog), parse(kTablet));
	fLog.active = 1;
	fLog.Script({8, -EPROTO, 8}, {report(1), report(2)});
	uint8 data[8];
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(hex(data, 8), hex(report(1).data(), 8));
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_CRC_ERROR);
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(hex(data, 8), hex(report(2).data(), 8));
	fNode.reset();
	// All sent; the first completes with its report and the second fails, in one handling of
	// the events; the failure cancels the others still queued; after the delay all are sent
	// again; the first delivers the last report, and the end cancels every other one.
	auto every = [&](const std::string& what, int from) {
		std::vector<std::string> calls;
		for (int slot = from; slot < kDepth; slot++)
			calls.push_back(what + " slot " + std::to_string(slot));
		return calls;
	};
	const std::string sent = "interrupt 81 8";
	EXPECT_EQ(fLog.Calls(), joined({{"claim 0", "transfers 81 8 depth " + std::to_string(kDepth)},
	                                every(sent, 0),
	                                every("cancel", 2),
	                                every(sent, 0),
	                                every("cancel", 1),
	                                {"release 0"}}));
}

TEST_F(UsbfsNodeTest, ReportsThatCompletedBeforeAFailureWasHandedOnComeAfterIt)
{
	Open(kTablet);
	fLog.active = 1;
	fLog.haltsOnFailure = false;
	// The first transfer fails; the next two had completed with their reports before the
	// failure was handed on and the others cancelled.
	fLog.Script({-EPROTO, 8, 8}, {report(1), report(2)});
	uint8 data[8];
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_CRC_ERROR);
	for (uint8 index : {1, 2}) {
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		EXPECT_EQ(request.transfer.status, 0);
		EXPECT_EQ(hex(data, 8), hex(report(index).data(), 8)) << int(index);
	}
	// Then, after the delay, all are sent again and the stream goes on.
	fLog.Script({8}, {report(3)});
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(hex(data, 8), hex(report(3).data(), 8));
	EXPECT_EQ(fLog.Calls(),
	          joined({{"claim 0"}, times(kDepth, "interrupt 81 8"), times(kDepth, "interrupt 81 8")}));
}

TEST_F(UsbfsNodeTest, ReportsThatCompleteWhileNoReadWaitsAreHandedOverInOrder)
{
	Open(kTablet);
	fLog.active = 1;
	fLog.Script({8}, {report(1)});
	uint8 data[8];
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(data[1], 1);
	EXPECT_EQ(fLog.Waiting(), kDepth - 1);

	// Two complete while the reader is away and a control request of another thread hands them
	// on (sending their transfers again, and the one the reader left); two more complete and
	// wait at the device.
	fLog.Script({8, 6}, {report(2), report(3)});
	EXPECT_EQ(fLog.Waiting(), kDepth - 3);
	uint8 status[2] = {};
	ASSERT_EQ(Control(0x80, 0x00, 0, 0, status, 2, &request), 0);
	EXPECT_EQ(fLog.Waiting(), kDepth);
	fLog.Script({7, 8}, {report(4), report(5)});
	EXPECT_EQ(fLog.Waiting(), kDepth - 2);

	const std::pair<uint8, uint32> expected[] = {{2, 8}, {3, 6}, {4, 7}, {5, 8}};
	for (auto [index, length] : expected) {
		SCOPED_TRACE(int(index));
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		EXPECT_EQ(request.transfer.status, 0);
		EXPECT_EQ(request.transfer.length, length);
		EXPECT_EQ(hex(data, length), hex(report(index).data(), length));
	}
	EXPECT_EQ(fLog.Waiting(), kDepth);
	std::vector<std::string> calls = fLog.Calls();
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "interrupt 81 8"), kDepth + 5);
}

TEST_F(UsbfsNodeTest, AStopWhileAReaderWaitsEndsItsReadAndCancelsEveryTransfer)
{
	Open(kTablet);
	fLog.active = 1;
	struct Reader {
		UsbfsNodeTest* test;
		usb_raw_request request;
		int result = 1;
	} reader{this, {}};
	thread_id thread = spawn_thread(
	    [](void* data) -> status_t {
		    auto* r = static_cast<Reader*>(data);
		    uint8 report[8];
		    r->result = r->test->Interrupt(0, 0, report, sizeof(report), &r->request);
		    return B_OK;
	    },
	    "reader", B_NORMAL_PRIORITY, &reader);
	ASSERT_GT(thread, 0);
	resume_thread(thread);
	ASSERT_TRUE(testing_support::eventually([&] { return fLog.Handling() == 1; }));
	EXPECT_EQ(fLog.Waiting(), kDepth);

	// Setting the configuration (the one it has) ends the streams: the waiting read with them.
	usb_raw_request request;
	request.config_set.config_index = 0;
	ASSERT_EQ(fNode->Ioctl(USB_RAW_COMMAND_SET_CONFIGURATION, &request), 0);
	EXPECT_EQ(fLog.Waiting(), 0);
	status_t exit = B_ERROR;
	ASSERT_EQ(wait_for_thread(thread, &exit), B_OK);
	// Ended, not failed: the call succeeds with the transfer's status word saying so.
	EXPECT_EQ(reader.result, 0);
	EXPECT_EQ(reader.request.transfer.status, USB_RAW_STATUS_ABORTED);

	// The next read starts a stream of its own.
	fLog.Script({8}, {report(6)});
	uint8 data[8];
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	EXPECT_EQ(request.transfer.status, 0);
	EXPECT_EQ(hex(data, 8), hex(report(6).data(), 8));
	EXPECT_EQ(fLog.Calls(),
	          joined({{"claim 0"}, times(kDepth, "interrupt 81 8"), times(kDepth, "interrupt 81 8")}));
}

TEST_F(UsbfsNodeTest, AStopWaitsForAReaderThatRecoversAndItsRecoveryEndsThere)
{
	const std::string mode = "control 21 09 0302 0000 2 timeout=5000 data=02 02";
	struct Case {
		std::string hold;                 // the recovery's call under way when Stop comes
		std::vector<std::string> stopped; // what reaches the device after the stall
	};
	const Case cases[] = {
	    // The halt cannot be cleared: the reset that would follow is not made.
	    {"clear halt", {"clear halt 81", "clear halt ends"}},
	    // The reset, and the mode sent again, end before Stop returns; nothing is sent again.
	    {"reset", {"clear halt 81", "reset", "reset ends", mode}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.hold);
		fNode.reset();
		fLog.Clear();
		Open(kTablet);
		fLog.active = 1;
		fLog.clearHaltResult = -EPIPE;
		fLog.interrupts = 0;
		uint8 set[2] = {0x02, 0x02};
		usb_raw_request request;
		ASSERT_EQ(Control(0x21, 0x09, 0x0302, 0, set, 2, &request), 0);
		fLog.Script({-EPIPE});
		uint8 data[8];
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		ASSERT_EQ(request.transfer.status, USB_RAW_STATUS_STALLED);

		// The next read recovers, and its call is held at the device.
		fLog.hold = c.hold;
		struct Thread {
			UsbfsNodeTest* test;
			usb_raw_request request;
			int result = 1;
			std::atomic<bool> returned{false};
		};
		Thread reader{this, {}};
		Thread stopper{this, {}};
		thread_id readerThread = spawn_thread(
		    [](void* data) -> status_t {
			    auto* t = static_cast<Thread*>(data);
			    uint8 report[8];
			    t->result = t->test->Interrupt(0, 0, report, sizeof(report), &t->request);
			    t->returned = true;
			    return B_OK;
		    },
		    "reader", B_NORMAL_PRIORITY, &reader);
		ASSERT_GT(readerThread, 0);
		resume_thread(readerThread);
		ASSERT_TRUE(testing_support::eventually([&] { return fLog.Held(); }));

		// Setting the configuration (the one it has) stops the stream, from another thread.
		thread_id stopperThread = spawn_thread(
		    [](void* data) -> status_t {
			    auto* t = static_cast<Thread*>(data);
			    t->request.config_set.config_index = 0;
			    t->result = t->test->fNode->Ioctl(USB_RAW_COMMAND_SET_CONFIGURATION, &t->request);
			    t->returned = true;
			    return B_OK;
		    },
		    "stopper", B_NORMAL_PRIORITY, &stopper);
		ASSERT_GT(stopperThread, 0);
		resume_thread(stopperThread);
		// Stop has marked the stream stopped and interrupted its event handling.
		ASSERT_TRUE(testing_support::eventually([&] { return fLog.Interrupts() == 1; }));
		EXPECT_FALSE(stopper.returned.load());
		EXPECT_FALSE(reader.returned.load());

		fLog.Release();
		status_t exit = B_ERROR;
		ASSERT_EQ(wait_for_thread(stopperThread, &exit), B_OK);
		ASSERT_EQ(wait_for_thread(readerThread, &exit), B_OK);
		EXPECT_EQ(stopper.result, 0);
		EXPECT_EQ(stopper.request.config_set.status, 0);
		// The read ends as one that a stop ends.
		EXPECT_EQ(reader.result, 0);
		EXPECT_EQ(reader.request.transfer.status, USB_RAW_STATUS_ABORTED);
		EXPECT_EQ(fLog.Waiting(), 0);
		EXPECT_EQ(fLog.Calls(), joined({{"claim 0", mode}, times(kDepth, "interrupt 81 8"), c.stopped}));
	}
}

TEST_F(UsbfsNodeTest, DropsTheOldestWhenTheReaderFallsBehindAndSaysSo)
{
	Open(kTablet);
	fLog.active = 1;
	fLog.Script({8}, {report(0)});
	uint8 data[8];
	usb_raw_request request;
	ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	ASSERT_EQ(fLog.Waiting(), kDepth - 1);

	testing::internal::CaptureStderr();
	const int made = int(InterruptStream::kCapacity) + 8;
	std::vector<int> results(size_t(made), 8);
	std::vector<std::vector<uint8>> answers;
	for (int i = 1; i <= made; i++)
		answers.push_back(report(uint8(i)));
	fLog.Script(results, answers);
	// A control request of another thread hands them on while the reader is away.
	uint8 status[2] = {};
	usb_raw_request control;
	ASSERT_EQ(Control(0x80, 0x00, 0, 0, status, 2, &control), 0);
	ASSERT_TRUE(fLog.Drained());
	for (int i = 9; i <= made; i++) {
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		ASSERT_EQ(request.transfer.status, 0);
		ASSERT_EQ(data[1], uint8(i)) << "the oldest kept is report 9";
	}
	std::string said = testing::internal::GetCapturedStderr();
	EXPECT_EQ(said, "usbraw: usbfs node: the reader is 32 reports behind; the oldest are dropped until it "
	                "catches up\n"
	                "usbraw: usbfs node: 8 reports dropped (the reader fell behind)\n");
}

TEST_F(UsbfsNodeTest, EveryTransferCompletedWhileTheReaderWasAwayIsSaidOnceAndCountedAtTheEnd)
{
	Open(kTablet);
	fLog.active = 1;
	testing::internal::CaptureStderr();
	uint8 data[8];
	usb_raw_request request;
	// Twice, every queued transfer completes before the reader comes back: until it reads
	// again, nothing polls the tablet.
	uint8 index = 1;
	for (int episode = 0; episode < 2; episode++) {
		std::vector<std::vector<uint8>> answers;
		answers.reserve(size_t(kDepth));
		for (int i = 0; i < kDepth; i++)
			answers.push_back(report(uint8(index + i)));
		fLog.Script(std::vector<int>(size_t(kDepth), 8), answers);
		for (int i = 0; i < kDepth; i++, index++) {
			ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
			ASSERT_EQ(request.transfer.status, 0);
			ASSERT_EQ(data[1], index) << "every report handed over, in order";
			// The read that found them all completed leaves none queued; the next one sends
			// them all again.
			if (i < 2) {
				EXPECT_EQ(fLog.Waiting(), i == 0 ? 0 : kDepth) << i;
			}
		}
	}
	// One that is not every transfer is nothing to say.
	fLog.Script(std::vector<int>(size_t(kDepth - 2), 8));
	for (int i = 0; i < kDepth - 2; i++)
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
	fNode.reset();
	EXPECT_EQ(
	    testing::internal::GetCapturedStderr(),
	    "usbraw: usbfs node: every transfer completed while the reader was away: the tablet was not polled "
	    "until it read again (reports it made meanwhile are lost)\n"
	    "usbraw: usbfs node: the tablet went unpolled 2 times (the reader was away)\n");
}

// The usual way to fall behind: the reader takes one report at a time (the one it took is
// sent again by its next read, the others stay queued), then is kept away while the tablet
// fills every transfer that was queued. Its next read sends one again first; it still finds
// every transfer it left queued completed, which is what is said. One transfer short of that,
// the endpoint was polled all along.
TEST_F(UsbfsNodeTest, AReaderAwayUntilEveryTransferItLeftQueuedCompletedIsSaid)
{
	const std::string said =
	    "usbraw: usbfs node: every transfer completed while the reader was away: the tablet "
	    "was not polled until it read again (reports it made meanwhile are lost)\n";
	struct Case {
		int completedAway;
		std::string expected;
	};
	const Case cases[] = {{kDepth - 1, said}, {kDepth - 2, ""}};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.completedAway);
		Open(kTablet);
		fLog.active = 1;
		testing::internal::CaptureStderr();
		uint8 data[8];
		usb_raw_request request;
		uint8 index = 1;
		for (int i = 0; i < 3; i++, index++) {
			fLog.Script({8}, {report(index)});
			ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
			ASSERT_EQ(data[1], index);
		}
		// Steady: the one handed on waits to be sent again by the next read.
		ASSERT_EQ(fLog.Waiting(), kDepth - 1);
		std::vector<std::vector<uint8>> answers;
		answers.reserve(size_t(c.completedAway));
		for (int i = 0; i < c.completedAway; i++)
			answers.push_back(report(uint8(index + i)));
		fLog.Script(std::vector<int>(size_t(c.completedAway), 8), answers);
		for (int i = 0; i < c.completedAway; i++, index++) {
			ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
			ASSERT_EQ(request.transfer.status, 0);
			ASSERT_EQ(data[1], index) << "every report handed over, in order";
		}
		fNode.reset();
		EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
		fLog.Clear();
	}
}

TEST_F(UsbfsNodeTest, ATransientErrorFailsThatTransferAndTheTabletStreamsOn)
{
	const std::string sent = "interrupt 81 8";
	// After a retried failure all transfers are sent again (the one that delivers the report is
	// left to the next read).
	const std::vector<std::string> again = times(kDepth, sent);
	struct Case {
		int error;
		int clearHaltResult;
		status_t status;
		std::vector<std::string> after; // what reaches the device after the first transfers
	};
	const Case cases[] = {
	    {EPROTO, 0, USB_RAW_STATUS_CRC_ERROR, again},
	    {EILSEQ, 0, USB_RAW_STATUS_CRC_ERROR, again},
	    {ETIME, 0, USB_RAW_STATUS_TIMEOUT, again},
	    {ETIMEDOUT, 0, USB_RAW_STATUS_TIMEOUT, again},
	    // Sent again at once, the others staying queued; then, by the read that takes the
	    // report (it completed in the read before), the one that delivered it.
	    {EOVERFLOW, 0, USB_RAW_STATUS_OVERFLOW, {sent, sent}},
	    {EPIPE, 0, USB_RAW_STATUS_STALLED, joined({{"clear halt 81"}, again})},
	    // A halt that cannot be cleared: the device is reset and told its mode again.
	    {EPIPE, -EPIPE, USB_RAW_STATUS_STALLED,
	     joined({{"clear halt 81", "reset", "control 21 09 0302 0000 2 timeout=5000 data=02 02"}, again})},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(std::generic_category().message(c.error));
		fNode.reset();
		fLog.Clear();
		Open(kTablet);
		fLog.active = 1;
		fLog.clearHaltResult = c.clearHaltResult;
		uint8 mode[2] = {0x02, 0x02};
		usb_raw_request request;
		ASSERT_EQ(Control(0x21, 0x09, 0x0302, 0, mode, 2, &request), 0);
		fLog.Script({-c.error, 8}, {report(7)});
		uint8 data[8] = {};
		EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		EXPECT_EQ(request.transfer.status, c.status);
		EXPECT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		EXPECT_EQ(request.transfer.status, 0);
		EXPECT_EQ(hex(data, 8), hex(report(7).data(), 8));
		// Still the device's: control requests go on too.
		EXPECT_EQ(Control(0x21, 0x0b, 1, 0, nullptr, 0, &request), 0);
		EXPECT_EQ(request.control.status, 0);
		fNode.reset();
		EXPECT_EQ(fLog.Calls(), joined({{"claim 0", "control 21 09 0302 0000 2 timeout=5000 data=02 02"},
		                                times(kDepth, sent),
		                                c.after,
		                                {"control 21 0b 0001 0000 0 timeout=5000", "release 0"}}));
	}
}

TEST_F(UsbfsNodeTest, ErrorsThatPersistResetTheDeviceOnceSaySoAndTheTabletStreamsOn)
{
	Open(kTablet);
	fLog.active = 1;
	uint8 mode[2] = {0x02, 0x02};
	usb_raw_request request;
	ASSERT_EQ(Control(0x21, 0x09, 0x0302, 0, mode, 2, &request), 0);
	// Retried after 13, 26, 52, then 104 ms each: the fourteenth failure comes more than a
	// second after the first.
	const int failures = 14;
	std::vector<int> results(failures, -EPROTO);
	results.push_back(8);
	fLog.Script(results, {report(9)});
	testing::internal::CaptureStderr();
	uint8 data[8] = {};
	int failed = 0;
	while (true) {
		ASSERT_EQ(Interrupt(0, 0, data, sizeof(data), &request), 0);
		if (request.transfer.status == 0)
			break;
		EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_CRC_ERROR);
		ASSERT_LE(++failed, failures);
	}
	EXPECT_EQ(failed, failures);
	EXPECT_EQ(hex(data, 8), hex(report(9).data(), 8));
	std::string said = testing::internal::GetCapturedStderr();
	EXPECT_EQ(said, "usbraw: usbfs node: transfers keep failing (Protocol error); resetting the device and "
	                "trying again\n"
	                "usbraw: usbfs node: reports again after 14 failed transfers\n");
	fNode.reset();
	std::vector<std::string> calls = fLog.Calls();
	auto reset = std::find(calls.begin(), calls.end(), "reset");
	ASSERT_NE(reset, calls.end());
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "reset"), 1);
	ASSERT_NE(reset + 1, calls.end());
	EXPECT_EQ(*(reset + 1), "control 21 09 0302 0000 2 timeout=5000 data=02 02");
}

TEST(UsbfsMappingTest, LibusbResultsBecomeErrnoValues)
{
	const std::pair<int, int> errors[] = {
	    {LIBUSB_SUCCESS, 0},
	    {LIBUSB_ERROR_IO, -EIO},
	    {LIBUSB_ERROR_INVALID_PARAM, -EINVAL},
	    {LIBUSB_ERROR_ACCESS, -EACCES},
	    {LIBUSB_ERROR_NO_DEVICE, -ENODEV},
	    {LIBUSB_ERROR_NOT_FOUND, -ENOENT},
	    {LIBUSB_ERROR_BUSY, -EBUSY},
	    {LIBUSB_ERROR_TIMEOUT, -ETIMEDOUT},
	    {LIBUSB_ERROR_OVERFLOW, -EOVERFLOW},
	    {LIBUSB_ERROR_PIPE, -EPIPE},
	    {LIBUSB_ERROR_INTERRUPTED, -EINTR},
	    {LIBUSB_ERROR_NO_MEM, -ENOMEM},
	    {LIBUSB_ERROR_NOT_SUPPORTED, -ENOTSUP},
	    {LIBUSB_ERROR_OTHER, -EIO},
	};
	for (auto [libusb, expected] : errors)
		EXPECT_EQ(errno_for_libusb_error(libusb), expected) << libusb;

	const std::pair<int, int> statuses[] = {
	    {LIBUSB_TRANSFER_COMPLETED, 0},          {LIBUSB_TRANSFER_ERROR, -EPROTO},
	    {LIBUSB_TRANSFER_TIMED_OUT, -ETIMEDOUT}, {LIBUSB_TRANSFER_CANCELLED, -ECANCELED},
	    {LIBUSB_TRANSFER_STALL, -EPIPE},         {LIBUSB_TRANSFER_NO_DEVICE, -ENODEV},
	    {LIBUSB_TRANSFER_OVERFLOW, -EOVERFLOW},
	};
	for (auto [status, expected] : statuses)
		EXPECT_EQ(errno_for_transfer_status(status), expected) << status;
	// A bus error is not an unplug; only a device that is gone is.
	EXPECT_FALSE(is_disconnect_error(-errno_for_transfer_status(LIBUSB_TRANSFER_ERROR)));
	EXPECT_TRUE(is_disconnect_error(-errno_for_transfer_status(LIBUSB_TRANSFER_NO_DEVICE)));
	EXPECT_TRUE(is_disconnect_error(ESHUTDOWN));
	for (int error : {EPROTO, EILSEQ, ETIME, ETIMEDOUT})
		EXPECT_FALSE(is_disconnect_error(error)) << std::generic_category().message(error);
	EXPECT_FALSE(is_disconnect_error(-errno_for_transfer_status(LIBUSB_TRANSFER_STALL)));
	EXPECT_FALSE(is_disconnect_error(EIO));
}

TEST(UsbfsOpenTest, RefusesWhatIsNoUsbfsNode)
{
	char regular[] = "/tmp/usbfs-node-test-XXXXXX";
	int fd = mkstemp(regular);
	ASSERT_GE(fd, 0);
	close(fd);
	const std::pair<std::string, std::string> cases[] = {
	    {"/dev/null", "not a usbfs device node"},
	    {regular, "not a character device"},
	    {"/nonexistent/usbfs/001/002", std::generic_category().message(ENOENT)},
	};
	for (const auto& [path, reason] : cases) {
		std::string why;
		EXPECT_EQ(open_usbfs_node("/dev/bus/usb/0/1", path, &why), nullptr) << path;
		EXPECT_EQ(why, reason) << path;
	}
	unlink(regular);
}

} // namespace
