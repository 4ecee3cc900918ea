// The virtual device file parser, on text (no files, no threads), and on the real recording.
#include <ModifierTimeline.h>
#include <VirtualDeviceFile.h>
#include <VirtualDeviceParser.h>
#include <VirtualDeviceReader.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "TestFiles.h"
#include "UsbTestHelpers.h"

using namespace platform::usbraw;
using namespace usbtest;

namespace {

// The expectation reports a refusal with the parser's own error but does not end the calling test,
// so callers get whatever was filled in. That is why they assert a vector's size before they index
// into it. The name "dev.vusb" is just the label that error messages start with; no such file is
// opened.
VirtualDeviceContents parse_ok(const std::string& text)
{
	VirtualDeviceContents contents;
	std::string error;
	EXPECT_TRUE(parse_virtual_device(text, "dev.vusb", &contents, &error)) << error;
	return contents;
}

// One refused text and the complete message it must give, label and line number included, so a
// change of wording in the parser shows up here.
struct BadFile {
	const char* text;
	const char* error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// Going through std::string prints the text quoted and with its newlines escaped, which keeps a
// failing case on one line.
void PrintTo(const BadFile& file, std::ostream* out)
{
	*out << testing::PrintToString(std::string(file.text));
}

// The fixture holds no state; it exists to carry the BadFile parameter to the test body.
class MalformedFile : public testing::TestWithParam<BadFile> {};

TEST_P(MalformedFile, IsRefusedWithFileLineAndReason)
{
	VirtualDeviceContents contents;
	std::string error;
	EXPECT_FALSE(parse_virtual_device(GetParam().text, "dev.vusb", &contents, &error));
	// Comparing the whole string pins the line number too: a fault on the second line must give
	// "dev.vusb:2:", whatever valid lines surround it.
	EXPECT_EQ(error, GetParam().error);
}

// Most rows begin with a valid I: line so that the fault after it is the one reported. An
// incomplete report is blamed on its E: line, not on the line where the shortage shows. In the U:
// rows the byte offset counts from the start of the descriptor data: 18 is just past the device
// descriptor, and 27 is 18 plus a 9-byte configuration descriptor. A row's position becomes part
// of its test name, so inserting one renumbers those after it.
const BadFile kBadFiles[] = {
    {"", "dev.vusb:1: no U: or I: line gives the device's descriptors"},
    {"N: a name\n# only a comment\n\n", "dev.vusb:3: no U: or I: line gives the device's descriptors"},
    {"I: 3 056a 10\n", "dev.vusb:1: I: product '10' is not four hex digits"},
    {"I: 3 56a 0010\n", "dev.vusb:1: I: vendor '56a' is not four hex digits"},
    {"I: 3 0x6a 0010\n", "dev.vusb:1: I: vendor '0x6a' is not four hex digits"},
    {"I: 3 056a 0X10\n", "dev.vusb:1: I: product '0X10' is not four hex digits"},
    {"I: 3 056a 0010\nE: 1000000000000.000000 0\n",
     "dev.vusb:2: E: time '1000000000000.000000' is too large (at most 999999999999.999999 seconds)"},
    {"I: 3 056a\n", "dev.vusb:1: I: needs <bus> <vendor> <product>"},
    {"I: 3 056a 0010\nI: 3 056a 0011\n", "dev.vusb:2: a second I: line"},
    {"I: 3 056a 0010\nQ: what\n", "dev.vusb:2: unknown line type 'Q:'"},
    {"I: 3 056a 0010\nhello there\n",
     "dev.vusb:2: not a statement (a letter and a colon) nor a line of hex bytes"},
    {"I: 3 056a 0010\n02 00\n", "dev.vusb:2: hex bytes without an E: or R: line before them"},
    {"I: 3 056a 0010\nE: 0.000000 error\n02 00\n",
     "dev.vusb:3: hex bytes without an E: or R: line before them"},
    {"I: 3 056a 0010\nE: 0.5 2 02 00\n", "dev.vusb:2: E: time '0.5' is not SECONDS.MICROSECONDS"},
    {"I: 3 056a 0010\nE: 0.0000001 2 02 00\n", "dev.vusb:2: E: time '0.0000001' is not SECONDS.MICROSECONDS"},
    {"I: 3 056a 0010\nE: 1.000000 2 02\n# the second byte never comes\nN: x\n",
     "dev.vusb:2: E: line announces 2 bytes but 1 follow"},
    {"I: 3 056a 0010\nE: 1.000000 2 02 00 01\n", "dev.vusb:2: more bytes than the E: line announces (2)"},
    {"I: 3 056a 0010\nE: 1.000000 2 02\n00 01\n", "dev.vusb:3: more bytes than the E: line announces (2)"},
    {"I: 3 056a 0010\nE: 1.000000 2 02 0g\n", "dev.vusb:2: E: '0g' is not a hex byte"},
    {"I: 3 056a 0010\nE: 1.000000 x 02\n", "dev.vusb:2: E: length 'x' is not a number of bytes (0 to 65535)"},
    {"I: 3 056a 0010\nE: 1.000000 65536\n",
     "dev.vusb:2: E: length '65536' is not a number of bytes (0 to 65535)"},
    {"I: 3 056a 0010\nE: 1.000000 error 00\n", "dev.vusb:2: E: bytes after 'error'"},
    {"I: 3 056a 0010\nE: 1234567890123.000000 1 00\n",
     "dev.vusb:2: E: time '1234567890123.000000' is too large (at most 999999999999.999999 seconds)"},
    {"I: 3 056a 0010\nE: 1.000000x 1 00\n", "dev.vusb:2: E: time '1.000000x' is not SECONDS.MICROSECONDS"},
    {"I: 3 056a 0010\nE: 1.00000a 1 00\n", "dev.vusb:2: E: time '1.00000a' is not SECONDS.MICROSECONDS"},
    {"I: 3 056a 0010\nE: .000000 1 00\n", "dev.vusb:2: E: time '.000000' is not SECONDS.MICROSECONDS"},
    {"I: 3 056a 0010\nE: 1.000000 00000000000000000001 00\n",
     "dev.vusb:2: E: length '00000000000000000001' is not a number of bytes (0 to 65535)"},
    {"I: 3 056a 0010\nE: 1.000000 2 0200\n", "dev.vusb:2: E: '0200' is not a hex byte"},
    {"I: 3 056a 0010\nE: 1.000000 2 02 0\n", "dev.vusb:2: E: '0' is not a hex byte"},
    {"I: 3 056a 0010\nM: 1.000000\n", "dev.vusb:2: M: needs <time> <hex mask>"},
    {"I: 3 056a 0010\nM: 1.000000 zz\n", "dev.vusb:2: M: mask 'zz' is not a hex number"},
    {"I: 3 056a 0010\nS: 0 nothing\n", "dev.vusb:2: S: index '0' is not 1 to 255"},
    {"I: 3 056a 0010\nS: 256 big\n", "dev.vusb:2: S: index '256' is not 1 to 255"},
    {"I: 3 056a 0010\nS: 1 a\nS: 1 b\n", "dev.vusb:3: S: string 1 given twice"},
    {"I: 3 056a 0010\nS: 1 back\\slash\n", "dev.vusb:2: S: a backslash that is not \\uXXXX"},
    {"I: 3 056a 0010\nS: 1 \\u12\n", "dev.vusb:2: S: a backslash that is not \\uXXXX"},
    {"I: 3 056a 0010\nS: 1 \xc3(\n", "dev.vusb:2: S: text is not UTF-8"},
    {"I: 3 056a 0010\nS: 1 \xe2\x82\n", "dev.vusb:2: S: text is not UTF-8"},
    {"I: 3 056a 0010\nX: fail config\n", "dev.vusb:2: X: fail config needs <c> (0 to 255)"},
    {"I: 3 056a 0010\nX: fail interface 0 256\n", "dev.vusb:2: X: fail interface needs <c> <i> (0 to 255)"},
    {"I: 3 056a 0010\nX: fail endpoint 0 0\n", "dev.vusb:2: X: fail endpoint needs <c> <i> <e> (0 to 255)"},
    {"I: 3 056a 0010\nX: fail control 21\n",
     "dev.vusb:2: X: fail control needs <request_type> <request> (hex)"},
    {"I: 3 056a 0010\nX: fail everything\n", "dev.vusb:2: X: unknown fault 'fail everything'"},
    {"I: 3 056a 0010\nX: explode\n", "dev.vusb:2: X: unknown fault 'explode'"},
    {"I: 3 056a 0010\nX: after-last wait\n", "dev.vusb:2: X: after-last needs 'block' or 'fail'"},
    {"I: 3 056a 0010\nX: version\n", "dev.vusb:2: X: version needs one hex number"},
    {"N: x\nU: 12 01 00\n", "dev.vusb:2: U: needs the 18-byte device descriptor first, has 3 bytes"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 09 02 22\n",
     "dev.vusb:1: U: descriptor at byte 18 runs past the end (bLength 9)"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 00 02\n",
     "dev.vusb:1: U: descriptor at byte 18 has bLength 0"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 09\n",
     "dev.vusb:1: U: descriptor at byte 18 is cut short"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 07 05 81 03 08 00 0a\n",
     "dev.vusb:1: U: descriptor at byte 18: an endpoint before any interface"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 09 21 00 01 00 01 22 29 00\n",
     "dev.vusb:1: U: descriptor at byte 18: a descriptor before any configuration"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 09 04 00 00 01 03 01 02 00\n",
     "dev.vusb:1: U: descriptor at byte 18: an interface before any configuration"},
    {"U: 12 01 10 01 00 00 00 08 6a 05 10 00 23 01 00 00 00 01 09 02 10 00 01 01 00 80 32 07 05 81 03 08 00 "
     "0a\n",
     "dev.vusb:1: U: descriptor at byte 27: an endpoint before any interface"},
    {"I: 3 056a 0010\nU: 12 zz\n", "dev.vusb:2: U: 'zz' is not a hex byte"},
};

// The case's number and its reason in words: "12_line2_E_line_announces_2_bytes_but_1_follow".
std::string bad_file_name(const testing::TestParamInfo<BadFile>& info)
{
	// GoogleTest accepts only letters, digits and underscores in a parameter name and requires
	// names to be unique. The index in front keeps them unique even where two rows share a message
	// or the cut below removes the difference.
	std::string reason = info.param.error;
	// Drops the label up to the first colon, so "dev.vusb:2: E: bytes" becomes "2: E: bytes" and
	// the line number lands directly after "_line".
	reason = reason.substr(reason.find(':') + 1);
	std::string name = std::to_string(info.index) + "_line";
	for (char c : reason) {
		// The cast matters because isalnum is undefined for negative values, which a plain char
		// may hold. A run of other characters gives one underscore: "2: E: bytes" turns into
		// "2_E_bytes".
		if (std::isalnum((unsigned char)c))
			name += c;
		else if (name.back() != '_')
			name += '_';
		// Checked after each character, so a name stops at 64 characters.
		if (name.size() >= 64)
			break;
	}
	// Takes off the underscore left by closing punctuation or by the cut. The loop cannot empty
	// the name, since it starts with the index and "_line".
	while (name.back() == '_')
		name.pop_back();
	return name;
}

// Each row becomes a test of its own, so one wrong message does not hide the others and a single
// row can be run by name.
INSTANTIATE_TEST_SUITE_P(Parser, MalformedFile, testing::ValuesIn(kBadFiles), bad_file_name);

// One text with each accepted statement, in the variants that are easy to break: identity digits
// in either case, masks with and without 0x, a report spread over two lines, and a report with no
// bytes.
TEST(VirtualDeviceFile, ReadsEveryKindOfLine)
{
	// The R: line announces 4 bytes and two more follow on the next line, which must be accepted
	// here, while the same excess after an E: line is refused in kBadFiles. The numbers in the E:
	// line check below count these lines from 1, comments included, so adding a line above the
	// reports shifts them.
	VirtualDeviceContents contents = parse_ok("# a comment\n"
	                                          "   # an indented comment\n"
	                                          "N: Test tablet\n"
	                                          "I: 3 056A 00b1\n"
	                                          "R: 4 05 01 09 02\n"
	                                          "a1 01\n"
	                                          "P: usb-0000:00:1d.0-1/input0\n"
	                                          "D: 0\n"
	                                          "S: 1 Wacom\n"
	                                          "S: 2 caf\\u00e9 \xe2\x82\xac \xf0\x9f\x96\x8a\n"
	                                          "E: 000001.500000 3 01 02\n"
	                                          "03\n"
	                                          "E: 1.750000 error\n"
	                                          "E: 2.000000 0\n"
	                                          "M: 1.600000 0x3\n"
	                                          "M: 1.900000 41\n"
	                                          "X: version 0014\n"
	                                          "X: fail config 1\n"
	                                          "X: fail interface 0 2\n"
	                                          "X: fail endpoint 0 1 3\n"
	                                          "X: fail set-configuration 4\n"
	                                          "X: fail control 21 0B\n"
	                                          "X: fail device-descriptor\n"
	                                          "X: after-last fail\n");
	EXPECT_EQ(contents.name, "Test tablet");
	EXPECT_TRUE(contents.hasIds);
	EXPECT_EQ(contents.bus, 3);
	EXPECT_EQ(contents.vendor, 0x056a);
	EXPECT_EQ(contents.product, 0x00b1);
	// Stops the test here if a report is missing, since the lines below index up to reports[2].
	// The error line and the zero-length line each count as a report.
	ASSERT_EQ(contents.reports.size(), 3u);
	// Times are held in microseconds: "000001.500000" is 1 * 1000000 + 500000.
	EXPECT_EQ(contents.reports[0].time, 1500000);
	EXPECT_EQ(contents.reports[0].data, (Bytes{1, 2, 3}));
	EXPECT_EQ(contents.reports[0].line, 11);
	EXPECT_TRUE(contents.reports[1].error);
	EXPECT_EQ(contents.reports[1].time, 1750000);
	// A length of 0 is a valid report with no data, distinct from the error report before it.
	EXPECT_TRUE(contents.reports[2].data.empty());
	ASSERT_EQ(contents.modifiers.size(), 2u);
	EXPECT_EQ(contents.modifiers[0].time, 1600000);
	EXPECT_EQ(contents.modifiers[0].mask, 3u);
	// The mask is read as hex even without a prefix, so "41" is 0x41 and not forty-one.
	EXPECT_EQ(contents.modifiers[1].mask, 0x41u);
	// "café € 🖊": é as one unit, the euro sign as one, the pen as a surrogate pair.
	EXPECT_EQ(contents.strings.at(2), (Bytes{20,  3, 'c',  0,    'a', 0, 'f',  0,    0xe9, 0,
	                                         ' ', 0, 0xac, 0x20, ' ', 0, 0x3d, 0xd8, 0x8a, 0xdd}));
	// A string is stored as a ready USB string descriptor: total length, type 3, then UTF-16 in
	// little-endian order. Five letters take 10 bytes, and the two header bytes make 12.
	EXPECT_EQ(contents.strings.at(1), (Bytes{12, 3, 'W', 0, 'a', 0, 'c', 0, 'o', 0, 'm', 0}));
	EXPECT_EQ(contents.version, 0x14u);
	EXPECT_EQ(contents.failConfig, (std::set<uint32>{1}));
	// The faults are keyed by their numbers in the order written: configuration then interface
	// here, with the endpoint added in the next check. The control fault is keyed by request type
	// and request, both in hex.
	EXPECT_EQ(contents.failInterface.count({0, 2}), 1u);
	EXPECT_EQ(contents.failEndpoint.count({0, 1, 3}), 1u);
	EXPECT_EQ(contents.failSetConfiguration, (std::set<uint32>{4}));
	EXPECT_EQ(contents.failControl.count({0x21, 0x0b}), 1u);
	EXPECT_TRUE(contents.failDeviceDescriptor);
	EXPECT_TRUE(contents.afterLastFail);
}

// M: lines need not come in time order; each takes its place by time, the file's order kept
// among equal times, and a line that comes after the timeline was asked still takes its place.
// What editors and other writers put in: a byte order mark before the first line, seconds with
// more leading zeros than digits.
TEST(VirtualDeviceFile, TakesAByteOrderMarkAndLeadingZeros)
{
	// The time limit applies to the value, not to the number of digits: thirteen digits of seconds
	// are accepted here because they amount to 1, while 1000000000000 is refused in kBadFiles.
	VirtualDeviceContents contents = parse_ok(
	    "\xef\xbb\xbfN: marked\nI: 3 056a 0010\nE: 0000000000001.500000 1 07\nM: 00000000000000.000001 2\n");
	EXPECT_EQ(contents.name, "marked");
	ASSERT_EQ(contents.reports.size(), 1u);
	EXPECT_EQ(contents.reports[0].time, 1500000);
	ASSERT_EQ(contents.modifiers.size(), 1u);
	// Fourteen zeros before the point and 000001 after it make one microsecond, the smallest step
	// the format can express.
	EXPECT_EQ(contents.modifiers[0].time, 1);
}

TEST(VirtualDeviceFile, ModifierLinesInAnyOrderTakeTheirPlaceByTime)
{
	VirtualDeviceContents contents = parse_ok("I: 3 056a 0010\n"
	                                          "M: 5.000000 5\n"
	                                          "M: 1.000000 1a\n"
	                                          "M: 3.000000 3a\n"
	                                          "M: 3.000000 3b\n"
	                                          "M: 1.000000 1b\n");
	// Copied into pairs so that one comparison covers both the values and their order.
	std::vector<std::pair<bigtime_t, uint32>> lines;
	for (const auto& line : contents.modifiers)
		lines.emplace_back(line.time, line.mask);
	// The sort has to be stable: 1a was written before 1b and 3a before 3b, and each pair must
	// keep that order because the later line decides the mask at that time.
	EXPECT_EQ(lines,
	          (std::vector<std::pair<bigtime_t, uint32>>{
	              {1000000, 0x1a}, {1000000, 0x1b}, {3000000, 0x3a}, {3000000, 0x3b}, {5000000, 0x5}}));

	platform::usbdevice::ModifierTimeline timeline;
	for (const auto& line : contents.modifiers)
		timeline.Add(line);
	// Added after the 5 second line but earlier in time, so the timeline has to insert it rather
	// than append it.
	timeline.Add({4000000, 0x4});
	// Before the first line the mask is 0; here that is one microsecond short of it.
	EXPECT_EQ(timeline.MaskAt(999999), 0u);
	// A line takes effect at its own time, and among equal times the last one counts, so 0x1b wins
	// over 0x1a.
	EXPECT_EQ(timeline.MaskAt(1000000), 0x1bu);
	// The mask holds until the next line: 4.5 s lies between the lines at 4 s and 5 s, so the one
	// at 4 s applies.
	EXPECT_EQ(timeline.MaskAt(4500000), 0x4u);
	// These two fall before times already asked for, so any position the timeline remembers
	// between queries must survive an earlier insertion.
	timeline.Add({2000000, 0x2});
	timeline.Add({2000000, 0x22});
	EXPECT_EQ(timeline.MaskAt(2500000), 0x22u);
	EXPECT_EQ(timeline.MaskAt(3000000), 0x3bu);
	EXPECT_EQ(timeline.MaskAt(9000000), 0x5u);
	// Five lines from the file and three added by hand. Lines with equal times are all kept, not
	// merged, even though only the last of them shows in MaskAt.
	EXPECT_EQ(timeline.Lines().size(), 8u);
}

// Read as it comes from a pipe, a report is there with its last byte: a writer need not send
// the next line first. After a whole report a line of hex bytes is one byte too many.
TEST(VirtualDeviceFile, AStreamHandsOnEachReportWithItsLastByte)
{
	using platform::usbdevice::VirtualDeviceParser;
	// Line() takes one line without its newline, and the parser does the line counting, which is
	// why the blank and comment lines below matter for the number in the last error.
	VirtualDeviceParser parser("pipe", VirtualDeviceParser::Pass::kStream);
	platform::usbdevice::UsbReport report;
	ASSERT_TRUE(parser.Line("I: 3 056a 0010"));
	// The identity alone does not complete the description, as more lines describing the device
	// could follow. The first E: line settles it.
	EXPECT_FALSE(parser.DescriptionReady());
	ASSERT_TRUE(parser.Line("E: 0.010000 3 01 02 03"));
	EXPECT_TRUE(parser.DescriptionReady());
	ASSERT_TRUE(parser.TakeReport(&report));
	EXPECT_EQ(report.data, (Bytes{1, 2, 3}));
	ASSERT_TRUE(parser.Line("E: 0.020000 4 04"));
	EXPECT_FALSE(parser.TakeReport(&report)); // three bytes still to come
	ASSERT_TRUE(parser.Line("# a comment between the lines of a report"));
	ASSERT_TRUE(parser.Line("05 06 07"));
	ASSERT_TRUE(parser.TakeReport(&report));
	EXPECT_EQ(report.time, 20000);
	EXPECT_EQ(report.data, (Bytes{4, 5, 6, 7}));
	// An error report has no bytes to wait for, so it can be taken at once.
	ASSERT_TRUE(parser.Line("E: 0.030000 error"));
	ASSERT_TRUE(parser.TakeReport(&report));
	EXPECT_TRUE(report.error);
	ASSERT_TRUE(parser.Line("E: 0.040000 1 08"));
	ASSERT_TRUE(parser.TakeReport(&report));
	// An empty line neither ends the report before it nor permits more bytes, but it does count as
	// a line.
	ASSERT_TRUE(parser.Line(""));
	// The one-byte report has already been taken, yet the parser must still know the announced
	// length to refuse this byte. This is the ninth call to Line(), hence "pipe:9".
	EXPECT_FALSE(parser.Line("09"));
	EXPECT_EQ(parser.Error(), "pipe:9: more bytes than the E: line announces (1)");
}

// A malformed line in a pipe ends its reports, but not before every report whole before it has
// been handed on; then the reports fail, with the file's line.
TEST(VirtualDeviceFile, AStreamHandsOnTheReportsBeforeAMalformedLine)
{
	// A real pipe makes the reader deal with a descriptor that cannot seek and delivers several
	// lines at once.
	int pipeFds[2];
	ASSERT_EQ(::pipe(pipeFds), 0);
	const std::string text = "I: 3 056a 0010\n"
	                         "E: 0.010000 2 01 02\n"
	                         "E: 0.020000 2 03 04\n"
	                         "E: bogus\n"
	                         "E: 0.030000 2 05 06\n";
	// The text is small enough for the pipe's buffer, so one write takes it all without a reader
	// on the other side. Closing this end next lets the reader see the end of the input instead of
	// blocking for more.
	ASSERT_EQ(::write(pipeFds[1], text.data(), text.size()), ssize_t(text.size()));
	::close(pipeFds[1]);
	{
		// The inner block ends the reader's life before the test closes the descriptor it reads
		// from. Within it, the report source is declared after the reader and therefore destroyed
		// before it.
		platform::usbdevice::VirtualDeviceReader reader(pipeFds[0], "pipe");
		std::string error;
		ASSERT_TRUE(reader.ReadDescription(&error)) << error;
		std::unique_ptr<platform::usbdevice::ReportSource> reports = reader.Reports();
		using Result = platform::usbdevice::ReportSource::Result;
		platform::usbdevice::UsbReport report;
		for (const Bytes& expected : {Bytes{1, 2}, Bytes{3, 4}}) {
			ASSERT_EQ(reports->Next(&report, &error), Result::kReport) << error;
			EXPECT_EQ(report.data, expected);
		}
		EXPECT_EQ(reports->Next(&report, &error), Result::kFailed);
		EXPECT_EQ(error, "pipe:4: E: needs <time> <length> <bytes> or <time> error");
	}
	::close(pipeFds[0]);
}

TEST(VirtualDeviceFile, BuildsDescriptorsFromTheIdentityLine)
{
	VirtualDeviceContents contents =
	    parse_ok("I: 3 056a 0042\nS: 2 Tablet\nE: 0.000000 10 00 00 00 00 00 00 00 00 00 00\n"
	             "E: 0.010000 2 00 00\n");
	// Reads the structure as its 18 raw bytes, which relies on it being packed like the USB
	// descriptor. Vendor and product are little-endian, so 056a shows as "6a 05" and 0042 as "42
	// 00". Near the end, "00 02 00" are the string indexes for manufacturer, product and serial
	// number: only S: 2 was given, so the other two are 0.
	EXPECT_EQ(hex(Bytes(reinterpret_cast<uint8*>(&contents.device),
	                    reinterpret_cast<uint8*>(&contents.device) + 18)),
	          "12 01 10 01 00 00 00 08 6a 05 42 00 00 01 00 02 00 01");
	ASSERT_EQ(contents.configurations.size(), 1u);
	const VirtualConfiguration& configuration = contents.configurations[0];
	EXPECT_EQ(configuration.descriptor.configuration_value, 1);
	EXPECT_EQ(configuration.descriptor.number_interfaces, 1);
	// 9 bytes of configuration, 9 of interface, 9 of HID descriptor and 7 of endpoint make 34, the
	// size the block must also have.
	EXPECT_EQ(configuration.descriptor.total_length, 34);
	ASSERT_EQ(configuration.interfaces.size(), 1u);
	EXPECT_EQ(configuration.interfaces[0].descriptor.interface_class, 3);
	// The HID class descriptor between the interface and its endpoint, as a real tablet has
	// it: HID 1.10, one report descriptor of the length of the one made for the reports.
	size_t reportLength = contents.reportDescriptor.size();
	// No R: line was given, so this descriptor was made for the reports; were it empty, the length
	// check below would prove nothing.
	ASSERT_GT(reportLength, 0u);
	// The length is a 16-bit little-endian field. Expecting its high byte to be 0 holds only while
	// the generated descriptor stays under 256 bytes.
	EXPECT_EQ(configuration.interfaces[0].others,
	          (std::vector<Bytes>{{9, 0x21, 0x10, 0x01, 0, 1, 0x22, uint8(reportLength), 0}}));
	ASSERT_EQ(configuration.interfaces[0].endpoints.size(), 1u);
	const usb_endpoint_descriptor& endpoint = configuration.interfaces[0].endpoints[0];
	// 0x81 is endpoint 1 with the IN direction bit set, and attributes 3 marks an interrupt
	// endpoint.
	EXPECT_EQ(endpoint.endpoint_address, 0x81);
	EXPECT_EQ(endpoint.attributes, 3);
	EXPECT_EQ(endpoint.max_packet_size, 10); // the longest report
	EXPECT_EQ(endpoint.interval, 5);
	EXPECT_EQ(configuration.block.size(), 34u);

	// Short reports still give 8.
	VirtualDeviceContents small = parse_ok("I: 3 056a 0042\nE: 0.000000 2 00 00\n");
	EXPECT_EQ(small.configurations[0].interfaces[0].endpoints[0].max_packet_size, 8);
}

TEST(VirtualDeviceFile, WalksRawDescriptorsByLength)
{
	// Two configurations; the first has a HID descriptor, an interface with an alternate
	// setting (left out) and two interfaces; U: lines join in order.
	Bytes hid = {9, 0x21, 0x00, 0x01, 0, 1, 0x22, 41, 0};
	// Each descriptor attaches to the latest interface before it, and a new configuration
	// descriptor closes the previous configuration, so the order of these lines is the structure
	// under test.
	std::string text = u_line(device_descriptor(2)) + u_line(configuration_descriptor(2, 1, 50)) +
	                   u_line(interface_descriptor(0, 1)) + u_line(hid) + u_line(endpoint_descriptor(0x81)) +
	                   u_line(interface_descriptor(0, 1, 3, 1)) + u_line(endpoint_descriptor(0x82)) +
	                   u_line(interface_descriptor(1, 2, 0xff)) + u_line(endpoint_descriptor(0x83, 2, 64)) +
	                   u_line(endpoint_descriptor(0x04, 2, 64)) + u_line(configuration_descriptor(1, 2, 18)) +
	                   u_line(interface_descriptor(5, 0));
	VirtualDeviceContents contents = parse_ok(text);
	EXPECT_EQ(contents.device.num_configurations, 2);
	ASSERT_EQ(contents.configurations.size(), 2u);
	const VirtualConfiguration& first = contents.configurations[0];
	ASSERT_EQ(first.interfaces.size(), 2u);
	EXPECT_EQ(first.interfaces[0].others, (std::vector<Bytes>{hid}));
	// Endpoint 0x82 follows the alternate setting and must be dropped with it, not added to the
	// interface's first setting.
	ASSERT_EQ(first.interfaces[0].endpoints.size(), 1u);
	EXPECT_EQ(first.interfaces[0].endpoints[0].endpoint_address, 0x81);
	EXPECT_EQ(first.interfaces[1].descriptor.interface_class, 0xff);
	ASSERT_EQ(first.interfaces[1].endpoints.size(), 2u);
	EXPECT_EQ(first.interfaces[1].endpoints[1].endpoint_address, 0x04);
	// The block keeps the raw bytes of everything in the configuration, 73 in all, including the 9
	// + 7 bytes of the alternate setting that the parsed interfaces leave out.
	EXPECT_EQ(first.block.size(), 9u + 9 + 9 + 7 + 9 + 7 + 9 + 7 + 7);
	ASSERT_EQ(contents.configurations[1].interfaces.size(), 1u);
	EXPECT_EQ(contents.configurations[1].interfaces[0].descriptor.interface_number, 5);
	EXPECT_EQ(contents.configurations[1].block.size(), 18u);
}

TEST(VirtualDeviceFile, KeepsCountsThatLie)
{
	// A device that claims 255 configurations of 255 interfaces of 255 endpoints but has one
	// of each: parsed as written, the counts untouched.
	Bytes lying = concat({device_descriptor(255), configuration_descriptor(255, 1, 0xffff),
	                      interface_descriptor(0, 255), endpoint_descriptor(0x81)});
	VirtualDeviceContents contents = parse_ok(u_line(lying));
	EXPECT_EQ(contents.device.num_configurations, 255);
	ASSERT_EQ(contents.configurations.size(), 1u);
	EXPECT_EQ(contents.configurations[0].descriptor.number_interfaces, 255);
	EXPECT_EQ(contents.configurations[0].interfaces[0].descriptor.num_endpoints, 255);
	// The vectors hold what was found, not what was claimed, so code that walks them must go by
	// their sizes and not by the descriptors' count fields.
	EXPECT_EQ(contents.configurations[0].interfaces[0].endpoints.size(), 1u);
}

TEST(VirtualDeviceFile, ShortDescriptorsAreZeroFilled)
{
	// bLength 4 for a configuration and 3 for an endpoint: only those bytes are taken.
	Bytes raw = concat({device_descriptor(1), {4, 2, 0x22, 0x00}, interface_descriptor(0, 1), {3, 5, 0x81}});
	VirtualDeviceContents contents = parse_ok(u_line(raw));
	ASSERT_EQ(contents.configurations.size(), 1u);
	// The four bytes reach just to the end of total_length. The interface count is the fifth byte,
	// so it reads 0 even though an interface follows.
	EXPECT_EQ(contents.configurations[0].descriptor.total_length, 0x22);
	EXPECT_EQ(contents.configurations[0].descriptor.number_interfaces, 0);
	ASSERT_EQ(contents.configurations[0].interfaces[0].endpoints.size(), 1u);
	EXPECT_EQ(contents.configurations[0].interfaces[0].endpoints[0].endpoint_address, 0x81);
	// The three bytes end with the address; attributes would be the next one and so stays 0.
	EXPECT_EQ(contents.configurations[0].interfaces[0].endpoints[0].attributes, 0);
}

TEST(VirtualDeviceFile, StringOfMaximumLength)
{
	// 126 code units take 252 bytes, and the 2-byte header brings the descriptor to 254. One more
	// unit would need 256, which the one-byte length field cannot hold.
	VirtualDeviceContents contents = parse_ok("I: 3 056a 0010\nS: 7 " + std::string(126, 'x') + "\n");
	EXPECT_EQ(contents.strings.at(7).size(), 254u);
	EXPECT_EQ(contents.strings.at(7)[0], 254);
	// An S: line without text is accepted and gives a descriptor that is just its header.
	VirtualDeviceContents empty = parse_ok("I: 3 056a 0010\nS: 8\n");
	EXPECT_EQ(empty.strings.at(8), (Bytes{2, 3}));

	VirtualDeviceContents refused;
	std::string error;
	EXPECT_FALSE(
	    parse_virtual_device("I: 3 056a 0010\nS: 7 " + std::string(127, 'x') + "\n", "f", &refused, &error));
	EXPECT_EQ(error, "f:2: S: string longer than 126 code units");
}

TEST(VirtualDeviceFile, RealRecordingParsesWhole)
{
	std::string path = fixture_path("penpartner-ft0203.hid");
	std::string text = read_test_file(path);
	ASSERT_FALSE(text.empty());
	// Counted here without the parser, so that a report the parser skips or invents shows as a
	// difference in the totals.
	size_t eLines = 0;
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		eLines += line.rfind("E: ", 0) == 0 ? 1 : 0;
	// Without this, a recording with no E: lines would pass the count comparison as 0 equal to 0.
	ASSERT_GT(eLines, 0u);

	VirtualDeviceContents contents;
	std::string error;
	// Goes through the file loader rather than parse_ok, so opening and reading the file are
	// covered as well.
	ASSERT_TRUE(load_virtual_device_file(path, &contents, &error)) << error;
	EXPECT_EQ(contents.reports.size(), eLines);
	EXPECT_EQ(contents.name, "WACOM FT-0203-UV1.4-2");
	EXPECT_EQ(contents.product, 0x0061);
	EXPECT_EQ(contents.reports.front().data, (Bytes{0x63, 0, 0, 0, 0, 0, 0, 0}));
	// 12.687850 seconds in microseconds; checking the last report shows that the parser reached
	// the end of the recording.
	EXPECT_EQ(contents.reports.back().time, 12687850);
	EXPECT_EQ(contents.reports.back().data, (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(contents.configurations[0].interfaces[0].endpoints[0].max_packet_size, 8);
}

TEST(VirtualDeviceFile, MissingAndNonRegularFilesAreRefused)
{
	VirtualDeviceContents contents;
	std::string error;
	// A file that cannot be opened gives the path and the system's error text, with no line number
	// since nothing was parsed.
	EXPECT_FALSE(load_virtual_device_file("/nonexistent/dev.vusb", &contents, &error));
	EXPECT_EQ(error, "/nonexistent/dev.vusb: No such file or directory");
	// This path exists and can be opened, so the refusal must come from a check of the file's
	// type; read as an ordinary file it would look empty and give the error about missing
	// descriptors instead.
	EXPECT_FALSE(load_virtual_device_file("/dev/null", &contents, &error));
	EXPECT_EQ(error, "/dev/null: not a regular file");
}

} // namespace
