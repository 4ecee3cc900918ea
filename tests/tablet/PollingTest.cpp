// The polling thread on virtual tablets: replayed reports become messages, and the thread is
// started, refused a second time, stopped while it waits and deleted while it runs.
#include <AppDefs.h>
#include <Device.h>
#include <InterfaceDefs.h>
#include <ReplayClock.h>
#include <WacomServerDevice.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "Floats.h"
#include "MessageTable.h"
#include "RequestRecorder.h"
#include "TabletFiles.h"
#include "TabletTestAccess.h"

namespace {

using F = ExpectedField;

// Long enough for any thread to start and deliver; the waits end as soon as it did.
const bigtime_t kWait = 10000000;

ExpectedMessage graphire_pen(uint32 what, int64 when, int32 buttons, uint16 x, uint16 y, float pressure,
                             uint32 modifiers, int32 clicks)
{
	float nx = quotient(x, 10206);
	float ny = quotient(y, 7422);
	ExpectedMessage message{what,
	                        {F::Int64("when", when), F::Int32("buttons", buttons), F::Float("x", nx),
	                         F::Float("y", ny), F::Float("be:tablet_x", nx), F::Float("be:tablet_y", ny),
	                         F::Float("be:tablet_pressure", pressure), F::Int32("be:tablet_eraser", 0),
	                         F::Int32("modifiers", (int32)modifiers)}};
	if (what != B_MOUSE_MOVED)
		message.fields.push_back(F::Int32("clicks", clicks));
	return message;
}

// Whether a thread of this process has the given name (as the host shows it: 15 bytes).
bool thread_named_now(const std::string& name)
{
	std::string shown = name.substr(0, 15);
	DIR* tasks = opendir("/proc/self/task");
	if (tasks == nullptr)
		return false;
	bool found = false;
	while (dirent* entry = readdir(tasks)) {
		std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
		std::string text;
		if (std::getline(comm, text) && text == shown)
			found = true;
	}
	closedir(tasks);
	return found;
}

// The same, waiting (bounded) for a thread that is being started.
bool thread_named(const std::string& name)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (!thread_named_now(name)) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

class Polling : public ::testing::Test {
protected:
	void SetUp() override
	{
		fHost.SetClickSpeed(250000);
		fHost.SetModifiers(B_SCROLL_LOCK);
		fMaster = std::make_unique<WacomServerDevice>();
	}

	void TearDown() override
	{
		fMaster.reset();
		platform::set_replay_clock(false);
	}

	CapturingInputHost fHost;
	ScopedInputHost fInstalled{&fHost};
	std::unique_ptr<WacomServerDevice> fMaster;
};

// A Graphire pen replayed: short and failed transfers are dropped without touching the
// contact record, a report without contact sends nothing and lets the next movement through
// unfiltered, and the modifiers come from the replay.
TEST_F(Polling, ReplayedReportsBecomeMessages)
{
	platform::set_replay_clock(true);
	TabletFile file(TabletFile::Ids(0x056A, 0x10) +
	                "M: 0.500000 01\n"
	                "E: 1.000000 8 02 81 10 27 E8 03 00 01\n" // press at 10000, 1000
	                "E: 1.010000 4 02 01 00 00\n"             // short: dropped
	                "E: 1.020000 8 02 81 1A 27 E8 03 00 01\n" // 10 counts: held back
	                "E: 1.030000 8 02 01 1A 27 E8 03 00 01\n" // no contact: nothing
	                "M: 1.035000 04\n"
	                "E: 1.040000 8 02 81 1B 27 E8 03 00 01\n" // 1 count, not held after no contact
	                "E: 1.050000 error\n"
	                "E: 1.060000 8 02 81 1C 27 E8 03 00 01\n" // 1 count in contact: held back
	                "E: 1.070000 8 02 80 1C 27 E8 03 00 00\n" // release
	);
	USBDevice device(file.Path());
	ASSERT_EQ(device.InitCheck(), B_OK);
	auto tablet = std::make_unique<WacomTablet>(fMaster.get());
	ASSERT_EQ(tablet->SetTo(&device), B_OK);
	ASSERT_EQ(tablet->Start(), B_OK);
	EXPECT_TRUE(WacomTabletTestAccess::Polling(*tablet));
	EXPECT_TRUE(thread_named("Wacom Graphire USB"));

	ASSERT_TRUE(fHost.WaitForMessages(3, kWait));
	// The thread now waits past the last report; Stop ends it there.
	tablet->Stop();
	EXPECT_FALSE(WacomTabletTestAccess::State(*tablet).polling);
	EXPECT_EQ(WacomTabletTestAccess::State(*tablet).threadID, -1);

	float half = quotient(256, 511);
	EXPECT_TRUE(messages_match(
	    fHost.Messages(), {
	                          graphire_pen(B_MOUSE_DOWN, 1000000, 1, 10000, 1000, half, B_SHIFT_KEY, 1),
	                          graphire_pen(B_MOUSE_MOVED, 1040000, 1, 10011, 1000, half, B_CONTROL_KEY, 0),
	                          graphire_pen(B_MOUSE_UP, 1070000, 0, 10012, 1000, 0.0f, B_CONTROL_KEY, 0),
	                      }));
	EXPECT_TRUE(WacomTabletTestAccess::HasContact(*tablet));
	for (BInputServerDevice* sender : fHost.Senders())
		EXPECT_EQ(sender, fMaster.get());
}

// The Intuos pen press of the documented example, at 2 s.
ExpectedMessage pen_intuos_press()
{
	float x = quotient(10000, 12700);
	float y = quotient(1000, 10360);
	return {B_MOUSE_DOWN,
	        {F::Int64("when", 2000000), F::Int32("buttons", 1), F::Float("x", x), F::Float("y", y),
	         F::Float("be:tablet_x", x), F::Float("be:tablet_y", y),
	         F::Float("be:tablet_pressure", quotient(513, 1023)), F::Int32("be:tablet_eraser", 0),
	         F::Float("be:tablet_tilt_x", -0.671875f), F::Float("be:tablet_tilt_y", -0.921875f),
	         F::Int32("modifiers", 0), F::Int32("clicks", 1)}};
}

// A short transfer changes nothing, not even the contact record.
TEST_F(Polling, ShortTransferKeepsTheContactRecord)
{
	platform::set_replay_clock(true);
	TabletFile file(TabletFile::Ids(0x056A, 0x20) +
	                "E: 2.000000 10 02 E0 27 10 03 E8 80 4A 85 00\n" // pen in contact
	                "E: 2.010000 9 02 00 00 00 00 00 00 00 00\n"     // short, no contact if decoded
	);
	RequestRecorder recorder;
	USBDevice device(file.Path());
	WacomTablet tablet(fMaster.get());
	ASSERT_EQ(tablet.SetTo(&device), B_OK);
	ASSERT_EQ(tablet.Start(), B_OK);
	// The third transfer begins once the short one has been dealt with.
	ASSERT_TRUE(recorder.WaitForStarted(USB_RAW_COMMAND_INTERRUPT_TRANSFER, 3, kWait));
	tablet.Stop();
	EXPECT_TRUE(WacomTabletTestAccess::HasContact(tablet));
	EXPECT_TRUE(messages_match(fHost.Messages(), {pen_intuos_press()}));
}

TEST_F(Polling, StartWithoutDevice)
{
	WacomTablet tablet(fMaster.get());
	EXPECT_EQ(tablet.Start(), B_NO_INIT);
	EXPECT_FALSE(WacomTabletTestAccess::State(tablet).polling);
	EXPECT_EQ(WacomTabletTestAccess::State(tablet).threadID, -1);
	tablet.Stop();
	tablet.Stop();
	EXPECT_FALSE(WacomTabletTestAccess::State(tablet).polling);
	EXPECT_EQ(WacomTabletTestAccess::State(tablet).threadID, -1);
}

// One thread per tablet: a second Start is refused while the first thread runs, and the
// tablet can be started again once stopped.
TEST_F(Polling, SecondStartIsRefused)
{
	RequestRecorder recorder;
	TabletFile file(TabletFile::Ids(0x056A, 0x30) + "E: 0.000000 8 02 40 30 28 08 24 28 7F\n"
	                                                "E: 0.010000 8 02 40 30 28 00 24 28 00\n");
	USBDevice device(file.Path());
	WacomTablet tablet(fMaster.get());
	ASSERT_EQ(tablet.SetTo(&device), B_OK);
	ASSERT_EQ(tablet.Start(), B_OK);
	thread_id first = WacomTabletTestAccess::ThreadID(tablet);
	EXPECT_GT(first, 0);
	EXPECT_EQ(tablet.Start(), B_BUSY);
	EXPECT_EQ(WacomTabletTestAccess::ThreadID(tablet), first);
	ASSERT_TRUE(fHost.WaitForMessages(2, kWait));
	tablet.Stop();
	// Two reports, and at most one transfer waiting for a third when Stop came: one thread
	// read (two would each have waited after the shared reports ran out).
	EXPECT_GE(recorder.Started(USB_RAW_COMMAND_INTERRUPT_TRANSFER), 2u);
	EXPECT_LE(recorder.Started(USB_RAW_COMMAND_INTERRUPT_TRANSFER), 3u);
	tablet.Stop();
	EXPECT_EQ(WacomTabletTestAccess::State(tablet).threadID, -1);

	EXPECT_EQ(tablet.Start(), B_OK);
	EXPECT_GT(WacomTabletTestAccess::ThreadID(tablet), 0);
	tablet.Stop();
}

// Stop ends a thread that waits for a report that never comes, and nothing follows.
TEST_F(Polling, StopWhileATransferWaits)
{
	TabletFile file(TabletFile::Ids(0x056A, 0x00) + "E: 0.000000 7 00 C4 09 62 07 40 00\n"
	                                                "E: 36000.000000 7 00 C5 09 62 07 40 00\n");
	USBDevice device(file.Path());
	WacomTablet tablet(fMaster.get());
	ASSERT_EQ(tablet.SetTo(&device), B_OK);
	ASSERT_EQ(tablet.Start(), B_OK);
	ASSERT_TRUE(fHost.WaitForMessages(1, kWait));
	tablet.Stop();
	EXPECT_EQ(fHost.CountMessages(), 1u);
	EXPECT_FALSE(fHost.WaitForMessages(2, 100000));
	// The device is still open and answers.
	EXPECT_EQ(device.InitCheck(), B_OK);
}

// Deleting a running tablet stops its thread; the device stays usable by its owner, and a new
// tablet on it reads the reports that follow. The reports come in real time, a second apart,
// so the first tablet is deleted while its transfer waits for the second report (on the
// replay clock it could already have taken it, and dropped it as a stopped tablet does).
TEST_F(Polling, DeletingARunningTabletLeavesTheDeviceUsable)
{
	TabletFile file(TabletFile::Ids(0x056A, 0x11) + "E: 1.000000 8 02 81 10 27 E8 03 00 01\n"
	                                                "E: 2.000000 8 02 81 10 27 E8 03 00 00\n");
	USBDevice device(file.Path());
	auto tablet = std::make_unique<WacomTablet>(fMaster.get());
	ASSERT_EQ(tablet->SetTo(&device), B_OK);
	ASSERT_EQ(tablet->Start(), B_OK);
	// The first report: one message; the thread then waits for the second.
	ASSERT_TRUE(fHost.WaitForMessages(1, kWait));
	tablet.reset();
	size_t sent = fHost.CountMessages();
	EXPECT_FALSE(fHost.WaitForMessages(sent + 1, 50000));
	EXPECT_EQ(device.InitCheck(), B_OK);
	EXPECT_EQ(device.ActiveConfiguration(), device.ConfigurationAt(0));

	ASSERT_EQ(sent, 1u);
	{
		WacomTablet second(fMaster.get());
		ASSERT_EQ(second.SetTo(&device), B_OK);
		ASSERT_EQ(second.Start(), B_OK);
		ASSERT_TRUE(fHost.WaitForMessages(2, kWait));
		second.Stop();
		std::vector<BMessage> messages = fHost.Messages();
		int64 when = 0;
		ASSERT_EQ(messages[1].FindInt64("when", &when), B_OK);
		EXPECT_TRUE(
		    message_matches(messages[1], graphire_pen(B_MOUSE_DOWN, when, 1, 10000, 1000, 0.0f, 0, 1), 1));
	}
}

// An unplugged tablet fails every transfer at once; its thread goes on at the pause rate,
// far from a busy loop, until it is stopped.
TEST_F(Polling, UnpluggedTabletCyclesAtThePauseRate)
{
	RequestRecorder recorder;
	TabletFile file(TabletFile::Ids(0x056A, 0x44) + "E: 0.000000 10 02 E0 27 10 03 E8 80 4A 85 00\n");
	USBDevice device(file.Path());
	WacomTablet tablet(fMaster.get());
	ASSERT_EQ(tablet.SetTo(&device), B_OK);
	ASSERT_EQ(tablet.Start(), B_OK);
	ASSERT_TRUE(fHost.WaitForMessages(1, kWait));
	file.Unplug();

	// Measured over a period of real time: this test is about the pace of the loop.
	const auto period = std::chrono::milliseconds(400);
	size_t start = recorder.Count(USB_RAW_COMMAND_INTERRUPT_TRANSFER);
	auto begin = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(period);
	size_t transfers = recorder.Count(USB_RAW_COMMAND_INTERRUPT_TRANSFER) - start;
	double elapsed =
	    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
	tablet.Stop();
	size_t stopped = recorder.Count(USB_RAW_COMMAND_INTERRUPT_TRANSFER);

	// About one transfer per 2500 microsecond pause (a busy loop would make thousands), and
	// it keeps trying.
	double bound = elapsed / 2500.0 * 1.5 + 5;
	EXPECT_LE((double)transfers, bound);
	EXPECT_GE(transfers, 2u);
	EXPECT_EQ(fHost.CountMessages(), 1u);
	for (const RecordedRequest& request : recorder.Requests(USB_RAW_COMMAND_INTERRUPT_TRANSFER))
		EXPECT_EQ(request.fields, "INTERRUPT_TRANSFER interface_index=0 endpoint_index=0 length=10");
	EXPECT_EQ(recorder.Count(USB_RAW_COMMAND_INTERRUPT_TRANSFER), stopped) << "no transfer after Stop";
}

// A configuration without interface 0, or an interface without endpoint 0: the thread ends at
// once without a transfer, and Stop still works.
TEST_F(Polling, NothingToReadEndsTheThread)
{
	const char* descriptors[] = {
	    // A configuration with no interface.
	    "U: 12 01 10 01 00 00 00 08 6a 05 21 00 00 01 00 00 00 01\n"
	    "U: 09 02 09 00 00 01 00 80 32\n",
	    // An interface with no endpoint.
	    "U: 12 01 10 01 00 00 00 08 6a 05 21 00 00 01 00 00 00 01\n"
	    "U: 09 02 12 00 01 01 00 80 32\n"
	    "U: 09 04 00 00 00 03 01 02 00\n",
	};
	for (const char* text : descriptors) {
		RequestRecorder recorder;
		TabletFile file(text);
		USBDevice device(file.Path());
		ASSERT_EQ(device.InitCheck(), B_OK);
		WacomTablet tablet(fMaster.get());
		ASSERT_EQ(tablet.SetTo(&device), B_OK);
		ASSERT_EQ(tablet.Start(), B_OK);
		tablet.Stop();
		EXPECT_EQ(recorder.Count(USB_RAW_COMMAND_INTERRUPT_TRANSFER), 0u) << text;
		EXPECT_EQ(fHost.CountMessages(), 0u);
	}
}

} // namespace
