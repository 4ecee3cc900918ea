// The input device: registration, the click speed, which devices become tablets, the
// hooks' effect on the tablet list, and destruction while the roster runs.
#include <AppDefs.h>
#include <Device.h>
#include <FaultInjection.h>
#include <InterfaceDefs.h>
#include <Message.h>
#include <PathMap.h>
#include <UsbRawDriver.h>
#include <WacomServerDevice.h>
#include <WacomTablet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "Eventually.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

// Reads the private state the tests compare. Tablets and Active may run beside the roster and so
// take the looper lock; Log takes none, so call it only while no other thread writes the log.
struct WacomServerDeviceTestAccess {
	// The list as it stands, read with the looper locked while the roster runs.
	static std::vector<WacomTablet*> Tablets(WacomServerDevice& device)
	{
		// The lock can be refused when no looper runs; the list is then read without it. The
		// result is kept because only a lock that was taken may be given back.
		bool locked = device.LockLooper();
		// A copy of the pointers only: the tablets stay the device's, and a pointer is good only
		// until the roster drops that tablet.
		std::vector<WacomTablet*> tablets;
		tablets.reserve(device.fTablets.CountItems());
		for (int32 i = 0; i < device.fTablets.CountItems(); i++)
			tablets.push_back(static_cast<WacomTablet*>(device.fTablets.ItemAt(i)));
		if (locked)
			device.UnlockLooper();
		return tablets;
	}
	// Read as the hooks write it: with the looper locked while the roster runs.
	static bool Active(WacomServerDevice& device)
	{
		bool locked = device.LockLooper();
		bool active = device.fActive;
		if (locked)
			device.UnlockLooper();
		return active;
	}
	static std::string Log(const WacomServerDevice& device) { return device.fLog.String(); }
};

using Access = WacomServerDeviceTestAccess;

namespace {

using testing_support::eventually;

// Counts what the raw driver did with each node.
class CountingObserver : public platform::usbraw::Observer {
public:
	void NodeOpened(const std::string& path) override { _Add("opened", path); }
	void NodeOpenFailed(const std::string& path, const std::string&) override { _Add("failed", path); }
	void NodeClosed(const std::string& path) override { _Add("closed", path); }
	void NodeExhausted(const std::string&) override {}

	int Count(const std::string& what) const
	{
		std::lock_guard<std::mutex> lock(fLock);
		// A const method cannot use operator[], which would insert; an event that never happened
		// counts as 0.
		return fCounts.count(what) ? fCounts.at(what) : 0;
	}

private:
	// The path is dropped, so a count sums over all nodes: two nodes opened once each give
	// "opened" 2.
	void _Add(const std::string& what, const std::string&)
	{
		std::lock_guard<std::mutex> lock(fLock);
		fCounts[what]++;
	}

	mutable std::mutex fLock;
	std::map<std::string, int> fCounts;
};

// Builds the identity line that heads a virtual device's text: ids("056a", "0010") gives "I: 3
// 056a 0010" and a newline. Report lines, if wanted, are appended to it.
std::string ids(const char* vendor, const char* product)
{
	return std::string("I: 3 ") + vendor + " " + product + "\n";
}

// A Graphire pen that touches down at 0.5, 0.5 and moves right twice, 10 ms apart.
const std::string kGraphireStroke = ids("056a", "0010") + "E: 0.000000 8 02 81 ef 13 7f 0e 00 01\n"
                                                          "E: 0.010000 8 02 81 00 14 7f 0e 00 01\n"
                                                          "E: 0.020000 8 02 81 20 14 7f 0e 00 01\n";

// Whether the tablet runs its polling thread, asked the way its owner can: Start refuses a
// tablet that has one (B_BUSY); one that had none is stopped again at once. Called on the
// owner's thread while the roster leaves this tablet alone.
bool polling(WacomTablet* tablet)
{
	status_t status = tablet->Start();
	if (status == B_BUSY)
		return true;
	// Any other failure, such as B_NO_INIT for a tablet without a device, also answers false.
	// Asking an idle tablet runs its thread for a moment, so messages may come from the question
	// itself.
	if (status == B_OK)
		tablet->Stop();
	return false;
}

// Gives each test a USB root, an input host and an observer of its own. Devices are locals of the
// test bodies, so they are gone before TearDown detaches the observer and removes the directory.
class ServerDeviceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the final name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char pattern[] = "/tmp/addon-test-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		fBase = pattern;
		fs::create_directories(fBase + "/usb/0");
		// Staging lies beside the USB root, not in it, so a half-written file is never taken for a
		// node; both share one base directory because link cannot cross file systems.
		fs::create_directories(fBase + "/staging");
		platform::set_usb_root((fBase + "/usb").c_str());
		platform::usbraw::set_observer(&fObserver);
	}

	void TearDown() override
	{
		platform::usbraw::set_observer(nullptr);
		// The injected failure is not part of the fixture object, so it is cleared here too, lest
		// it reach the next test.
		platform::clear_list_growth_failure();
		// With an error code remove_all does not throw, so a failed removal does not fail the
		// test.
		std::error_code ignored;
		fs::remove_all(fBase, ignored);
	}

	// Plugs a virtual device as bus 0's next node, written whole before it appears. Returns
	// the add-on's path of the node.
	std::string Plug(const std::string& text)
	{
		// Atomic because a test may plug from a second thread. Numbers start at 1 and are not
		// reused, so a new node cannot be mistaken for one just unplugged.
		int number = fNext++;
		std::string staged = fBase + "/staging/" + std::to_string(number);
		{
			// The inner block closes the stream, and so flushes the text, before the link makes
			// the file visible.
			std::ofstream out(staged);
			out << text;
		}
		std::string node = fBase + "/usb/0/" + std::to_string(number);
		// The link makes the finished file appear in one step. EXPECT is used since ASSERT cannot
		// return from a function that has a result.
		EXPECT_EQ(link(staged.c_str(), node.c_str()), 0);
		unlink(staged.c_str());
		return "/dev/bus/usb/0/" + std::to_string(number);
	}

	// Takes the path Plug returned and maps it back to the host's file.
	void Unplug(const std::string& bePath)
	{
		EXPECT_EQ(unlink(platform::to_host_path(bePath.c_str()).c_str()), 0);
	}

	CapturingInputHost fHost;
	// Declared after fHost, so it is destroyed first and does not outlive the host it points to.
	ScopedInputHost fScopedHost{&fHost};
	CountingObserver fObserver;
	std::string fBase;
	std::atomic<int> fNext{1};
};

TEST_F(ServerDeviceTest, RegistersOnePointingDeviceWithItselfAsCookie)
{
	WacomServerDevice device;
	EXPECT_EQ(device.InitCheck(), B_OK);
	std::vector<CapturingInputHost::RegisteredDevice> registered = fHost.Registered();
	ASSERT_EQ(registered.size(), 1u);
	EXPECT_EQ(registered[0].name, "Wacom USB Tablet");
	EXPECT_EQ(registered[0].type, B_POINTING_DEVICE);
	// Cast to the base first: in a class with several bases, the address of the BInputServerDevice
	// part may differ from that of the whole object.
	EXPECT_EQ(registered[0].cookie, static_cast<void*>(static_cast<BInputServerDevice*>(&device)));
}

TEST_F(ServerDeviceTest, InitCheckIgnoresAFailedRegistration)
{
	fHost.SetRegisterResult(B_ERROR);
	WacomServerDevice device;
	EXPECT_EQ(device.InitCheck(), B_OK);
}

TEST_F(ServerDeviceTest, ClickSpeedFromTheSystemOrTheDefault)
{
	fHost.SetClickSpeed(123456);
	WacomServerDevice fromSystem;
	EXPECT_EQ(fromSystem.ClickSpeed(), 123456);

	// The value comes with an error here, so 777 must be ignored in favour of kDefaultClickSpeed,
	// 250000.
	fHost.SetClickSpeed(777, B_ERROR);
	WacomServerDevice fallback;
	EXPECT_EQ(fallback.ClickSpeed(), 250000);
}

TEST_F(ServerDeviceTest, ControlCodeEightRereadsTheClickSpeed)
{
	fHost.SetClickSpeed(123456);
	WacomServerDevice device;

	fHost.SetClickSpeed(654321);
	EXPECT_EQ(device.Control("Wacom USB Tablet", &device, B_CLICK_SPEED_CHANGED, nullptr), B_OK);
	EXPECT_EQ(device.ClickSpeed(), 654321);

	// A failed reread falls back to the default; it does not keep the 654321 read before.
	fHost.SetClickSpeed(999, B_ERROR);
	EXPECT_EQ(device.Control("Wacom USB Tablet", &device, B_CLICK_SPEED_CHANGED, nullptr), B_OK);
	EXPECT_EQ(device.ClickSpeed(), 250000);
}

TEST_F(ServerDeviceTest, OtherControlCodesLeaveTheClickSpeedAndAnswerOk)
{
	fHost.SetClickSpeed(123456);
	WacomServerDevice device;
	// Counted after construction, so only calls made by Control can change it. The new speed set
	// next would show up as 654321 if a code caused a reread.
	int32 calls = fHost.ClickSpeedCalls();
	fHost.SetClickSpeed(654321);
	BMessage message(B_MOUSE_SPEED_CHANGED);
	for (uint32 code : {uint32(B_KEY_MAP_CHANGED), uint32(B_MOUSE_SPEED_CHANGED), uint32(0xdeadbeef)})
		EXPECT_EQ(device.Control("Wacom USB Tablet", &device, code, &message), B_OK) << code;
	EXPECT_EQ(device.ClickSpeed(), 123456);
	EXPECT_EQ(fHost.ClickSpeedCalls(), calls);
}

TEST_F(ServerDeviceTest, DeviceAddedRefusesWhatIsNoSupportedTablet)
{
	struct Case {
		const char* what;
		std::string file;
	};
	const Case cases[] = {
	    {"foreign vendor", ids("046d", "0010") + "E: 0.000000 8 02 81 00 00 00 00 00 00\n"},
	    {"unknown Wacom product", ids("056a", "0061") + "E: 0.000000 8 02 81 00 00 00 00 00 00\n"},
	    {"Wacom product between families", ids("056a", "0013")},
	};
	WacomServerDevice device;
	for (const Case& c : cases) {
		USBDevice usb(Plug(c.file).c_str());
		// The node has to open properly, so that the refusal below is due to its ids and not to a
		// failed device.
		ASSERT_EQ(usb.InitCheck(), B_OK) << c.what;
		EXPECT_EQ(device.DeviceAdded(&usb), B_BAD_VALUE) << c.what;
		EXPECT_TRUE(Access::Tablets(device).empty()) << c.what;
	}
	EXPECT_EQ(device.DeviceAdded(nullptr), B_BAD_VALUE);
	EXPECT_TRUE(Access::Tablets(device).empty());
}

TEST_F(ServerDeviceTest, DeviceAddedKeepsATabletThatOnlyPollsOnceStarted)
{
	WacomServerDevice device;
	// Both USBDevices are declared after the device and so are destroyed before it. Each must be
	// handed to DeviceRemoved before the test ends, or a tablet would still point at a destroyed
	// one.
	USBDevice graphire(Plug(kGraphireStroke).c_str());
	USBDevice intuos(Plug(ids("056a", "0042")).c_str());
	ASSERT_EQ(device.DeviceAdded(&graphire), B_OK);
	ASSERT_EQ(device.DeviceAdded(&intuos), B_OK);

	std::vector<WacomTablet*> tablets = Access::Tablets(device);
	ASSERT_EQ(tablets.size(), 2u);
	EXPECT_EQ(tablets[0]->Device(), &graphire);
	EXPECT_EQ(tablets[1]->Device(), &intuos);
	EXPECT_FALSE(polling(tablets[0]));
	EXPECT_FALSE(polling(tablets[1]));

	// A device that no tablet holds changes nothing; the held one goes with its tablet.
	USBDevice stranger(Plug(ids("056a", "0020")).c_str());
	device.DeviceRemoved(&stranger);
	EXPECT_EQ(Access::Tablets(device), tablets);
	device.DeviceRemoved(&graphire);
	EXPECT_EQ(Access::Tablets(device), std::vector<WacomTablet*>{tablets[1]});
	device.DeviceRemoved(&intuos);
	EXPECT_TRUE(Access::Tablets(device).empty());
}

TEST_F(ServerDeviceTest, DeviceAddedReportsAListThatCannotGrow)
{
	WacomServerDevice device;
	USBDevice graphire(Plug(kGraphireStroke).c_str());
	ASSERT_EQ(graphire.InitCheck(), B_OK);
	// Armed only once the USBDevice exists, so the failure falls within DeviceAdded; 0 lets no
	// growth succeed first.
	platform::fail_list_growth_after(0);
	EXPECT_EQ(device.DeviceAdded(&graphire), B_NO_MEMORY);
	platform::clear_list_growth_failure();
	EXPECT_TRUE(Access::Tablets(device).empty());
	// The device is still usable by the next owner.
	EXPECT_EQ(device.DeviceAdded(&graphire), B_OK);
	device.DeviceRemoved(&graphire);
}

TEST_F(ServerDeviceTest, StartTakesThePresentTabletsAndStopDropsThem)
{
	Plug(ids("046d", "c077") + "E: 0.000000 4 00 01 01 00\n"); // a mouse of another maker
	Plug(kGraphireStroke);
	WacomServerDevice device;
	device.InitCheck();

	EXPECT_EQ(device.Start("Wacom USB Tablet", &device), B_OK);
	EXPECT_TRUE(Access::Active(device));
	// Read without waiting: the nodes present beforehand must have become tablets by the time
	// Start returns.
	std::vector<WacomTablet*> tablets = Access::Tablets(device);
	ASSERT_EQ(tablets.size(), 1u);
	EXPECT_TRUE(polling(tablets[0]));
	ASSERT_TRUE(fHost.WaitForMessages(3, 20000000));

	EXPECT_EQ(device.Stop("Wacom USB Tablet", &device), B_OK);
	EXPECT_FALSE(Access::Active(device));
	EXPECT_TRUE(Access::Tablets(device).empty());
	// The other maker's mouse may be opened as well to learn its ids, so the totals are compared
	// with each other and not with a fixed number.
	EXPECT_EQ(fObserver.Count("opened"), fObserver.Count("closed"));

	// A fresh walk makes a fresh tablet: its first message is a first click again.
	EXPECT_EQ(device.Start("Wacom USB Tablet", &device), B_OK);
	ASSERT_EQ(Access::Tablets(device).size(), 1u);
	// The host still holds the first run's three messages, so the second stroke is complete at
	// six.
	ASSERT_TRUE(fHost.WaitForMessages(6, 20000000));
	device.Stop("Wacom USB Tablet", &device);
	std::vector<BMessage> messages = fHost.Messages();
	ASSERT_EQ(messages.size(), 6u);
	const uint32 expected[] = {B_MOUSE_DOWN, B_MOUSE_MOVED, B_MOUSE_MOVED};
	for (size_t i = 0; i < messages.size(); i++)
		EXPECT_EQ(messages[i].what, expected[i % 3]) << i;
	int32 clicks = 0;
	// Message 3 opens the second run. A tablet kept from the first run could have counted this
	// press as a second click; a new one starts from fClicks 0.
	ASSERT_EQ(messages[3].FindInt32("clicks", &clicks), B_OK);
	EXPECT_EQ(clicks, 1);
}

TEST_F(ServerDeviceTest, TabletsComeAndGoWithTheirDevicesWhileStarted)
{
	WacomServerDevice device;
	device.Start("Wacom USB Tablet", &device);
	ASSERT_TRUE(Access::Tablets(device).empty());

	std::string node = Plug(kGraphireStroke);
	// The roster notices the node on its own thread, so the list is polled until the tablet
	// appears.
	ASSERT_TRUE(eventually([&] { return Access::Tablets(device).size() == 1; }));
	EXPECT_TRUE(polling(Access::Tablets(device)[0]));
	// The whole stroke is awaited before the unplugging, which could otherwise cut it short.
	EXPECT_TRUE(fHost.WaitForMessages(3, 20000000));

	Unplug(node);
	ASSERT_TRUE(eventually([&] { return Access::Tablets(device).empty(); }));
	device.Stop("Wacom USB Tablet", &device);
}

TEST_F(ServerDeviceTest, ShutdownStopsTheTabletsAndALaterStartRestartsThem)
{
	Plug(kGraphireStroke);
	Plug(ids("056a", "0031"));
	WacomServerDevice device;
	device.Start("Wacom USB Tablet", &device);
	std::vector<WacomTablet*> tablets = Access::Tablets(device);
	ASSERT_EQ(tablets.size(), 2u);

	EXPECT_EQ(device.SystemShuttingDown(), B_OK);
	// Shutdown ends the threads but keeps the same tablet objects and the active flag, which is
	// what lets the next Start resume them.
	EXPECT_EQ(Access::Tablets(device), tablets);
	EXPECT_TRUE(Access::Active(device));
	for (WacomTablet* tablet : tablets)
		EXPECT_FALSE(polling(tablet));

	// No Stop came between, so Start must restart the tablets it has; equal pointers show that
	// none was replaced or added twice.
	device.Start("Wacom USB Tablet", &device);
	EXPECT_EQ(Access::Tablets(device), tablets);
	for (WacomTablet* tablet : tablets)
		EXPECT_TRUE(polling(tablet));
	device.Stop("Wacom USB Tablet", &device);
}

TEST_F(ServerDeviceTest, DestroyingAStartedDeviceClosesEveryDevice)
{
	Plug(kGraphireStroke);
	Plug(ids("056a", "0000"));
	Plug(ids("046d", "0010"));
	{
		WacomServerDevice device;
		device.Start("Wacom USB Tablet", &device);
		ASSERT_EQ(Access::Tablets(device).size(), 2u);
		// Three nodes are opened for two tablets: the foreign one is opened too, and its closing
		// is counted after the block.
		EXPECT_EQ(fObserver.Count("opened"), 3);
	}
	EXPECT_EQ(fObserver.Count("closed"), 3);
}

TEST_F(ServerDeviceTest, DestroyingAStartedDeviceWhileDevicesComeAndGo)
{
	// The threshold below grows from 3 to 10 plugs, so the destruction meets the plugging at
	// varying points.
	for (int round = 0; round < 8; round++) {
		auto device = std::make_unique<WacomServerDevice>();
		device->Start("Wacom USB Tablet", device.get());
		std::atomic<bool> done{false};
		std::atomic<int> plugs{0};
		std::thread plugger([&] {
			std::vector<std::string> nodes;
			while (!done.load()) {
				nodes.push_back(Plug(kGraphireStroke));
				plugs++;
				// From the third node on, each plug also removes the oldest node, so arrivals and
				// removals both go on during the destruction.
				if (nodes.size() > 2) {
					Unplug(nodes.front());
					nodes.erase(nodes.begin());
				}
			}
			for (const std::string& node : nodes)
				Unplug(node);
		});
		ASSERT_TRUE(eventually([&] { return plugs.load() >= 3 + round; }));
		// Destroyed before done is set, while the plugger is still at work; that overlap is the
		// point of the test.
		device.reset();
		done = true;
		// The thread uses done and plugs by reference, so it must end before they leave scope.
		plugger.join();
		// Everything the roster opened was closed by the time the device was gone.
		EXPECT_EQ(fObserver.Count("opened"), fObserver.Count("closed")) << round;
	}
}

TEST_F(ServerDeviceTest, LogDataBytesWritesPairsOfDecimalBytes)
{
	struct Case {
		std::vector<unsigned char> bytes;
		std::string expected;
	};
	// The first byte of a pair is followed by one space, the second by two; a lone last byte also
	// gets two, so 9, 8, 7 gives "9 8  7  ".
	const Case cases[] = {
	    {{}, "\n"},
	    {{2, 129}, "2 129  \n"},
	    {{0, 255, 16, 7}, "0 255  16 7  \n"},
	    {{9, 8, 7}, "9 8  7  \n"}, // a lone last byte is not paired with what follows
	};
	for (const Case& c : cases) {
		WacomServerDevice device;
		std::vector<unsigned char> bytes = c.bytes;
		// Reading past the given count would add 238 to the log. The extra byte also keeps the
		// vector from being empty in the first case.
		bytes.push_back(0xee); // never read
		device.LogDataBytes(bytes.data(), int(c.bytes.size()));
		EXPECT_EQ(Access::Log(device), c.expected);
	}
	WacomServerDevice device;
	unsigned char first[] = {1, 2};
	unsigned char second[] = {3, 4};
	device.LogDataBytes(first, 2);
	device.LogDataBytes(second, 2);
	EXPECT_EQ(Access::Log(device), "1 2  \n3 4  \n");
}

TEST_F(ServerDeviceTest, DumpLogStringWritesTheLogOnceAndEmptiesIt)
{
	std::string path = fBase + "/log.txt";
	WacomServerDevice device;
	device.DumpLogString(path.c_str());
	EXPECT_FALSE(fs::exists(path)) << "an empty log makes no file";

	{
		std::ofstream old(path);
		// Longer than the eight characters of the dump, so a file that was not truncated would
		// show a leftover tail.
		old << "an older and much longer text that the dump replaces\n";
	}
	unsigned char bytes[] = {10, 20};
	device.LogDataBytes(bytes, 2);
	device.DumpLogString(path.c_str());
	EXPECT_EQ(read_test_file(path), "10 20  \n");
	EXPECT_EQ(Access::Log(device), "");

	device.LogDataBytes(bytes, 2);
	// The parent directory does not exist, so the file cannot be created.
	device.DumpLogString((fBase + "/missing/log.txt").c_str());
	EXPECT_EQ(Access::Log(device), "10 20  \n") << "a file that does not open keeps the log";
}

} // namespace
