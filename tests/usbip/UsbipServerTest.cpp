// The USB/IP device server against a scripted kernel over a socketpair: the requests a
// kernel makes to enumerate and bind a tablet, the headers and seqnums of the answers, the
// unlink rules, OUT transfers, overflow, error lines and stalls, the mode switch, and reports
// made at their times (replaced and counted, or all kept). No kernel is needed: the link is
// driven turn by turn on the test's own clock.
#include <VirtualDeviceReader.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScriptedKernel.h"
#include "UsbipProtocol.h"

namespace {

using Bytes = std::vector<uint8>;

// A Graphire built from its I: line: 8-byte reports with report id 2, 10 ms apart.
const char kGraphire[] = "I: 3 056a 0010\n"
                         "S: 2 Graphire\n"
                         "E: 0.000000 8 02 80 10 00 20 00 00 00\n"
                         "E: 0.010000 8 02 80 11 00 21 00 00 00\n"
                         "E: 0.020000 8 02 81 12 00 22 00 40 00\n"
                         "E: 0.030000 8 02 80 13 00 23 00 00 00\n";

// The report descriptor made for it: one Digitizer application holding input report 2 of
// 7 bytes after the id, and the feature reports 2 and 3 that switch its mode.
const Bytes kGraphireReportDescriptor = {
    0x05, 0x0d,                                     // Usage Page (Digitizer)
    0x09, 0x01,                                     // Usage (Digitizer)
    0xa1, 0x01,                                     // Collection (Application)
    0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,       //   Logical 0..255, Report Size 8
    0x85, 0x02, 0x09, 0x00, 0x95, 0x07, 0x81, 0x02, //   Report ID 2, 7 bytes, Input (Data,Var,Abs)
    0x85, 0x02, 0x09, 0x00, 0x95, 0x01, 0xb1, 0x02, //   Report ID 2, 1 byte, Feature
    0x85, 0x03, 0x09, 0x00, 0x95, 0x01, 0xb1, 0x02, //   Report ID 3, 1 byte, Feature
    0xc0,                                           // End Collection
};

TEST(UsbipServer, AnswersTheRequestsOfAKernelThatEnumeratesAndBindsATablet)
{
	ScriptedKernel kernel(kGraphire);
	// In the order a kernel asks (hub enumeration, then usbhid).
	kernel.Control(1, 0x80, 0x06, 0x0100, 0, 64);
	usbip::UsbipReturn device = kernel.Answer(true);
	EXPECT_EQ(device.command, usbip::kRetSubmit);
	EXPECT_EQ(device.seqnum, 1u);
	EXPECT_EQ(device.devid, 0u);
	EXPECT_EQ(device.direction, 0u);
	EXPECT_EQ(device.ep, 0u);
	EXPECT_EQ(device.status, 0);
	EXPECT_EQ(device.actualLength, 18u);
	// USB 1.1, class per interface, ep0 of 8 bytes, 056a:0010, bcdDevice 1.00, iProduct 2,
	// one configuration.
	EXPECT_EQ(device.data, (Bytes{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x6a, 0x05, 0x10, 0x00,
	                              0x00, 0x01, 0x00, 0x02, 0x00, 0x01}));

	kernel.Control(2, 0x80, 0x06, 0x0200, 0, 9);
	EXPECT_EQ(kernel.Answer(true).data, (Bytes{0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}));
	kernel.Control(3, 0x80, 0x06, 0x0200, 0, 34);
	usbip::UsbipReturn configuration = kernel.Answer(true);
	EXPECT_EQ(configuration.seqnum, 3u);
	EXPECT_EQ(configuration.data,
	          (Bytes{
	              0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, // configuration 1
	              0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, // interface 0: HID
	              0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x26, 0x00, // HID: report, 38 bytes
	              0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x05,             // 0x81 interrupt IN
	          }));

	kernel.Control(4, 0x80, 0x06, 0x0302, 0x0409, 255);
	EXPECT_EQ(kernel.Answer(true).data,
	          (Bytes{18, 3, 'G', 0, 'r', 0, 'a', 0, 'p', 0, 'h', 0, 'i', 0, 'r', 0, 'e', 0}));
	kernel.Control(5, 0x00, 0x09, 0x0001, 0, 0); // SET_CONFIGURATION 1
	usbip::UsbipReturn set = kernel.Answer(false);
	EXPECT_EQ(set.seqnum, 5u);
	EXPECT_EQ(set.status, 0);
	kernel.Control(6, 0x21, 0x0a, 0x0000, 0, 0); // SET_IDLE
	EXPECT_EQ(kernel.Answer(false).status, 0);
	kernel.Control(7, 0x81, 0x06, 0x2200, 0, 38 + 64);
	usbip::UsbipReturn report = kernel.Answer(true);
	EXPECT_EQ(report.seqnum, 7u);
	EXPECT_EQ(report.data, kGraphireReportDescriptor);
	EXPECT_EQ(kernel.Unread(), 0u);
}

// The PL display tablets get a Digitizer / Pen application, which the kernel's driver wants.
TEST(UsbipServer, ThePlModelsReportDescriptorIsAPenApplication)
{
	ScriptedKernel kernel("I: 3 056a 0031\nE: 0.000000 8 02 80 00 00 00 00 00 00\n");
	kernel.Control(1, 0x81, 0x06, 0x2200, 0, 255);
	Bytes expected = kGraphireReportDescriptor;
	expected[3] = 0x02; // Usage (Pen)
	EXPECT_EQ(kernel.Answer(true).data, expected);
}

struct ControlCase {
	const char* name;
	uint8 requestType;
	uint8 request;
	uint16 value;
	uint16 index;
	uint16 length;
	int32 status;
	Bytes data; // an IN request's answer
};

class UsbipControl : public testing::TestWithParam<ControlCase> {};

TEST_P(UsbipControl, AnswersAsADeviceDoes)
{
	const ControlCase& c = GetParam();
	ScriptedKernel kernel(std::string(kGraphire) + "R: 4 05 01 09 02\n");
	kernel.Control(1, 0x00, 0x09, 0x0001, 0, 0); // configured, as a kernel leaves it
	ASSERT_EQ(kernel.Answer(false).status, 0);
	kernel.Control(2, c.requestType, c.request, c.value, c.index, c.length);
	usbip::UsbipReturn answer = kernel.Answer((c.requestType & 0x80) != 0);
	EXPECT_EQ(answer.seqnum, 2u);
	EXPECT_EQ(answer.status, c.status);
	EXPECT_EQ(answer.data, c.data);
	EXPECT_EQ(answer.actualLength, c.data.size());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UsbipControl,
    testing::Values(
        ControlCase{"DeviceStatus", 0x80, 0x00, 0, 0, 2, 0, {0x00, 0x00}},
        ControlCase{"InterfaceStatus", 0x81, 0x00, 0, 0, 2, 0, {0x00, 0x00}},
        ControlCase{"EndpointStatus", 0x82, 0x00, 0, 0x81, 2, 0, {0x00, 0x00}},
        ControlCase{"StatusOfAMissingEndpoint", 0x82, 0x00, 0, 0x85, 2, -EPIPE, {}},
        ControlCase{"Configuration", 0x80, 0x08, 0, 0, 1, 0, {0x01}},
        ControlCase{"Interface", 0x81, 0x0a, 0, 0, 1, 0, {0x00}},
        ControlCase{"AlternateSettingOne", 0x01, 0x0b, 1, 0, 0, -EPIPE, {}},
        ControlCase{"Languages", 0x80, 0x06, 0x0300, 0, 255, 0, {0x04, 0x03, 0x09, 0x04}},
        ControlCase{"AStringThatIsNotThere", 0x80, 0x06, 0x0301, 0x0409, 255, -EPIPE, {}},
        ControlCase{"DeviceQualifierOfAFullSpeedDevice", 0x80, 0x06, 0x0600, 0, 10, -EPIPE, {}},
        ControlCase{
            "ShortDeviceDescriptor", 0x80, 0x06, 0x0100, 0, 8, 0, {0x12, 0x01, 0x10, 0x01, 0, 0, 0, 0x08}},
        ControlCase{"HidDescriptor", 0x81, 0x06, 0x2100, 0, 9, 0, {0x09, 0x21, 0x10, 0x01, 0, 1, 0x22, 4, 0}},
        ControlCase{"TheFilesReportDescriptor", 0x81, 0x06, 0x2200, 0, 64, 0, {0x05, 0x01, 0x09, 0x02}},
        ControlCase{"ToAnInterfaceThatIsNotThere", 0x81, 0x06, 0x2200, 1, 64, -EPIPE, {}},
        ControlCase{"IdleRate", 0xa1, 0x02, 0, 0, 1, 0, {0x00}},
        ControlCase{"Protocol", 0xa1, 0x03, 0, 0, 1, 0, {0x01}},
        ControlCase{"AFeatureReportNeverSet", 0xa1, 0x01, 0x0303, 0, 2, 0, {0x00, 0x00}},
        ControlCase{"AnUnknownStandardRequest", 0x80, 0x0c, 0, 0, 2, -EPIPE, {}},
        ControlCase{"AVendorRequestReadsZeros", 0xc0, 0x42, 0, 0, 3, 0, {0, 0, 0}}),
    [](const testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

// An OUT control transfer answers actual_length = wLength and no data; the report set is
// what GET_REPORT of that report reads back (the kernel's driver verifies the mode switch so).
TEST(UsbipServer, SetReportIsEchoedByGetReportAndAnswersNoData)
{
	ScriptedKernel kernel(kGraphire);
	kernel.Control(1, 0x21, 0x09, 0x0302, 0, 2, {0x02, 0x02});
	kernel.Control(2, 0xa1, 0x01, 0x0302, 0, 2);
	usbip::UsbipReturn set = kernel.Answer(false);
	EXPECT_EQ(set.seqnum, 1u);
	EXPECT_EQ(set.status, 0);
	EXPECT_EQ(set.actualLength, 2u);
	// The next answer starts right after the first one's header: no data bytes followed it.
	usbip::UsbipReturn get = kernel.Answer(true);
	EXPECT_EQ(get.seqnum, 2u);
	EXPECT_EQ(get.data, (Bytes{0x02, 0x02}));
	EXPECT_EQ(kernel.Unread(), 0u);
}

// Whether data follows a RET_SUBMIT is the pipe's direction, which the header carries; a
// setup packet whose data stage goes the other way (a driver that gave the wrong pipe) stalls
// with no data, and is not done. Each case is followed by GET_REPORT of feature report 2 on an
// IN pipe: it is read where it should start (the stream is in step) and shows whether the
// SET_REPORT before it was taken.
struct DirectionCase {
	const char* name;
	bool pipeIn; // the header's direction
	uint8 requestType;
	uint8 request;
	uint16 value;
	uint16 length;
	Bytes out; // the buffer an OUT pipe carries (transfer_buffer_length bytes)
	int32 status;
	uint32 actualLength;
	Bytes data;
	Bytes feature; // what the GET_REPORT after it reads
};

class UsbipControlDirection : public testing::TestWithParam<DirectionCase> {};

TEST_P(UsbipControlDirection, DataFollowsAnAnswerAsThePipeSays)
{
	const DirectionCase& c = GetParam();
	ScriptedKernel kernel(kGraphire);
	kernel.Control(1, c.requestType, c.request, c.value, 0, c.length, c.out, c.pipeIn);
	kernel.Control(2, 0xa1, 0x01, 0x0302, 0, 2);
	usbip::UsbipReturn answer = kernel.Answer(c.pipeIn);
	EXPECT_EQ(answer.seqnum, 1u);
	EXPECT_EQ(answer.status, c.status);
	EXPECT_EQ(answer.actualLength, c.actualLength);
	EXPECT_EQ(answer.data, c.data);
	usbip::UsbipReturn feature = kernel.Answer(true);
	EXPECT_EQ(feature.seqnum, 2u);
	EXPECT_EQ(feature.status, 0);
	EXPECT_EQ(feature.data, c.feature);
	EXPECT_EQ(kernel.Unread(), 0u);
}

const Bytes kNoFeature = {0x00, 0x00};
const Bytes kTabletMode = {0x02, 0x02};

INSTANTIATE_TEST_SUITE_P(
    Pipes, UsbipControlDirection,
    testing::Values(
        DirectionCase{"InOnAnInPipe",
                      true,
                      0x80,
                      0x06,
                      0x0100,
                      8,
                      {},
                      0,
                      8,
                      Bytes{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08},
                      kNoFeature},
        DirectionCase{"OutOnAnOutPipe", false, 0x21, 0x09, 0x0302, 2, kTabletMode, 0, 2, {}, kTabletMode},
        DirectionCase{"InOnAnOutPipe", false, 0x80, 0x06, 0x0100, 8, Bytes(8, 0), -EPIPE, 0, {}, kNoFeature},
        DirectionCase{"OutOnAnInPipe", true, 0x21, 0x09, 0x0302, 2, {}, -EPIPE, 0, {}, kNoFeature},
        DirectionCase{"NoDataStageOnAnInPipe", true, 0x21, 0x0a, 0x0000, 0, {}, 0, 0, {}, kNoFeature},
        DirectionCase{
            "NoDataStageOfAnInRequestOnAnOutPipe", false, 0x80, 0x06, 0x0100, 0, {}, 0, 0, {}, kNoFeature}),
    [](const testing::TestParamInfo<DirectionCase>& info) { return std::string(info.param.name); });

// The device starts in mouse mode: until the right SET_REPORT it sends its mouse report for
// each of its reports. Each case sends one mode request before the host polls.
struct ModeCase {
	const char* name;
	uint16 value; // wValue of the SET_REPORT
	Bytes data;
	Bytes first; // what the first interrupt transfer then reads
};

class UsbipMode : public testing::TestWithParam<ModeCase> {};

TEST_P(UsbipMode, OnlyFeatureReportTwoWithModeTwoSwitchesToTabletMode)
{
	ScriptedKernel kernel(std::string(kGraphire) + "X: mouse-mode\n", {});
	kernel.Control(1, 0x21, 0x09, GetParam().value, 0, uint16(GetParam().data.size()), GetParam().data);
	ASSERT_EQ(kernel.Answer(false).status, 0);
	kernel.Submit(2, 1, true, 8);
	usbip::UsbipReturn report = kernel.Answer(true);
	EXPECT_EQ(report.seqnum, 2u);
	EXPECT_EQ(report.data, GetParam().first);
}

const Bytes kMouse = {0x01, 0x00, 0x00, 0x00, 0x00};
const Bytes kFirstPen = {0x02, 0x80, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00};

INSTANTIATE_TEST_SUITE_P(Requests, UsbipMode,
                         testing::Values(ModeCase{"FeatureTwoModeTwo", 0x0302, {0x02, 0x02}, kFirstPen},
                                         ModeCase{"WrongModeByte", 0x0302, {0x02, 0x01}, kMouse},
                                         ModeCase{"WrongReport", 0x0303, {0x03, 0x02}, kMouse},
                                         ModeCase{"OutputReportTwo", 0x0202, {0x02, 0x02}, kMouse},
                                         ModeCase{"TooShort", 0x0302, {0x02}, kMouse}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
	                         return std::string(info.param.name);
                         });

TEST(UsbipServer, AnUnlinkedUrbIsNeverAnsweredAndAnAnsweredOneUnlinksWithZero)
{
	ScriptedKernel kernel(kGraphire);
	kernel.Submit(10, 1, true, 8); // takes the first report at once
	EXPECT_EQ(kernel.Answer(true).seqnum, 10u);
	kernel.Submit(11, 1, true, 8); // waits: the next report is due at 10 ms
	EXPECT_FALSE(kernel.TryAnswer(true).has_value());
	kernel.Unlink(12, 11);
	usbip::UsbipReturn unlinked = kernel.Answer(false);
	EXPECT_EQ(unlinked.command, usbip::kRetUnlink);
	EXPECT_EQ(unlinked.seqnum, 12u); // the unlink's own seqnum
	EXPECT_EQ(unlinked.status, -ECONNRESET);
	// The second report is made, but the unlinked URB gets nothing: it waits for the next URB.
	kernel.SetTime(10000);
	kernel.Pump();
	EXPECT_EQ(kernel.Unread(), 0u);
	kernel.Submit(13, 1, true, 8);
	usbip::UsbipReturn second = kernel.Answer(true);
	EXPECT_EQ(second.seqnum, 13u);
	EXPECT_EQ(second.data, (Bytes{0x02, 0x80, 0x11, 0x00, 0x21, 0x00, 0x00, 0x00}));
	kernel.Unlink(14, 13);
	usbip::UsbipReturn late = kernel.Answer(false);
	EXPECT_EQ(late.seqnum, 14u);
	EXPECT_EQ(late.status, 0);
}

TEST(UsbipServer, AReportLongerThanTheUrbOverflowsAndIsUsedUp)
{
	ScriptedKernel kernel("I: 3 056a 0042\n"
	                      "E: 0.000000 10 02 e0 10 00 20 00 00 00 00 00\n"
	                      "E: 0.000000 10 02 e1 10 00 20 00 00 00 00 00\n");
	kernel.Submit(1, 1, true, 8);
	usbip::UsbipReturn overflow = kernel.Answer(true);
	EXPECT_EQ(overflow.status, -EOVERFLOW);
	EXPECT_EQ(overflow.actualLength, 0u);
	kernel.Submit(2, 1, true, 10);
	EXPECT_EQ(kernel.Answer(true).data, (Bytes{0x02, 0xe1, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(UsbipServer, AnErrorLineIsABusErrorUnlessAnotherStatusIsAsked)
{
	const char* file = "I: 3 056a 0010\nE: 0.000000 error\nE: 0.000000 8 02 80 00 00 00 00 00 00\n";
	ScriptedKernel kernel(file);
	kernel.Submit(1, 1, true, 8);
	usbip::UsbipReturn error = kernel.Answer(true);
	EXPECT_EQ(error.status, -EPROTO);
	EXPECT_EQ(error.actualLength, 0u);
	kernel.Submit(2, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).status, 0); // a bus error is no stall

	ScriptedKernel other(file, {false, -EILSEQ});
	other.Submit(1, 1, true, 8);
	EXPECT_EQ(other.Answer(true).status, -EILSEQ);
}

TEST(UsbipServer, AStallHaltsTheEndpointUntilClearFeature)
{
	ScriptedKernel kernel("I: 3 056a 0010\n"
	                      "E: 0.000000 error\n"
	                      "E: 0.000000 8 02 80 01 00 00 00 00 00\n",
	                      {false, -EPIPE});
	kernel.Submit(1, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).status, -EPIPE);
	kernel.Submit(2, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).status, -EPIPE); // halted: at once
	kernel.Control(3, 0x82, 0x00, 0, 0x81, 2);     // GET_STATUS of the endpoint: halted
	EXPECT_EQ(kernel.Answer(true).data, (Bytes{0x01, 0x00}));
	kernel.Control(4, 0x02, 0x01, 0, 0x81, 0); // CLEAR_FEATURE(ENDPOINT_HALT)
	EXPECT_EQ(kernel.Answer(false).status, 0);
	kernel.Submit(5, 1, true, 8);
	usbip::UsbipReturn report = kernel.Answer(true);
	EXPECT_EQ(report.status, 0);
	EXPECT_EQ(report.data, (Bytes{0x02, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
	EXPECT_EQ(kernel.Server().Sent(), 2u);
}

// Reports are made at their times from the first poll on and wait in the endpoint; without
// keepAll one not taken before the next is made is replaced and counted as lost.
struct TimingCase {
	const char* name;
	bool keepAll;
	std::vector<uint8> taken; // byte 2 of the reports the late URBs take, in order
	uint64 lost;
};

class UsbipTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(UsbipTiming, ReportsWaitForTheHostAndAreReplacedOrKept)
{
	ScriptedKernel kernel(kGraphire, {GetParam().keepAll, -EPROTO});
	kernel.SetTime(5000000);
	kernel.Submit(1, 1, true, 8); // the first poll: the first report at once
	EXPECT_EQ(kernel.Answer(true).data[2], 0x10);
	// The host polls again only once all the later reports are due.
	kernel.SetTime(5000000 + 30000);
	kernel.Pump();
	std::vector<uint8> taken;
	for (uint32 seqnum = 2; seqnum < 6; seqnum++) {
		kernel.Submit(seqnum, 1, true, 8);
		if (std::optional<usbip::UsbipReturn> answer = kernel.TryAnswer(true))
			taken.push_back(answer->data[2]);
	}
	EXPECT_EQ(taken, GetParam().taken);
	EXPECT_EQ(kernel.Server().Lost(), GetParam().lost);
	EXPECT_EQ(kernel.Server().Sent(), 1 + GetParam().taken.size());
	EXPECT_TRUE(kernel.Server().ReportsUsedUp());
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbipTiming,
                         testing::Values(TimingCase{"Newest", false, {0x13}, 2},
                                         TimingCase{"KeepAll", true, {0x11, 0x12, 0x13}, 0}),
                         [](const testing::TestParamInfo<TimingCase>& info) {
	                         return std::string(info.param.name);
                         });

TEST(UsbipServer, AReportIsNotMadeBeforeItsTime)
{
	ScriptedKernel kernel(kGraphire);
	kernel.SetTime(1000);
	kernel.Submit(1, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).data[2], 0x10);
	kernel.Submit(2, 1, true, 8);
	EXPECT_EQ(kernel.Server().NextDeadline(), 1000 + 10000);
	kernel.SetTime(1000 + 9999);
	kernel.Pump();
	EXPECT_FALSE(kernel.TryAnswer(true).has_value());
	kernel.SetTime(1000 + 10000);
	kernel.Pump();
	EXPECT_EQ(kernel.Answer(true).data[2], 0x11);
}

TEST(UsbipServer, OutTransfersTakeEveryByteAndAnswerNoData)
{
	ScriptedKernel kernel("U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 01 00 00 00 01\n"
	                      "U: 09 02 20 00 01 01 00 80 32\n"
	                      "U: 09 04 00 00 02 03 00 00 00\n"
	                      "U: 07 05 81 03 08 00 05\n"
	                      "U: 07 05 02 03 08 00 05\n");
	kernel.Submit(1, 2, false, 5, {1, 2, 3, 4, 5});
	kernel.Submit(2, 3, true, 8); // no such endpoint
	usbip::UsbipReturn out = kernel.Answer(false);
	EXPECT_EQ(out.seqnum, 1u);
	EXPECT_EQ(out.status, 0);
	EXPECT_EQ(out.actualLength, 5u);
	usbip::UsbipReturn missing = kernel.Answer(true);
	EXPECT_EQ(missing.seqnum, 2u);
	EXPECT_EQ(missing.status, -EPIPE);
	EXPECT_EQ(kernel.Unread(), 0u);
}

// Once the reports are used up an URB waits as on an idle tablet, or with X: after-last fail
// is answered at once as an error line would be (a stall halts the endpoint).
struct AfterLastCase {
	const char* name;
	const char* line;
	int32 errorStatus;
	std::optional<int32> answer; // the status of the URB after the last report; none: it waits
	bool halted;
};

class UsbipAfterLast : public testing::TestWithParam<AfterLastCase> {};

TEST_P(UsbipAfterLast, AnUrbAfterTheLastReportWaitsOrFails)
{
	const AfterLastCase& c = GetParam();
	ScriptedKernel kernel(std::string("I: 3 056a 0010\n") + c.line +
	                          "E: 0.000000 8 02 80 01 00 00 00 00 00\n",
	                      {false, c.errorStatus});
	kernel.Submit(1, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).data[2], 0x01);
	kernel.Submit(2, 1, true, 8);
	kernel.Submit(3, 1, true, 8);
	std::optional<usbip::UsbipReturn> second = kernel.TryAnswer(true);
	ASSERT_EQ(second.has_value(), c.answer.has_value());
	if (second) {
		EXPECT_EQ(second->seqnum, 2u);
		EXPECT_EQ(second->status, *c.answer);
		std::optional<usbip::UsbipReturn> third = kernel.TryAnswer(true);
		ASSERT_TRUE(third.has_value());
		EXPECT_EQ(third->seqnum, 3u);
		EXPECT_EQ(third->status, *c.answer);
	}
	EXPECT_EQ(kernel.Model().EndpointHalted(0x81), c.halted);
	EXPECT_EQ(kernel.Server().Sent(), 1u);
	EXPECT_TRUE(kernel.Server().ReportsUsedUp());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UsbipAfterLast,
    testing::Values(AfterLastCase{"Block", "X: after-last block\n", -EPROTO, std::nullopt, false},
                    AfterLastCase{"Default", "", -EPROTO, std::nullopt, false},
                    AfterLastCase{"FailBusError", "X: after-last fail\n", -EPROTO, -EPROTO, false},
                    AfterLastCase{"FailOtherStatus", "X: after-last fail\n", -ETIME, -ETIME, false},
                    AfterLastCase{"FailStall", "X: after-last fail\n", -EPIPE, -EPIPE, true}),
    [](const testing::TestParamInfo<AfterLastCase>& info) { return std::string(info.param.name); });

// A stream's reports that end on a malformed line: the error is told once, when it is met,
// and every transfer after it fails as after X: after-last fail (whatever the file's
// after-last says). The file is a pipe whose writer has written it all and closed it, so no
// pull waits. Whether the report just before the bad line is delivered is the reader's
// matter: only the transfers after the first two are checked.
struct MalformedCase {
	const char* name;
	const char* afterLast;
	int32 errorStatus;
	bool halted;
};

class UsbipMalformedStream : public testing::TestWithParam<MalformedCase> {};

TEST_P(UsbipMalformedStream, TransfersAfterTheBadLineFailAndItsErrorIsToldWhenMet)
{
	const MalformedCase& c = GetParam();
	int fds[2];
	ASSERT_EQ(::pipe(fds), 0);
	std::string text = std::string("I: 3 056a 0010\n") + c.afterLast +
	                   "E: 0.000000 8 02 80 01 00 00 00 00 00\n"
	                   "E: 0.000000 8 02 80 02 00 00 00 00 00\n"
	                   "E: 0.000000 8 02 80 zz 00 00 00 00 00\n";
	ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size()));
	::close(fds[1]);
	platform::usbdevice::VirtualDeviceReader reader(fds[0], "pipe");
	std::string error;
	ASSERT_TRUE(reader.ReadDescription(&error)) << error;
	std::vector<std::string> told;
	usbip::UsbipServerOptions options;
	options.errorStatus = c.errorStatus;
	options.pullWhenAsked = true; // as vusb-attach serves a stream
	options.reportProblem = [&](const std::string& line) { told.push_back(line); };
	ScriptedKernel kernel(reader.Description(), reader.Reports(), options);

	kernel.Submit(1, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).data[2], 0x01);
	kernel.Submit(2, 1, true, 8);
	EXPECT_EQ(kernel.Answer(true).seqnum, 2u); // the second report or the failure
	for (uint32 seqnum = 3; seqnum <= 4; seqnum++) {
		kernel.Submit(seqnum, 1, true, 8);
		std::optional<usbip::UsbipReturn> failed = kernel.TryAnswer(true);
		ASSERT_TRUE(failed.has_value()) << "transfer " << seqnum << " waits";
		EXPECT_EQ(failed->seqnum, seqnum);
		EXPECT_EQ(failed->status, c.errorStatus);
		EXPECT_EQ(failed->actualLength, 0u);
	}
	// Told once, while the link is still up.
	const int line = c.afterLast[0] == 0 ? 4 : 5;
	EXPECT_EQ(told, std::vector<std::string>{"pipe:" + std::to_string(line) + ": E: 'zz' is not a hex byte"});
	EXPECT_EQ(kernel.Model().EndpointHalted(0x81), c.halted);
	EXPECT_TRUE(kernel.Server().ReportsUsedUp());
	::close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, UsbipMalformedStream,
    testing::Values(MalformedCase{"BusError", "", -EPROTO, false}, MalformedCase{"Stall", "", -EPIPE, true},
                    MalformedCase{"EvenWithAfterLastBlock", "X: after-last block\n", -EPROTO, false}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(UsbipServer, AStreamThatCannotBeReadOnEndsTheLink)
{
	ScriptedKernel kernel(kGraphire);
	std::vector<uint8> bytes(48, 0);
	bytes[3] = 7; // command 7
	EXPECT_EQ(kernel.Write(bytes), usbip::UsbipLink::State::kFailed);
	EXPECT_EQ(kernel.Server().Error(), "unknown command 7");
}

} // namespace
