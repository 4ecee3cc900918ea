// The pretty lines: exact text for each kind of message, the same columns with colour on.
#include "PrettyFormatter.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Messages.h"

using namespace hostui_test;

namespace {

// The buffer is new on each call, so the string holds only what this one Format wrote. The
// formatter comes in by reference because it can carry its zero time from one message to the next.
std::string line_of(PrettyFormatter& formatter, const BMessage& message, const std::string& device)
{
	fmt::memory_buffer out;
	formatter.Format(message, device, out);
	return fmt::to_string(out);
}

// Strips only colour sequences, those ending in "m". Any other escape would stay in the text and
// fail the comparison.
std::string without_escapes(const std::string& text)
{
	return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

struct Case {
	const char* what;
	std::unique_ptr<BMessage> message;
	const char* device;
	const char* line;
};

std::vector<Case> cases()
{
	// Filled by push_back because a Case owns its message through a unique_ptr and can only be
	// moved; a braced list of cases would need copies.
	std::vector<Case> table;
	// With the zero time of 990000 the tests use, 1000000 is 10000 microseconds later, so 0.010s.
	table.push_back({"pen down, first click",
	                 pen_message({B_MOUSE_DOWN, 1000000, 1, 0.5f, 0.5f, 0.50097847f, 0, false, 0, 0, 1}),
	                 "/dev/bus/usb/0/1",
	                 "    0.010s  0/1    down   x 0.5000  y 0.5000  p 0.501  b 1  pen     clicks 1"});
	table.push_back({"pen moved", pen_message({B_MOUSE_MOVED, 1020000, 1, 0.50166571f, 0.5f, 0.50097847f}),
	                 "/dev/bus/usb/0/1", "    0.030s  0/1    moved  x 0.5017  y 0.5000  p 0.501  b 1  pen"});
	table.push_back(
	    {"eraser of an Intuos lifted, with tilt",
	     pen_message({B_MOUSE_UP, 2500000, 0, 0.25f, 0.75f, 0.0f, 32, true, -0.25f, 0.5f}),
	     "/dev/bus/usb/0/12",
	     "    1.510s  0/12   up     x 0.2500  y 0.7500  p 0.000  b 0  eraser  tilt -0.250 +0.500  "
	     "clicks 0"});
	// A cursor has no pressure: eleven blanks stand where a pen has "  p 0.501  ", which keeps "b"
	// in its column.
	table.push_back({"the mouse of a Graphire, relative",
	                 cursor_message(B_MOUSE_MOVED, 1100000, 2, 0.53474194f, 0.44176817f), "/dev/bus/usb/3/2",
	                 "    0.110s  3/2    moved  x 0.5347  y 0.4418           b 2  cursor"});
	table.push_back({"wheel step", wheel_message(1110000, 0.0f, -1.0f), "/dev/bus/usb/3/2",
	                 "    0.120s  3/2    wheel  wheel +0 -1"});
	// A name longer than the device column is not cut but pushes the rest of its line right. The
	// time rounds, 61.234567 to 61.235.
	table.push_back({"a device outside the USB directory",
	                 pen_message({B_MOUSE_MOVED, 990000 + 61234567, 0, 1.25f, 0.0f, 0.0f}), "elsewhere",
	                 "   61.235s  elsewhere moved  x 1.2500  y 0.0000  p 0.000  b 0  pen"});
	table.push_back(
	    {"no device known", wheel_message(990000, 1.0f, 0.0f), "", "    0.000s  -      wheel  wheel +1 +0"});
	return table;
}

} // namespace

TEST(PrettyFormatter, EachKindOfMessageAsItsLine)
{
	// The cases are not in time order, so the zero time is given rather than taken from the first.
	PrettyFormatter plain(false, 990000);
	for (const Case& one : cases())
		EXPECT_EQ(line_of(plain, *one.message, one.device), one.line) << one.what;
}

TEST(PrettyFormatter, ColourKeepsTheColumns)
{
	PrettyFormatter coloured(true, 990000);
	for (const Case& one : cases()) {
		std::string line = line_of(coloured, *one.message, one.device);
		// Without this check a formatter that ignored its colour flag would pass the next one.
		EXPECT_NE(line.find("\x1b["), std::string::npos) << one.what;
		EXPECT_EQ(without_escapes(line), one.line) << one.what;
	}
}

TEST(PrettyFormatter, TimeCountsFromTheFirstMessageUnlessGiven)
{
	PrettyFormatter formatter(false);
	auto first = pen_message({B_MOUSE_MOVED, 7000000, 0, 0.5f, 0.5f});
	auto later = pen_message({B_MOUSE_MOVED, 7250000, 0, 0.5f, 0.5f});
	// Twelve characters are the whole time column with its two blanks. The first message sets
	// zero, so the later one shows 7250000 - 7000000 = 250000 microseconds, 0.250s.
	EXPECT_EQ(line_of(formatter, *first, "/dev/bus/usb/0/1").substr(0, 12), "    0.000s  ");
	EXPECT_EQ(line_of(formatter, *later, "/dev/bus/usb/0/1").substr(0, 12), "    0.250s  ");
}
