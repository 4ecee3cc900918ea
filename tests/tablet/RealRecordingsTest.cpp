// Real tablets' reports through the tablet: the Intuos2 XD-1218-U stream (recordings/sessions)
// and the PenPartner recording (tests/fixtures, Graphire layout), each played on the tablet's
// polling thread and checked against what the reports themselves say, read the way the Linux
// kernel's driver reads them, and against the independent model.
#include <AppDefs.h>
#include <ReplayClock.h>
#include <WacomServerDevice.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "MessageTable.h"
#include "ReferenceModel.h"
#include "TabletPlayer.h"
#include "TabletReports.h"
#include "TestFiles.h"

namespace {

const bigtime_t kClickSpeed = 500000;

float float_field(const BMessage& message, const char* name)
{
	float value = -9.0f;
	EXPECT_EQ(message.FindFloat(name, &value), B_OK) << name << " in " << describe_message(message);
	return value;
}

class RealRecording : public ::testing::Test {
protected:
	void SetUp() override
	{
		fHost.SetClickSpeed(kClickSpeed);
		fMaster = std::make_unique<WacomServerDevice>();
		platform::set_replay_clock(true);
	}

	void TearDown() override
	{
		fMaster.reset();
		platform::set_replay_clock(false);
	}

	// The add-on's messages; they must also be the independent model's.
	std::vector<BMessage> Play(const std::string& file)
	{
		std::vector<BMessage> messages = play_through_tablet(file, fHost, fMaster.get());
		if (reference_model_available()) {
			EXPECT_TRUE(messages_match(messages, reference_messages(file, kClickSpeed)));
		}
		return messages;
	}

	CapturingInputHost fHost;
	ScopedInputHost fInstalled{&fHost};
	std::unique_ptr<WacomServerDevice> fMaster;
};

// Every pen packet of the stroke is a message whose tilt is the kernel's reading of the packet
// (its 7-bit fields less 64, ABS_TILT_X and ABS_TILT_Y on -64 to 63) over 64. The pen is held
// nearly upright, and its tilt never jumps across the range.
TEST_F(RealRecording, Intuos2TiltIsTheKernelsReading)
{
	std::string file = read_test_file(recording_path("sessions/intuos2-xd1218u-stream.vusb"));
	ASSERT_FALSE(file.empty());
	std::vector<BMessage> messages = Play(file);

	std::vector<std::pair<bigtime_t, std::pair<int, int>>> kernel;
	for (const FileReport& report : file_reports(file)) {
		const std::vector<uint8>& d = report.bytes;
		if (d.size() != 10 || d[0] != 2 || (d[1] & 0xE0) != 0xE0)
			continue; // the tool packet and the out-of-proximity packet carry no tilt
		int tiltX = (((d[7] << 1) & 0x7E) | (d[8] >> 7)) - 64;
		int tiltY = (d[8] & 0x7F) - 64;
		kernel.push_back({report.time, {tiltX, tiltY}});
	}
	ASSERT_EQ(kernel.size(), 239u);

	// One message for each pen packet whose values changed; each carries that packet's tilt.
	size_t next = 0;
	float lastX = 0.0f;
	float lastY = 0.0f;
	for (const BMessage& message : messages) {
		int64 when = 0;
		ASSERT_EQ(message.FindInt64("when", &when), B_OK);
		while (next < kernel.size() && kernel[next].first < when)
			next++;
		ASSERT_LT(next, kernel.size()) << describe_message(message);
		ASSERT_EQ(kernel[next].first, when) << "a message at a time no pen packet has";
		float tiltX = float_field(message, "be:tablet_tilt_x");
		float tiltY = float_field(message, "be:tablet_tilt_y");
		EXPECT_EQ(tiltX, kernel[next].second.first / 64.0f) << describe_message(message);
		EXPECT_EQ(tiltY, kernel[next].second.second / 64.0f) << describe_message(message);
		if (&message != &messages.front()) {
			EXPECT_LE(std::fabs(tiltX - lastX), 0.125f) << "tilt jumps at " << when;
			EXPECT_LE(std::fabs(tiltY - lastY), 0.125f) << "tilt jumps at " << when;
		}
		lastX = tiltX;
		lastY = tiltY;
	}
	ASSERT_FALSE(messages.empty());
	// The first pen packet: tilt fields 78 and 67.
	EXPECT_EQ(float_field(messages.front(), "be:tablet_tilt_x"), 0.21875f);
	EXPECT_EQ(float_field(messages.front(), "be:tablet_tilt_y"), 0.046875f);
	EXPECT_GT(messages.size(), 200u);
}

// The PenPartner's reports have the Graphire layout; played as a Graphire, the primary button
// goes down once for each stroke of the tip switch, although the pen reports small pressures
// while it hovers (201 reports in range with counts of 1 to 56 and the tip switch open).
TEST_F(RealRecording, PenPartnerPressesOncePerTipStroke)
{
	std::string file = read_test_file(fixture_path("penpartner-ft0203.hid"));
	size_t at = file.find("I: 3 056a 0061");
	ASSERT_NE(at, std::string::npos);
	file.replace(at, 14, "I: 3 056a 0010");

	int hovering = 0;
	int strokes = 0;
	bool tip = false;
	for (const FileReport& report : file_reports(file)) {
		const std::vector<uint8>& d = report.bytes;
		if (d.size() != 8 || d[0] != 2)
			continue; // the kernel's driver reads report 2 only
		bool down = (d[1] & 0x01) != 0;
		if ((d[1] & 0x80) != 0 && !down && (d[6] | (d[7] << 8)) > 0)
			hovering++;
		if (down && !tip)
			strokes++;
		tip = down;
	}
	EXPECT_EQ(hovering, 201);
	EXPECT_EQ(strokes, 3);

	// Rising edges of the primary button in the stream (the side switch, 0x04, presses too).
	std::vector<BMessage> messages = Play(file);
	int presses = 0;
	int32 last = 0;
	for (const BMessage& message : messages) {
		int32 buttons = 0;
		if (message.FindInt32("buttons", &buttons) != B_OK)
			continue;
		if ((buttons & 1) != 0 && (last & 1) == 0) {
			EXPECT_EQ(message.what, (uint32)B_MOUSE_DOWN) << describe_message(message);
			presses++;
		}
		last = buttons;
	}
	EXPECT_EQ(presses, strokes);
}

} // namespace
