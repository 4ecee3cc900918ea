// What input-host says about each device and what it records, with the real add-on running
// on virtual devices (the replay clock, so that nothing waits for real time): taken, refused,
// cannot open, unplugged; and a recording that replays into the same messages.
#include "TabletWatch.h"

#include <InputHost.h>
#include <Message.h>
#include <ReplayClock.h>
#include <ThreadName.h>
#include <UsbRawDriver.h>
#include <UsbfsNode.h>
#include <VirtualDeviceFile.h>
#include <WacomServerDevice.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "Eventually.h"
#include "RecordingWriter.h"
#include "TabletRecorder.h"
#include "TempDir.h"
#include "VirtualDevice.h"

using testing_support::eventually;

namespace {

const char* const kDevice = "Wacom USB Tablet";

// A Graphire pen: down at 0.5, 0.5, a move, lifted (the lines of the host's own tests).
const std::string kGraphireReports = "E: 0.000000 8 02 81 ef 13 7f 0e 00 01\n"
                                     "E: 0.010000 8 02 81 00 14 7f 0e 00 01\n"
                                     "E: 0.020000 8 02 80 00 14 7f 0e 00 00\n";

std::string ids(const char* vendor, const char* product)
{
	return std::string("N: test device\nI: 3 ") + vendor + " " + product + "\n";
}

class Lines {
public:
	TabletWatch::Say Say()
	{
		return [this](const std::string& line) {
			std::lock_guard<std::mutex> lock(fLock);
			fLines.push_back(line);
		};
	}
	std::vector<std::string> All() const
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fLines;
	}
	std::vector<std::string> Sorted() const
	{
		std::lock_guard<std::mutex> lock(fLock);
		std::vector<std::string> lines = fLines;
		std::sort(lines.begin(), lines.end());
		return lines;
	}
	size_t Count() const
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fLines.size();
	}

private:
	mutable std::mutex fLock;
	std::vector<std::string> fLines;
};

// The add-on's device, running on the host of the test, with the tap installed.
class Running {
public:
	explicit Running(platform::usbraw::Tap* tap)
	{
		platform::set_input_host(&fHost);
		platform::usbraw::set_tap(tap);
		fDevice.InitCheck();
		fDevice.Start(kDevice, &fDevice);
	}
	~Running()
	{
		Stop();
		platform::usbraw::set_tap(nullptr);
		platform::set_input_host(nullptr);
	}
	void Stop()
	{
		if (fStarted) {
			fDevice.Stop(kDevice, &fDevice);
			fStarted = false;
		}
	}
	CapturingInputHost& Host() { return fHost; }

private:
	CapturingInputHost fHost;
	WacomServerDevice fDevice;
	bool fStarted = true;
};

class ReplayClock {
public:
	ReplayClock() { platform::set_replay_clock(true); }
	~ReplayClock() { platform::set_replay_clock(false); }
};

std::string read_all(const std::string& path)
{
	std::ifstream file(path);
	std::stringstream contents;
	contents << file.rdbuf();
	return contents.str();
}

// The messages without their "when": what a recording must reproduce.
std::vector<std::string> without_times(const std::vector<BMessage>& messages)
{
	std::vector<std::string> shown;
	for (const BMessage& message : messages) {
		std::string line = std::to_string(message.what);
		for (int32 i = 0; i < message.CountFields(); i++) {
			BMessage::Field field;
			message.FieldAt(i, &field);
			if (std::string(field.name) == "when")
				continue;
			line += std::string(" ") + field.name + "=" +
			        (field.type == B_FLOAT_TYPE ? std::to_string(field.floatValue)
			                                    : std::to_string(field.int32Value));
		}
		shown.push_back(line);
	}
	return shown;
}

// Plays a recording's text as the tablet at 0/1 until it has sent at least count messages;
// *messages: what it sent. False when it did not send that many.
bool play_recording(const std::string& text, size_t count, std::vector<BMessage>* messages)
{
	TestUsbRoot usb;
	usb.Plug("0/1", text);
	Lines lines;
	TabletWatch watch(lines.Say());
	Running running(&watch);
	bool played = eventually([&] { return running.Host().CountMessages() >= count; });
	watch.Stopping();
	running.Stop();
	*messages = running.Host().Messages();
	return played;
}

} // namespace

TEST(TabletWatch, SaysWhatHappenedToEachDevice)
{
	ReplayClock clock;
	TestUsbRoot usb;
	usb.Plug("0/1", ids("056a", "0010") + kGraphireReports);
	usb.Plug("0/2", ids("046d", "c077") + "E: 0.000000 4 00 01 02 00\n");
	usb.Plug("0/3", ids("056a", "0010") + "E: soon 8 02\n");
	usb.Plug("0/4",
	         ids("056a", "0042") + "X: fail control 21 09\nE: 0.000000 10 02 00 00 00 00 00 00 00 00 00\n");
	usb.Plug("0/5",
	         ids("056a", "0031") + "X: fail set-configuration 0\nE: 0.000000 8 00 00 00 00 00 00 00 00\n");

	Lines lines;
	TabletWatch watch(lines.Say());
	std::string driverLines;
	{
		testing::internal::CaptureStderr();
		Running running(&watch);
		bool seen = eventually([&] {
			TabletWatch::Counts counts = watch.Totals();
			return counts.taken == 2 && counts.refused == 2 && counts.cannotOpen == 1;
		});
		usb.Unplug("0/1");
		bool unplugged = seen && eventually([&] { return watch.Totals().unplugged == 1; });
		watch.Stopping();
		running.Stop();
		driverLines = testing::internal::GetCapturedStderr();
		ASSERT_TRUE(seen) << driverLines;
		ASSERT_TRUE(unplugged) << driverLines;
	}
	// What could not be opened is said once, by the watch: the raw driver leaves it to the tap.
	EXPECT_EQ(driverLines.find("E: time 'soon'"), std::string::npos) << driverLines;
	EXPECT_EQ(driverLines.find("usbraw:"), std::string::npos) << driverLines;
	std::vector<std::string> expected = {
	    "input-host: cannot open /dev/bus/usb/0/3: " + usb.HostPath("0/3") +
	        ":3: E: time 'soon' is not "
	        "SECONDS.MICROSECONDS",
	    "input-host: refused /dev/bus/usb/0/2: 046d:c077, not a supported tablet",
	    "input-host: refused /dev/bus/usb/0/5: 056a:0031, a supported tablet that could not be set up",
	    "input-host: taken /dev/bus/usb/0/1: 056a:0010 Wacom Graphire USB, tablet mode on",
	    std::string("input-host: taken /dev/bus/usb/0/4: 056a:0042 Wacom Intuos2 6x8\" USB, tablet mode ") +
	        "refused by the device",
	    "input-host: unplugged /dev/bus/usb/0/1: Wacom Graphire USB",
	};
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(lines.Sorted(), expected);

	std::vector<TabletWatch::Tablet> taken = watch.Taken();
	ASSERT_EQ(taken.size(), 2u);
	EXPECT_TRUE(watch.WasTaken("/dev/bus/usb/0/1"));
	EXPECT_TRUE(watch.WasRefusedOrUnopened("/dev/bus/usb/0/2"));
	EXPECT_TRUE(watch.WasRefusedOrUnopened("/dev/bus/usb/0/3"));
	EXPECT_FALSE(watch.WasRefusedOrUnopened("/dev/bus/usb/0/4"));
}

// The tap's calls alone, in one order that the roster and several polling threads can give:
// each node is taken at its first transfer, once, whatever the others did before (refused,
// not opened, opened twice, unplugged and plugged again), and the transfers of taken nodes
// change nothing.
TEST(TabletWatch, EachNodeIsTakenAtItsFirstTransferWhateverTheOthersDid)
{
	Lines lines;
	TabletWatch watch(lines.Say());
	usb_device_descriptor graphire = {};
	graphire.vendor_id = 0x056a;
	graphire.product_id = 0x0010;
	usb_raw_request descriptor = {};
	descriptor.device.descriptor = &graphire;
	usb_raw_request transfer = {};
	auto open = [&](const std::string& node) {
		watch.NodeOpened(node);
		watch.RequestDone(node, USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR, descriptor, 0);
	};
	auto read = [&](const std::string& node) {
		watch.RequestDone(node, USB_RAW_COMMAND_INTERRUPT_TRANSFER, transfer, 0);
	};
	const std::string model = platform::thread_name();
	auto taken = [&](const std::string& node) {
		return "input-host: taken " + node + ": 056a:0010 " + model + ", tablet mode not asked";
	};

	open("/a");
	open("/b");
	open("/c");
	open("/c"); // opened again before its first transfer
	watch.NodeOpenFailed("/b", "gone");
	open("/d");
	watch.NodeClosed("/d"); // refused
	read("/a");
	read("/a");
	read("/c");
	watch.NodeClosed("/a");
	read("/c");
	open("/a");
	read("/a");

	EXPECT_EQ(lines.All(),
	          (std::vector<std::string>{
	              "input-host: cannot open /b: gone",
	              "input-host: refused /d: 056a:0010, a supported tablet that could not be set up",
	              taken("/a"),
	              taken("/c"),
	              "input-host: unplugged /a: " + model,
	              taken("/a"),
	          }));
	TabletWatch::Counts counts = watch.Totals();
	EXPECT_EQ(counts.taken, 3);
	EXPECT_EQ(counts.refused, 1);
	EXPECT_EQ(counts.cannotOpen, 1);
	EXPECT_EQ(counts.unplugged, 1);
	EXPECT_EQ(watch.Transfers(), 5u);
}

// An open that the host refused and dealt with itself (a device --device did not name, a
// node whose permissions the host explains) is not said again by the watch, nor by the driver.
TEST(TabletWatch, LeavesAnOpenTheHostDealtWithToTheHost)
{
	ReplayClock clock;
	TestUsbRoot usb;
	usb.Plug("0/1", ids("056a", "0010") + kGraphireReports);
	usb.Plug("0/2", ids("056a", "0010") + kGraphireReports);
	std::atomic<int> refusals{0};
	platform::usbraw::set_node_factory(
	    [&refusals](const std::string& bePath, const std::string& hostPath,
	                std::string* reason) -> std::unique_ptr<platform::usbraw::Node> {
		    if (bePath == "/dev/bus/usb/0/2") {
			    *reason = "not named by --device";
			    platform::usbraw::mark_open_failure_dealt_with();
			    refusals++;
			    return nullptr;
		    }
		    return platform::usbraw::open_default_node(bePath, hostPath, reason);
	    });
	Lines lines;
	TabletWatch watch(lines.Say());
	std::string driverLines;
	{
		testing::internal::CaptureStderr();
		Running running(&watch);
		bool seen = eventually([&] { return watch.Totals().taken == 1 && refusals.load() > 0; });
		watch.Stopping();
		running.Stop();
		driverLines = testing::internal::GetCapturedStderr();
		ASSERT_TRUE(seen) << driverLines;
	}
	platform::usbraw::set_node_factory(nullptr);
	EXPECT_EQ(driverLines.find("usbraw:"), std::string::npos) << driverLines;
	EXPECT_EQ(lines.Sorted(),
	          std::vector<std::string>{
	              "input-host: taken /dev/bus/usb/0/1: 056a:0010 Wacom Graphire USB, tablet mode on"});
	EXPECT_EQ(watch.Totals().cannotOpen, 0);
	EXPECT_FALSE(watch.WasRefusedOrUnopened("/dev/bus/usb/0/2"));
}

TEST(TabletRecorder, RecordsTheTabletTakenSoThatItReplaysTheSameMessages)
{
	ReplayClock clock;
	TempDir dir;
	std::string path = dir.Child("recorded.vusb");
	// An Intuos2 6x8 with strings and a HID descriptor that gives a report descriptor of 5
	// bytes, a mouse before it that is not recorded, and the pen's stroke.
	const std::string intuos2 = "N: recorded pen\n"
	                            "U: 12 01 10 01 00 00 00 08 6a 05 42 00 15 01 01 02 00 01\n"
	                            "U: 09 02 22 00 01 01 00 80 46\n"
	                            "U: 09 04 00 00 01 03 01 02 00\n"
	                            "U: 09 21 00 01 00 01 22 05 00\n"
	                            "U: 07 05 81 03 0a 00 05\n"
	                            "S: 1 WACOM\n"
	                            "S: 2 Intuos2\\u00fc\n"
	                            "E: 1.000000 10 02 e0 1d c4 16 80 20 00 1f 80\n"
	                            "E: 1.010000 10 02 e1 1d c8 16 80 40 00 1f 80\n"
	                            "E: 1.020000 10 02 e1 1e 00 16 80 40 00 1f 80\n"
	                            "E: 1.030000 error\n"
	                            "E: 1.040000 10 02 a0 1e 00 16 80 00 00 1f 80\n";
	std::vector<BMessage> live;
	{
		TestUsbRoot usb;
		usb.Plug("0/1", ids("046d", "c077") + "E: 0.000000 4 00 01 02 00\n");
		usb.Plug("0/2", intuos2);
		RecordingWriter writer;
		std::string error;
		ASSERT_TRUE(writer.Open(path, &error)) << error;
		TabletRecorder recorder(writer);
		Lines lines;
		TabletWatch watch(lines.Say(), &recorder);
		Running running(&watch);
		ASSERT_TRUE(eventually([&] { return writer.CountReports() == 5; }));
		watch.Stopping();
		running.Stop();
		EXPECT_EQ(recorder.Node(), "/dev/bus/usb/0/2");
		live = running.Host().Messages();
	}
	ASSERT_FALSE(live.empty());

	std::string text = read_all(path);
	platform::usbraw::VirtualDeviceContents contents;
	std::string error;
	ASSERT_TRUE(platform::usbraw::parse_virtual_device(text, path, &contents, &error)) << error << "\n"
	                                                                                   << text;
	EXPECT_EQ(contents.name, "Wacom Intuos2 6x8\" USB");
	EXPECT_EQ(contents.vendor, 0x056a);
	EXPECT_EQ(contents.product, 0x0042);
	const std::vector<uint8> descriptors = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x6a, 0x05, 0x42,
	                                        0x00, 0x15, 0x01, 0x01, 0x02, 0x00, 0x01, 0x09, 0x02, 0x22, 0x00,
	                                        0x01, 0x01, 0x00, 0x80, 0x46, 0x09, 0x04, 0x00, 0x00, 0x01, 0x03,
	                                        0x01, 0x02, 0x00, 0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x05,
	                                        0x00, 0x07, 0x05, 0x81, 0x03, 0x0a, 0x00, 0x05};
	EXPECT_EQ(contents.rawDescriptors, descriptors);
	ASSERT_EQ(contents.strings.size(), 2u);
	EXPECT_EQ(RecordingWriter::StringText(contents.strings[1]), "WACOM");
	EXPECT_EQ(RecordingWriter::StringText(contents.strings[2]), "Intuos2\\u00fc");
	// A virtual device without an R: line answers with the report descriptor built for it;
	// the recording keeps what the device answered to a request of the length its HID
	// descriptor gives (5 here).
	platform::usbraw::VirtualDeviceContents original;
	ASSERT_TRUE(platform::usbraw::parse_virtual_device(intuos2, "intuos2", &original, &error)) << error;
	ASSERT_GT(original.reportDescriptor.size(), 5u);
	EXPECT_EQ(contents.reportDescriptor,
	          std::vector<uint8>(original.reportDescriptor.begin(), original.reportDescriptor.begin() + 5));
	ASSERT_EQ(contents.reports.size(), 5u);
	// The replay clock stamped each transfer with its line's time.
	const bigtime_t kTimes[] = {1000000, 1010000, 1020000, 1030000, 1040000};
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ(contents.reports[i].time, kTimes[i]) << "report " << i;
	EXPECT_TRUE(contents.reports[3].error);

	// The recording, played like the original, gives the same messages.
	std::vector<BMessage> replayed;
	ASSERT_TRUE(play_recording(text, live.size(), &replayed));
	EXPECT_EQ(without_times(replayed), without_times(live));
}

namespace {

// A real tablet as the usbfs backend sees it, scripted: a Graphire with its strings and a
// report descriptor, whose pen draws a short stroke; after its last report a transfer waits
// until its thread is stopped.
class ScriptedGraphire : public platform::usbraw::UsbfsDevice {
public:
	static std::vector<uint8> Descriptors()
	{
		return {
		    0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x6a,
		    0x05, 0x10, 0x00, 0x14, 0x03, 0x01, 0x02, 0x00,
		    0x01,                                                 // device 056a:0010, strings 1 and 2
		    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x14, // configuration 1, 34 bytes
		    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00, // interface 0, HID, one endpoint
		    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x06, 0x00, // HID: a report descriptor of 6 bytes
		    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,             // endpoint 0x81 IN, interrupt, 8 bytes
		};
	}
	static const std::vector<uint8>& ReportDescriptor()
	{
		static const std::vector<uint8> kReport = {0x05, 0x0d, 0x09, 0x02, 0xa1, 0x01};
		return kReport;
	}

	int Control(uint8 requestType, uint8 request, uint16 value, uint16 index, void* data, uint16 length,
	            uint32) override
	{
		std::vector<uint8> answer;
		if (requestType == 0x80 && request == 0x06 && value == 0x0300)
			answer = {0x04, 0x03, 0x09, 0x04};
		else if (requestType == 0x80 && request == 0x06 && value == 0x0301)
			answer = string_descriptor(u"WACOM");
		else if (requestType == 0x80 && request == 0x06 && value == 0x0302)
			answer = string_descriptor(u"CTE-430");
		else if (requestType == 0x81 && request == 0x06 && value == 0x2200 && index == 0)
			answer = ReportDescriptor();
		else if ((requestType & 0x80) != 0)
			return -EPIPE;
		else
			return 0; // SET_PROTOCOL, SET_REPORT
		size_t moved = std::min<size_t>(length, answer.size());
		memcpy(data, answer.data(), moved);
		return int(moved);
	}

	int Transfer(uint8, bool, void* data, uint32 length) override
	{
		static const uint8 kReports[][8] = {
		    {0x02, 0x81, 0xef, 0x13, 0x7f, 0x0e, 0x00, 0x01},
		    {0x02, 0x81, 0x00, 0x14, 0x7f, 0x0e, 0x00, 0x01},
		    {0x02, 0x81, 0x80, 0x14, 0x00, 0x0f, 0x40, 0x01},
		    {0x02, 0x80, 0x80, 0x14, 0x00, 0x0f, 0x00, 0x00},
		};
		size_t next = fNext.fetch_add(1);
		if (next >= std::size(kReports)) {
			platform::wait_until(platform::monotonic_time() + 60000000);
			return -EINTR;
		}
		memcpy(data, kReports[next], std::min<size_t>(length, 8));
		return int(std::min<size_t>(length, 8));
	}
	int ClaimInterface(uint8) override { return 0; }
	int ReleaseInterface(uint8) override { return 0; }
	int ActiveConfiguration(int* value) override
	{
		*value = 1;
		return 0;
	}
	int SetConfiguration(int) override { return 0; }
	int ClearHalt(uint8) override { return 0; }
	int Reset() override { return 0; }

private:
	static std::vector<uint8> string_descriptor(const std::u16string& text)
	{
		std::vector<uint8> descriptor = {uint8(2 + 2 * text.size()), 0x03};
		for (char16_t unit : text) {
			descriptor.push_back(uint8(unit & 0xff));
			descriptor.push_back(uint8(unit >> 8));
		}
		return descriptor;
	}

	std::atomic<size_t> fNext{0};
};

} // namespace

TEST(TabletRecorder, RecordsARealTabletWithItsStringsAndReportDescriptor)
{
	TempDir dir;
	std::string path = dir.Child("graphire.vusb");
	std::vector<BMessage> live;
	{
		TestUsbRoot usb;
		usb.Plug("1/2", "N: stands for the usbfs node\nI: 3 056a 0010\n");
		platform::usbraw::set_node_factory(
		    [](const std::string& bePath, const std::string& hostPath,
		       std::string* reason) -> std::unique_ptr<platform::usbraw::Node> {
			    if (bePath != "/dev/bus/usb/1/2")
				    return platform::usbraw::open_default_node(bePath, hostPath, reason);
			    platform::usbraw::UsbfsDescriptors descriptors;
			    std::vector<uint8> bytes = ScriptedGraphire::Descriptors();
			    if (!platform::usbraw::parse_usbfs_descriptors(bytes.data(), bytes.size(), &descriptors,
			                                                   reason))
				    return nullptr;
			    return platform::usbraw::make_usbfs_node(std::make_unique<ScriptedGraphire>(), descriptors);
		    });
		RecordingWriter writer;
		std::string error;
		ASSERT_TRUE(writer.Open(path, &error)) << error;
		TabletRecorder recorder(writer, "/dev/bus/usb/1/2");
		Lines lines;
		TabletWatch watch(lines.Say(), &recorder);
		{
			Running running(&watch);
			EXPECT_TRUE(eventually([&] { return writer.CountReports() == 4; }));
			watch.Stopping();
			running.Stop();
			live = running.Host().Messages();
		}
		platform::usbraw::set_node_factory(nullptr);
		EXPECT_EQ(lines.Sorted(), std::vector<std::string>{
		                              "input-host: taken /dev/bus/usb/1/2: 056a:0010 Wacom Graphire USB, "
		                              "tablet mode on"});
	}
	ASSERT_EQ(live.size(), 4u) << "down, two moves, up";

	std::string text = read_all(path);
	platform::usbraw::VirtualDeviceContents contents;
	std::string error;
	ASSERT_TRUE(platform::usbraw::parse_virtual_device(text, path, &contents, &error)) << error << "\n"
	                                                                                   << text;
	EXPECT_EQ(contents.rawDescriptors, ScriptedGraphire::Descriptors());
	EXPECT_EQ(RecordingWriter::StringText(contents.strings[1]), "WACOM");
	EXPECT_EQ(RecordingWriter::StringText(contents.strings[2]), "CTE-430");
	EXPECT_NE(text.find("\nR: 6 05 0d 09 02 a1 01\n"), std::string::npos) << text;
	ASSERT_EQ(contents.reports.size(), 4u);
	for (size_t i = 1; i < 4; i++)
		EXPECT_GE(contents.reports[i].time, contents.reports[i - 1].time) << "report " << i;
	EXPECT_EQ(contents.reports[2].data, (std::vector<uint8>{0x02, 0x81, 0x80, 0x14, 0x00, 0x0f, 0x40, 0x01}));

	// Replayed on the replay clock, the recording gives the messages of the live run, and
	// each at the time the live run stamped it (the transfer's time, the clock of "when").
	std::vector<BMessage> replayed;
	{
		ReplayClock clock;
		ASSERT_TRUE(play_recording(text, live.size(), &replayed));
	}
	EXPECT_EQ(without_times(replayed), without_times(live));
	for (size_t i = 0; i < std::min(live.size(), replayed.size()); i++) {
		int64 liveWhen = 0, replayedWhen = 0;
		live[i].FindInt64("when", &liveWhen);
		replayed[i].FindInt64("when", &replayedWhen);
		EXPECT_EQ(replayedWhen, contents.reports[i].time) << "message " << i;
		EXPECT_LE(replayedWhen, liveWhen) << "message " << i << ": stamped before the add-on's own reading";
	}
}

namespace {

// A virtual device whose configuration descriptors GET_DESCRIPTOR cannot read (a device that
// stalls the request); everything else, the add-on's own requests included, reaches it.
class ConfigurationUnreadable : public platform::usbraw::Node {
public:
	explicit ConfigurationUnreadable(std::unique_ptr<platform::usbraw::Node> node) : fNode(std::move(node)) {}
	int Ioctl(uint32 command, usb_raw_request* request) override
	{
		if (command == USB_RAW_COMMAND_GET_DESCRIPTOR && request->descriptor.type == 0x02) {
			request->descriptor.status = USB_RAW_STATUS_STALLED;
			return 0;
		}
		return fNode->Ioctl(command, request);
	}

private:
	std::unique_ptr<platform::usbraw::Node> fNode;
};

} // namespace

// The head holds only what the reader of U: lines takes back: a block cut off by its
// wTotalLength loses the descriptor it cuts; a device whose configuration cannot be read is
// described by its I: line alone.
TEST(TabletRecorder, WritesOnlyDescriptorsThatReadBack)
{
	ReplayClock clock;
	const std::string kDevice = "U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 01 00 00 00 01\n";
	// Configuration 1 (34 bytes): interface 0, HID with a report descriptor of 6 bytes,
	// endpoint 0x81; the first byte of wTotalLength is left to each case.
	auto graphire = [&](const char* totalLength) {
		return "N: a pen\n" + kDevice + "U: 09 02 " + totalLength +
		       " 00 01 01 00 80 14 09 04 00 00 01 03 01 02 00 09 21 00 01 00 01 22 06 00 07 05 81 03 08 00 "
		       "0a\n" +
		       kGraphireReports;
	};
	struct Case {
		const char* what;
		std::string file;
		bool unreadable; // GET_DESCRIPTOR of the configuration fails
		std::string head;
		bool streams; // the recording, replayed, gives the messages again
	};
	const Case kCases[] = {
	    {"a wTotalLength two bytes short of the descriptors", graphire("20"), false,
	     "N: Wacom Graphire USB\n"
	     "I: 3 056a 0010\n"
	     "U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 01 00 00 00 01 09 02 20 00 01 01 00 80 14 09 04 00 00 "
	     "01\n"
	     "U: 03 01 02 00 09 21 00 01 00 01 22 06 00\n"
	     "R: 6 05 0d 09 01 a1 01\n",
	     false}, // the endpoint was cut, as the kernel would have cut it
	    {"a configuration that cannot be read", graphire("22"), true,
	     "N: Wacom Graphire USB\n"
	     "I: 3 056a 0010\n",
	     true},
	};
	for (const Case& c : kCases) {
		SCOPED_TRACE(c.what);
		TempDir dir;
		std::string path = dir.Child("recorded.vusb");
		std::vector<BMessage> live;
		{
			TestUsbRoot usb;
			usb.Plug("0/1", c.file);
			bool unreadable = c.unreadable;
			platform::usbraw::set_node_factory(
			    [unreadable](const std::string& bePath, const std::string& hostPath,
			                 std::string* reason) -> std::unique_ptr<platform::usbraw::Node> {
				    std::unique_ptr<platform::usbraw::Node> node =
				        platform::usbraw::open_default_node(bePath, hostPath, reason);
				    if (node == nullptr || !unreadable)
					    return node;
				    return std::make_unique<ConfigurationUnreadable>(std::move(node));
			    });
			RecordingWriter writer;
			std::string error;
			ASSERT_TRUE(writer.Open(path, &error)) << error;
			TabletRecorder recorder(writer);
			Lines lines;
			TabletWatch watch(lines.Say(), &recorder);
			{
				Running running(&watch);
				EXPECT_TRUE(eventually([&] { return writer.CountReports() == 3; }));
				watch.Stopping();
				running.Stop();
				live = running.Host().Messages();
			}
			platform::usbraw::set_node_factory(nullptr);
		}
		std::string text = read_all(path);
		EXPECT_EQ(text.substr(0, text.find("E: ")), c.head);
		platform::usbraw::VirtualDeviceContents contents;
		std::string error;
		ASSERT_TRUE(platform::usbraw::parse_virtual_device(text, path, &contents, &error)) << error << "\n"
		                                                                                   << text;
		EXPECT_EQ(contents.reports.size(), 3u);
		if (c.streams) {
			ASSERT_FALSE(live.empty());
			std::vector<BMessage> replayed;
			ASSERT_TRUE(play_recording(text, live.size(), &replayed));
			EXPECT_EQ(without_times(replayed), without_times(live));
		}
	}
}
