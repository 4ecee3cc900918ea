// The recorder's file: what it writes parses back (with the virtual device parser) into the
// device and the reports it was given, and it holds whole lines after every call.
#include "RecordingWriter.h"

#include <VirtualDeviceFile.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"

using platform::usbraw::parse_virtual_device;
using platform::usbraw::VirtualDeviceContents;

namespace {

// Opens the file afresh, so it sees only what the writer has already handed to the system, not
// what still sits in a buffer of its own. A file that cannot be opened reads as an empty string.
std::string read_all(const std::string& path)
{
	std::ifstream file(path);
	std::stringstream contents;
	contents << file.rdbuf();
	return contents.str();
}

// Builds a USB string descriptor: total length, type 3, then UTF-16 units with the low byte first.
// "WACOM" gives 2 + 2 * 5 = 12 bytes. The length must fit in one byte, so the text can have at
// most 126 units.
std::vector<uint8> string_descriptor(const std::u16string& text)
{
	std::vector<uint8> descriptor = {uint8(2 + 2 * text.size()), 0x03};
	for (char16_t unit : text) {
		descriptor.push_back(uint8(unit & 0xff));
		descriptor.push_back(uint8(unit >> 8));
	}
	return descriptor;
}

// An Intuos2 9x12 as a real one describes itself (tests/fixtures/intuos2-xd0912.vusb), with
// strings and a report descriptor of our own making.
RecordingWriter::Device intuos2()
{
	RecordingWriter::Device device;
	device.name = "Wacom Intuos2 9x12\" USB";
	device.vendor = 0x056a;
	device.product = 0x0043;
	// The lengths inside must agree with the bytes when this is edited: 9 + 9 + 9 + 7 = 34 is the
	// 0x22 of the configuration, and the vendor and product, low byte first, repeat the two fields
	// above.
	device.descriptors = {
	    0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x6a, 0x05, 0x43, 0x00, 0x15, 0x01, 0x01, 0x02, 0x00,
	    0x01,                                                 // device: 1.10, 056a:0043, strings 1 and 2
	    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x46, // configuration 1, 34 bytes, one interface
	    0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00, // interface 0: HID, one endpoint
	    0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x05, 0x00, // HID: one report descriptor of 5 bytes
	    0x07, 0x05, 0x81, 0x03, 0x0a, 0x00, 0x05,             // endpoint 0x81 IN, interrupt, 10 bytes
	};
	device.strings[1] = string_descriptor(u"WACOM");
	// A backslash, a blank at either end, a non-ASCII letter and a control character must all
	// come back as they were.
	device.strings[2] = string_descriptor(u" Intuos\\2 \u00fc\u0007 ");
	// Five bytes, the length the HID descriptor above announces.
	device.reportDescriptors = {{0x05, 0x0d, 0x09, 0x01, 0xc0}};
	return device;
}

} // namespace

TEST(RecordingWriter, ParsesBackIntoTheDeviceAndItsReports)
{
	TempDir dir;
	RecordingWriter writer;
	std::string path = dir.Child("intuos2.vusb");
	std::string error;
	ASSERT_TRUE(writer.Open(path, &error)) << error;
	// A report that comes before the head is kept and follows it.
	const uint8 first[10] = {0x02, 0xe0, 0x1d, 0xc4, 0x16, 0x80, 0x00, 0x00, 0x00, 0x00};
	// 5123456789 microseconds do not fit in 32 bits, so a time narrowed on the way to the file or
	// back would show up below.
	ASSERT_TRUE(writer.WriteReport(5123456789, first, sizeof(first)));
	RecordingWriter::Device device = intuos2();
	ASSERT_TRUE(writer.Begin(device));
	const uint8 second[10] = {0x02, 0xe1, 0x1d, 0xc5, 0x16, 0x81, 0x3f, 0x80, 0x00, 0x00};
	ASSERT_TRUE(writer.WriteReport(5123466789, second, sizeof(second)));
	ASSERT_TRUE(writer.WriteError(5123476789));
	const uint8 shorter[2] = {0x02, 0x00};
	ASSERT_TRUE(writer.WriteReport(5123486789, shorter, sizeof(shorter)));
	// The failed transfer counts as a report too: three with data and one error.
	EXPECT_EQ(writer.CountReports(), 4u);
	writer.Close();

	VirtualDeviceContents contents;
	ASSERT_TRUE(parse_virtual_device(read_all(path), path, &contents, &error)) << error << "\n"
	                                                                           << read_all(path);
	EXPECT_EQ(contents.name, device.name);
	EXPECT_EQ(contents.vendor, 0x056a);
	EXPECT_EQ(contents.product, 0x0043);
	// Compared byte for byte; the checks after it look at how the parser split the same bytes up.
	EXPECT_EQ(contents.rawDescriptors, device.descriptors);
	ASSERT_EQ(contents.configurations.size(), 1u);
	ASSERT_EQ(contents.configurations[0].interfaces.size(), 1u);
	EXPECT_EQ(contents.configurations[0].interfaces[0].endpoints.size(), 1u);
	EXPECT_EQ(contents.configurations[0].interfaces[0].others.size(), 1u) << "the HID descriptor";
	EXPECT_EQ(contents.strings, device.strings);

	struct Expected {
		bigtime_t time;
		bool error;
		std::vector<uint8> data;
	};
	const Expected kReports[] = {
	    {5123456789, false, std::vector<uint8>(first, first + sizeof(first))},
	    {5123466789, false, std::vector<uint8>(second, second + sizeof(second))},
	    {5123476789, true, {}},
	    {5123486789, false, {0x02, 0x00}},
	};
	// Has to stop the test on a mismatch, since the loop indexes both lists by the same count.
	ASSERT_EQ(contents.reports.size(), std::size(kReports));
	for (size_t i = 0; i < std::size(kReports); i++) {
		EXPECT_EQ(contents.reports[i].time, kReports[i].time) << "report " << i;
		EXPECT_EQ(contents.reports[i].error, kReports[i].error) << "report " << i;
		EXPECT_EQ(contents.reports[i].data, kReports[i].data) << "report " << i;
	}
}

TEST(RecordingWriter, TheFileHoldsWholeLinesAfterEveryCall)
{
	// What a run that is killed between two calls leaves behind: nothing unfinished.
	TempDir dir;
	// Stays open through the whole loop. Each read happens between two calls, so a line held back
	// until Close would be missing from the parsed reports.
	RecordingWriter writer;
	std::string path = dir.Child("live.vusb");
	std::string error;
	ASSERT_TRUE(writer.Open(path, &error)) << error;
	ASSERT_TRUE(writer.Begin(intuos2()));
	for (int i = 0; i < 20; i++) {
		uint8 report[10] = {0x02, uint8(0xe0 + i), 0x1d, 0xc4, 0x16, 0x80, uint8(i), 0, 0, 0};
		ASSERT_TRUE(writer.WriteReport(1000000 + i * 2500, report, sizeof(report)));
		std::string text = read_all(path);
		ASSERT_EQ(text.back(), '\n') << "after report " << i;
		VirtualDeviceContents contents;
		ASSERT_TRUE(parse_virtual_device(text, path, &contents, &error))
		    << "after report " << i << ": " << error;
		ASSERT_EQ(contents.reports.size(), size_t(i + 1));
		// Checks that the newest report is the last in the file; for i = 19 its time is 1047500.
		EXPECT_EQ(contents.reports.back().time, 1000000 + i * 2500);
	}
}

TEST(RecordingWriter, Lines)
{
	const uint8 report[3] = {0x0a, 0xff, 0x00};
	// Seconds are padded to six digits and microseconds to six, then come the byte count and the
	// bytes in hex.
	EXPECT_EQ(RecordingWriter::ReportLine(1500000, report, 3), "E: 000001.500000 3 0a ff 00\n");
	// An empty report still has its count of 0, with no blank after it.
	EXPECT_EQ(RecordingWriter::ReportLine(98765432109, report, 0), "E: 098765.432109 0\n");
	EXPECT_EQ(RecordingWriter::ErrorLine(7), "E: 000000.000007 error\n");

	RecordingWriter::Device device = intuos2();
	// A line break inside the name would end the N: line early, so it is written as a blank.
	device.name = "two\nlines";
	// One U: line takes 32 bytes, so 40 become 32 and 8. The split goes by count alone and here
	// falls inside the interface descriptor, after its fifth byte.
	device.descriptors.resize(40);
	device.strings.clear();
	// One byte more than a line holds. Unlike U:, the R: entry gives its length once and goes on
	// in a line without a tag.
	device.reportDescriptors = {std::vector<uint8>(33, 0xa1)};
	std::string head = RecordingWriter::HeadText(device);
	EXPECT_EQ(head,
	          "N: two lines\n"
	          "I: 3 056a 0043\n"
	          "U: 12 01 10 01 00 00 00 08 6a 05 43 00 15 01 01 02 00 01 09 02 22 00 01 01 00 80 46 09 04 00 "
	          "00 01\n"
	          "U: 03 01 02 00 09 21 00 01\n"
	          "R: 33 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 a1 "
	          "a1 a1 a1\n"
	          "a1\n");
}

TEST(RecordingWriter, AFileThatCannotBeMadeIsNamed)
{
	TempDir dir;
	RecordingWriter writer;
	std::string error;
	// The parent directories do not exist, and Open does not create them.
	EXPECT_FALSE(writer.Open(dir.Child("no/such/dir.vusb"), &error));
	EXPECT_EQ(error,
	          "cannot write the recording " + dir.Child("no/such/dir.vusb") + ": No such file or directory");
}

TEST(RecordingWriter, AFullDiskStopsTheWritesAndIsKept)
{
	RecordingWriter writer;
	std::string error;
	// On Linux /dev/full opens normally but fails each write with ENOSPC, so the error can first
	// appear when Begin writes the head. Begin returning false shows that the data is pushed out
	// within the call, not left in a buffer.
	ASSERT_TRUE(writer.Open("/dev/full", &error)) << error;
	EXPECT_FALSE(writer.Begin(intuos2()));
	EXPECT_EQ(writer.FailureErrno(), ENOSPC);
	const uint8 report[1] = {0x02};
	// Once a write has failed, later reports are turned down as well, so the caller can learn of
	// the failure from any of them.
	EXPECT_FALSE(writer.WriteReport(1, report, 1));
}
