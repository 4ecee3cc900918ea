// The sessions of recordings/sessions, shaped as each family's real tablets send them (tool and
// proximity packets, the eraser, the mouse), through the tablet: every stream is the independent
// model's, the packets that carry no position of the pen (a tool coming or going, the Intuos
// mouse) send nothing, and the eraser and the side switches are told apart.
#include <AppDefs.h>
#include <ReplayClock.h>
#include <WacomServerDevice.h>

#include <functional>
#include <memory>
#include <set>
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

int32 int32_field(const BMessage& message, const char* name, int32 missing = -1)
{
	int32 value = missing;
	message.FindInt32(name, &value);
	return value;
}

struct Session {
	const char* name; // the test's name
	const char* file; // below recordings/sessions
	// The packets that say where no pen is: a tool coming into proximity or leaving it, the
	// Intuos mouse's packets. No message may carry their time.
	std::function<bool(const std::vector<uint8>&)> silent;
};

const Session kSessions[] = {
    {"WacomUSB", "wacom-usb-session.vusb",
     [](const std::vector<uint8>& d) { return d[0] == 1 && (d[5] & 0x80) == 0; }},
    {"Graphire", "graphire-session.vusb", [](const std::vector<uint8>& d) { return (d[1] & 0x80) == 0; }},
    {"Intuos2", "intuos2-session.vusb",
     [](const std::vector<uint8>& d) { return (d[1] & 0x60) != 0x60 || (d[1] & 0x18) != 0; }},
    {"Intuos2RealStroke", "intuos2-xd1218u-stream.vusb",
     [](const std::vector<uint8>& d) { return (d[1] & 0x60) != 0x60; }},
    {"PL500", "pl500-session.vusb", [](const std::vector<uint8>& d) { return (d[1] & 0x40) == 0; }},
};

class RealShapedSession : public ::testing::TestWithParam<Session> {
protected:
	void SetUp() override
	{
		fHost.SetClickSpeed(kClickSpeed);
		fMaster = std::make_unique<WacomServerDevice>();
		platform::set_replay_clock(true);
		fText = read_test_file(recording_path(std::string("sessions/") + GetParam().file));
		ASSERT_FALSE(fText.empty());
		fMessages = play_through_tablet(fText, fHost, fMaster.get());
	}

	void TearDown() override
	{
		fMaster.reset();
		platform::set_replay_clock(false);
	}

	CapturingInputHost fHost;
	ScopedInputHost fInstalled{&fHost};
	std::unique_ptr<WacomServerDevice> fMaster;
	std::string fText;
	std::vector<BMessage> fMessages;
};

TEST_P(RealShapedSession, IsTheIndependentModelsStream)
{
	if (!reference_model_available())
		GTEST_SKIP() << "no Python interpreter for the independent model";
	EXPECT_TRUE(messages_match(fMessages, reference_messages(fText, kClickSpeed)));
}

TEST_P(RealShapedSession, PacketsWithoutAPenSendNothing)
{
	std::set<bigtime_t> silent;
	size_t pen = 0;
	for (const FileReport& report : file_reports(fText)) {
		if (GetParam().silent(report.bytes))
			silent.insert(report.time);
		else
			pen++;
	}
	ASSERT_FALSE(silent.empty());
	ASSERT_GT(pen, 100u);
	ASSERT_GT(fMessages.size(), 100u);
	for (const BMessage& message : fMessages) {
		int64 when = 0;
		ASSERT_EQ(message.FindInt64("when", &when), B_OK);
		EXPECT_EQ(silent.count(when), 0u) << describe_message(message);
	}
}

INSTANTIATE_TEST_SUITE_P(Sessions, RealShapedSession, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });

class RealShapedSessionFile : public RealShapedSession {};

// The eraser of the PL500 keeps byte 4 bit 5 set while it is near: its messages say eraser and
// never hold the tertiary button; the pen's upper side switch, the same bit, is the tertiary
// button.
TEST_P(RealShapedSessionFile, PLEraserAndUpperSideSwitch)
{
	int erasing = 0;
	std::vector<int32> upperPresses;
	for (const BMessage& message : fMessages) {
		int32 buttons = int32_field(message, "buttons");
		int32 eraser = int32_field(message, "be:tablet_eraser");
		if (eraser == 32) {
			erasing++;
			EXPECT_EQ(buttons & 4, 0) << describe_message(message);
		}
		if (message.what == B_MOUSE_DOWN && (buttons & 4) != 0)
			upperPresses.push_back(eraser);
	}
	EXPECT_GT(erasing, 50);
	// One press of the upper side switch, by the pen.
	EXPECT_EQ(upperPresses, (std::vector<int32>{0}));
}

INSTANTIATE_TEST_SUITE_P(Sessions, RealShapedSessionFile, ::testing::Values(kSessions[4]),
                         [](const auto& info) { return std::string(info.param.name); });

class GraphireSession : public RealShapedSession {};

// The Graphire's wheel, turned two notches down and one up: a message for each notch and one
// as it stops. The mouse's two buttons are clicked, and its eraser rubs.
TEST_P(GraphireSession, WheelNotchesButtonsAndEraser)
{
	std::vector<float> wheel;
	std::vector<int32> presses;
	bool erased = false;
	for (const BMessage& message : fMessages) {
		float delta;
		if (message.what == B_MOUSE_WHEEL_CHANGED && message.FindFloat("be:wheel_delta_y", &delta) == B_OK)
			wheel.push_back(delta);
		if (message.what == B_MOUSE_DOWN)
			presses.push_back(int32_field(message, "buttons"));
		erased = erased || int32_field(message, "be:tablet_eraser") == 32;
	}
	EXPECT_EQ(wheel, (std::vector<float>{-1.0f, 0.0f, -1.0f, 0.0f, 1.0f, 0.0f}));
	// Three words, a double tap, the lower and the upper side switch, the eraser, the mouse's
	// left and right buttons.
	EXPECT_EQ(presses, (std::vector<int32>{1, 1, 1, 1, 1, 2, 4, 1, 1, 2}));
	EXPECT_TRUE(erased);
}

INSTANTIATE_TEST_SUITE_P(Sessions, GraphireSession, ::testing::Values(kSessions[1]),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
