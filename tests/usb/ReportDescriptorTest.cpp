// The HID report descriptor a virtual device answers: the file's R: line when it is well
// formed (a real recording's, byte for byte), else one made to fit its reports.
#include <HidReportDescriptor.h>
#include <VirtualDeviceFile.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UsbTestHelpers.h"

using namespace platform::usbdevice;
using usbtest::Bytes;

namespace {

VirtualDeviceContents parse(const std::string& text)
{
	VirtualDeviceContents contents;
	std::string error;
	EXPECT_TRUE(parse_virtual_device(text, "dev.vusb", &contents, &error)) << error;
	return contents;
}

const char kReport[] = "E: 0.000000 8 02 80 00 00 00 00 00 00\n";
const Bytes kMadeForReportTwo = make_report_descriptor({0x10, {{2, 8}}, false});

struct RecordingLine {
	const char* name;
	const char* lines;
	Bytes expected;
};

class ReportDescriptorLine : public testing::TestWithParam<RecordingLine> {};

TEST_P(ReportDescriptorLine, IsTheFilesWhenWellFormedElseOneMadeForTheReports)
{
	VirtualDeviceContents contents = parse(std::string("I: 3 056a 0010\n") + GetParam().lines + kReport);
	EXPECT_EQ(contents.reportDescriptor, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReportDescriptorLine,
    testing::Values(RecordingLine{"OneLine", "R: 4 05 01 09 02\n", {0x05, 0x01, 0x09, 0x02}},
                    RecordingLine{"Continued", "R: 4 05 01\n09 02\n", {0x05, 0x01, 0x09, 0x02}},
                    RecordingLine{"TheFirstWellFormedOne", "R: 2 05 01\nR: 2 09 02\n", {0x05, 0x01}},
                    RecordingLine{"ShorterThanAnnounced", "R: 5 05 01 09 02\n", kMadeForReportTwo},
                    RecordingLine{"LongerThanAnnounced", "R: 3 05 01 09 02\n", kMadeForReportTwo},
                    RecordingLine{"NoLength", "R: 05 01 09 02 a1\n", kMadeForReportTwo},
                    RecordingLine{"NotHex", "R: 2 05 zz\n", kMadeForReportTwo},
                    RecordingLine{"None", "", kMadeForReportTwo}),
    [](const testing::TestParamInfo<RecordingLine>& info) { return std::string(info.param.name); });

TEST(ReportDescriptor, ARealRecordingsIsServedByteForByte)
{
	std::string path = std::string(WACOM_FIXTURES_DIR) + "/penpartner-ft0203.hid";
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	VirtualDeviceContents contents = parse(text.str());
	// The recording's own R: line, read here independently of the parser.
	std::istringstream lines(text.str());
	Bytes expected;
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("R: ", 0) != 0)
			continue;
		std::istringstream fields(line.substr(3));
		size_t length = 0;
		fields >> length;
		for (std::string byte; fields >> byte;)
			expected.push_back(uint8(std::stoul(byte, nullptr, 16)));
		ASSERT_EQ(expected.size(), length);
		break;
	}
	ASSERT_EQ(expected.size(), 110u);
	EXPECT_EQ(contents.reportDescriptor, expected);
	// The HID class descriptor of the descriptors built from its I: line declares that length.
	const UsbInterfaceNode& interface = contents.configurations[0].interfaces[0];
	ASSERT_EQ(interface.others.size(), 1u);
	EXPECT_EQ(interface.others[0][7], 110);
}

// Shapes of reports and what is made for them.
TEST(ReportDescriptor, OneInputReportPerFirstByteEachAsLongAsItsLongestReport)
{
	// The PenPartner's recording begins its reports with 0x02 and 0x63, eight bytes each.
	Bytes made = make_report_descriptor({0x61, {{0x02, 8}, {0x63, 6}}, false});
	Bytes expected = {
	    0x05, 0x0d, 0x09, 0x01, 0xa1, 0x01,             // Digitizer application
	    0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08,       // bytes of 0 to 255
	    0x85, 0x02, 0x09, 0x00, 0x95, 0x07, 0x81, 0x02, // report 2: 7 bytes after the id
	    0x85, 0x63, 0x09, 0x00, 0x95, 0x05, 0x81, 0x02, // report 0x63: 5 bytes after the id
	    0x85, 0x02, 0x09, 0x00, 0x95, 0x01, 0xb1, 0x02, // feature report 2
	    0x85, 0x03, 0x09, 0x00, 0x95, 0x01, 0xb1, 0x02, // feature report 3
	    0xc0,
	};
	EXPECT_EQ(made, expected);
}

TEST(ReportDescriptor, MadeForAFilesReportIdsAndLengthsAsEveryEndLineWritesThem)
{
	// Product id 0's report 1 of 7 bytes, on one line and as a line continued, beside a longer
	// report 0x63: the descriptor declares both ids with their longest lengths (not the report 2
	// of a tablet that has sent nothing).
	VirtualDeviceContents contents = parse("I: 3 056a 0000\n"
	                                       "E: 0.000000 7 01 95 01 70 04 80 81\n"
	                                       "E: 0.008000 7 01 95\n01 6f 04 80 81\n"
	                                       "E: 0.016000 9 63 00 00 00 00 00 00 00 00\n"
	                                       "E: 0.024000 error\n");
	EXPECT_EQ(contents.reportDescriptor, make_report_descriptor({0x00, {{0x01, 7}, {0x63, 9}}, false}));
}

TEST(ReportDescriptor, ReportsThatBeginWithZeroHaveNoReportIds)
{
	Bytes made = make_report_descriptor({0x10, {{0x00, 7}, {0x02, 9}}, true});
	Bytes expected = {
	    0x05, 0x0d, 0x09, 0x01, 0xa1, 0x01,       // Digitizer application
	    0x15, 0x00, 0x26, 0xff, 0x00, 0x75, 0x08, // bytes of 0 to 255
	    0x09, 0x00, 0x95, 0x09, 0x81, 0x02,       // 9 bytes (the longest report), no id
	    0xc0,
	};
	EXPECT_EQ(made, expected); // and no mouse: a mouse report needs its id
}

TEST(ReportDescriptor, MouseModeAddsABootMouseAsReportOneUnlessTheReportsUseIt)
{
	Bytes mouse = make_report_descriptor({0x10, {{0x02, 8}}, true});
	Bytes tablet = make_report_descriptor({0x10, {{0x02, 8}}, false});
	ASSERT_GT(mouse.size(), tablet.size());
	// A Generic Desktop / Mouse application with report 1 comes first, the tablet's after it.
	EXPECT_EQ(Bytes(mouse.begin(), mouse.begin() + 8),
	          (Bytes{0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x01}));
	EXPECT_EQ(Bytes(mouse.end() - long(tablet.size()), mouse.end()), tablet);
	EXPECT_EQ(make_report_descriptor({0x10, {{0x01, 8}}, true}),
	          make_report_descriptor({0x10, {{0x01, 8}}, false}));
	EXPECT_EQ(default_mouse_report(), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(ReportDescriptor, TheMouseModeLine)
{
	VirtualDeviceContents plain = parse(std::string("I: 3 056a 0010\nX: mouse-mode\n") + kReport);
	EXPECT_TRUE(plain.mouseMode);
	EXPECT_EQ(plain.mouseReport, default_mouse_report());
	VirtualDeviceContents given = parse(std::string("I: 3 056a 0010\nX: mouse-mode 01 02 03\n") + kReport);
	EXPECT_EQ(given.mouseReport, (Bytes{1, 2, 3}));
	VirtualDeviceContents none = parse(std::string("I: 3 056a 0010\n") + kReport);
	EXPECT_FALSE(none.mouseMode);

	VirtualDeviceContents refused;
	std::string error;
	EXPECT_FALSE(parse_virtual_device("I: 3 056a 0010\nX: mouse-mode 1\n", "f", &refused, &error));
	EXPECT_EQ(error, "f:2: X: mouse-mode takes the mouse report's hex bytes or nothing");
}

} // namespace
