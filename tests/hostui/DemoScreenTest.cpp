// The demo's screen and the replay's progress line, as people read them.
#include "DemoScreen.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReplayProgress.h"
#include "TempDir.h"

// Compares text meant for people with its exact wording. The first test fills tablet records by
// hand and passes them to DemoScreen::Render, which must keep their order and derive headings and
// count lines from the fields. The second gives ReplayProgress::Line totals and finished figures,
// then has CountReports read a small file from a temporary directory.
TEST(DemoScreen, TabletsExcerptsCountsAndThePicture)
{
	DemoScreen::Tablet graphire;
	graphire.name = "Wacom Graphire USB";
	graphire.node = "/dev/bus/usb/0/1";
	graphire.ids = "056a:0010";
	graphire.tabletMode = true;
	graphire.excerpt = {"    0.363s  0/1    down   x 0.1179  y 0.3777  p 0.207  b 1  pen     clicks 1"};
	graphire.summary.messages = 12;
	// These add up to the 12 messages above. The fields after them yield the rest of the count
	// line: a maxClicks of 2 reads as double click, a buttonsSeen of 3 as 0x3.
	graphire.summary.counts = {
	    {"B_MOUSE_DOWN", 2}, {"B_MOUSE_UP", 2}, {"B_MOUSE_MOVED", 7}, {"B_MOUSE_WHEEL_CHANGED", 1}};
	graphire.summary.maxClicks = 2;
	graphire.summary.buttonsSeen = 3;
	graphire.summary.eraserSeen = true;
	graphire.summary.wheelSum = 1.0f;
	DemoScreen::Tablet silent;
	silent.name = "Wacom PL500 USB";
	silent.node = "/dev/bus/usb/0/2";
	silent.ids = "056a:0031";
	silent.summary.messages = 3;
	silent.summary.counts = {{"B_MOUSE_MOVED", 3}};
	// No ids are set here, and the heading must then say "not taken" in place of ids and tablet
	// mode.
	DemoScreen::Tablet refused;
	refused.name = "Wacom USB";
	refused.node = "/dev/bus/usb/0/3";

	EXPECT_EQ(DemoScreen::Render({graphire, silent, refused}, "/run/user/1000/input-host-demo.png"),
	          "input-host demo: the add-on drove 3 virtual tablets, one after the other.\n"
	          "\n"
	          "Wacom Graphire USB  (0/1, 056a:0010, tablet mode on: works)\n"
	          "    0.363s  0/1    down   x 0.1179  y 0.3777  p 0.207  b 1  pen     clicks 1\n"
	          "  12 messages: 2 down, 2 up, 7 moved, 1 wheel; double click, buttons 0x3, eraser, wheel\n"
	          "Wacom PL500 USB  (0/2, 056a:0031, tablet mode off: NO STROKES)\n"
	          "  3 messages: 0 down, 0 up, 3 moved, 0 wheel\n"
	          "Wacom USB  (0/3, not taken)\n"
	          "  0 messages: 0 down, 0 up, 0 moved, 0 wheel\n"
	          "\n"
	          "The picture of the session: /run/user/1000/input-host-demo.png\n"
	          "The whole stream: input-host --demo --format pretty (or text, json)\n");
	EXPECT_EQ(DemoScreen::Render({}, "").find("The picture"), std::string::npos);
}

TEST(ReplayProgress, LinesAndTheReportsOfAFile)
{
	EXPECT_EQ(ReplayProgress::Line(400000, 4, {164000, 1}),
	          "input-host: replaying, 41% of 400000 reports, 1 of 4 files done");
	// 25 reports of an expected 10 would be 250%; the figure stops at 100.
	EXPECT_EQ(ReplayProgress::Line(10, 1, {25, 1}),
	          "input-host: replaying, 100% of 10 reports, 1 of 1 file done");
	// With a total of 0 there is nothing to divide by, so the plain count replaces the percentage.
	EXPECT_EQ(ReplayProgress::Line(0, 2, {77, 0}), "input-host: replaying, 77 reports, 0 of 2 files done");

	TempDir dir;
	// Three lines count: the error at 0.000000, the indented E: and the one at 0.002000. The E:
	// behind a # and the continuation 01 do not.
	ASSERT_TRUE(dir.WriteFile("three.vusb", "N: x\nI: 3 056a 0010\n# E: 0.000000 error\nE: 0.000000 error\n"
	                                        "  E: 0.001000 1 00\nE: 0.002000 2 00\n 01\n"));
	EXPECT_EQ(ReplayProgress::CountReports(dir.Child("three.vusb")), 3u);
	EXPECT_EQ(ReplayProgress::CountReports(dir.Child("none.vusb")), 0u);
	EXPECT_EQ(ReplayProgress::CountReports(dir.Path()), 0u) << "a directory";
}
