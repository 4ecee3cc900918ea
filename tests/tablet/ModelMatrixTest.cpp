// Each behaviour on every model that has it: a scripted session is encoded in the model's own
// report layout, played through a tablet bound to a virtual device of that model (its polling
// thread, on the replay clock), and the messages are compared field by field with what the
// independent model (tools/model) sends for the same file. Each case also checks, with values
// that do not depend on the model's extent, the part of the stream it is about.
#include <AppDefs.h>
#include <ReplayClock.h>
#include <WacomServerDevice.h>
#include <WacomTablet.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "MessageTable.h"
#include "ReferenceModel.h"
#include "TabletPlayer.h"
#include "TabletReports.h"
#include "TestTablets.h"

namespace {

const bigtime_t kClickSpeed = 250000;

struct TimedTool {
	bigtime_t time;
	ToolState tool;
};

// The tip's pressure as a fraction of the range in which the tip counts as pressed, in the
// layout's own counts (ToolState::pressure).
uint32 press(test_layout layout, double fraction)
{
	switch (layout) {
	case kWacomUSBLayout:
		return 41 + (uint32)std::lround(fraction * 200); // above 40 the tip is down
	case kGraphireLayout:
		return 1 + (uint32)std::lround(fraction * 510);
	case kIntuosLayout:
		return 181 + (uint32)std::lround(fraction * 842); // above 180 the tip is down
	case kPLLayout:
		return 1 + (uint32)std::lround(fraction * 254);
	}
	return 0;
}

// The raw tilt fields of a pen held upright (offset binary).
const uint8 kUprightTilt = 64;

int32 int32_field(const BMessage& message, const char* name)
{
	int32 value = -1;
	EXPECT_EQ(message.FindInt32(name, &value), B_OK) << name << " in " << describe_message(message);
	return value;
}

float float_field(const BMessage& message, const char* name)
{
	float value = -1.0f;
	EXPECT_EQ(message.FindFloat(name, &value), B_OK) << name << " in " << describe_message(message);
	return value;
}

int64 when_of(const BMessage& message)
{
	int64 when = -1;
	EXPECT_EQ(message.FindInt64("when", &when), B_OK);
	return when;
}

std::vector<BMessage> pointer_messages(const std::vector<BMessage>& messages)
{
	std::vector<BMessage> pointer;
	for (const BMessage& message : messages) {
		if (message.what != B_MOUSE_WHEEL_CHANGED)
			pointer.push_back(message);
	}
	return pointer;
}

class ModelCase : public ::testing::TestWithParam<TestTablet> {
protected:
	void SetUp() override
	{
		if (!reference_model_available())
			GTEST_SKIP() << "no Python interpreter for the independent model";
		std::vector<ReferenceModelRow> rows = reference_models();
		const ReferenceModelRow* row = find_reference_model(rows, GetParam().product);
		ASSERT_NE(row, nullptr) << "the independent model does not know this product";
		fRow = *row;
		fHost.SetClickSpeed(kClickSpeed);
		fHost.SetModifiers(0);
		fMaster = std::make_unique<WacomServerDevice>();
		platform::set_replay_clock(true);
	}

	void TearDown() override
	{
		fMaster.reset();
		platform::set_replay_clock(false);
	}

	test_layout Layout() const { return GetParam().layout; }

	// Plays the session through the add-on's tablet and through the independent model; the two
	// streams must agree exactly. Returns the add-on's messages.
	std::vector<BMessage> Play(const std::vector<TimedTool>& session)
	{
		std::string file = wacom_ids_line(GetParam().product);
		for (const TimedTool& step : session)
			file += report_line(step.time, encode_report(Layout(), step.tool));

		std::vector<BMessage> messages = play_through_tablet(file, fHost, fMaster.get());
		EXPECT_TRUE(messages_match(messages, reference_messages(file, kClickSpeed))) << file;
		return messages;
	}

	ToolState Pen(uint16 x, uint16 y, uint32 pressure = 0) const
	{
		ToolState tool;
		tool.x = x;
		tool.y = y;
		tool.pressure = pressure;
		tool.tip = pressure > 0;
		tool.tiltX = kUprightTilt;
		tool.tiltY = kUprightTilt;
		return tool;
	}

	ReferenceModelRow fRow{};
	CapturingInputHost fHost;
	ScopedInputHost fInstalled{&fHost};
	std::unique_ptr<WacomServerDevice> fMaster;
};

// #pragma mark - every model

class EveryModel : public ModelCase {};

// Hover in, a stroke whose pressure swells and fades, a double tap, the lower side switch
// while hovering, and (where the reports can tell) leaving.
TEST_P(EveryModel, StrokeDoubleTapAndSideSwitch)
{
	std::vector<TimedTool> session;
	bigtime_t time = 1000000;
	auto add = [&](const ToolState& tool, bigtime_t step = 8000) {
		session.push_back({time, tool});
		time += step;
	};
	add(Pen(1200, 900));
	add(Pen(1260, 930));
	for (int i = 0; i <= 10; i++) {
		double swell = 1.0 - std::fabs(i - 5) / 5.0;
		add(Pen((uint16)(1262 + 37 * i), (uint16)(931 + 23 * i), press(Layout(), 0.1 + 0.8 * swell)));
	}
	add(Pen(1632, 1161));
	time = 1500000;
	add(Pen(2000, 1500, press(Layout(), 0.5)), 16000);
	add(Pen(2000, 1500));
	time = 1600000;
	add(Pen(2000, 1500, press(Layout(), 0.5)), 16000);
	add(Pen(2000, 1500));
	time = 2200000;
	ToolState side = Pen(2100, 1550);
	side.side = 2;
	add(side, 16000);
	add(Pen(2100, 1550));
	if ((GetParam().features & kHasProximity) != 0) {
		ToolState away = Pen(2100, 1550);
		away.inRange = false;
		add(away);
	}

	std::vector<BMessage> messages = Play(session);
	// The presses: the stroke, two taps 100 ms apart (a double click), the side switch.
	std::vector<int32> buttons;
	std::vector<int32> clicks;
	size_t ups = 0;
	for (const BMessage& message : messages) {
		if (message.what == B_MOUSE_DOWN) {
			buttons.push_back(int32_field(message, "buttons"));
			clicks.push_back(int32_field(message, "clicks"));
		} else if (message.what == B_MOUSE_UP) {
			ups++;
			EXPECT_EQ(int32_field(message, "buttons"), 0);
		}
	}
	EXPECT_EQ(buttons, (std::vector<int32>{1, 1, 1, 2}));
	EXPECT_EQ(clicks, (std::vector<int32>{1, 1, 2, 1}));
	EXPECT_EQ(ups, 4u);
}

// A fresh tablet holds the centre, no buttons, no pressure, no wheel: a first report there
// sends nothing, and its first press is a single click, whatever time it comes at.
TEST_P(EveryModel, FreshTabletStartsAtTheCentreWithoutAClick)
{
	uint16 centreX = (uint16)(fRow.maxX / 2);
	uint16 centreY = (uint16)(fRow.maxY / 2);
	std::vector<BMessage> messages = Play({
	    {1000, Pen(centreX, centreY)},
	    {9000, Pen(centreX, centreY, press(Layout(), 0.5))},
	});
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_EQ(messages[0].what, (uint32)B_MOUSE_DOWN);
	EXPECT_EQ(when_of(messages[0]), 9000);
	EXPECT_EQ(float_field(messages[0], "x"), 0.5f);
	EXPECT_EQ(float_field(messages[0], "y"), 0.5f);
	EXPECT_EQ(int32_field(messages[0], "clicks"), 1);
}

INSTANTIATE_TEST_SUITE_P(Matrix, EveryModel, ::testing::ValuesIn(test_tablets()),
                         [](const auto& info) { return test_tablet_name(info.param); });

// #pragma mark - the eraser

class EveryEraser : public ModelCase {};

// The eraser hovers in, rubs, is held still, and lifts: every message says eraser (32), and
// reports that change nothing send nothing.
TEST_P(EveryEraser, RubHoldStillAndLift)
{
	auto eraser = [&](uint16 x, uint16 y, uint32 pressure) {
		ToolState tool = Pen(x, y, pressure);
		tool.eraser = true;
		return tool;
	};
	std::vector<TimedTool> session = {
	    {1000000, eraser(3000, 2000, 0)},
	    {1008000, eraser(3000, 2000, press(Layout(), 0.6))},
	};
	for (int i = 1; i <= 4; i++)
		session.push_back({1008000 + 8000 * i,
		                   eraser((uint16)(3000 + 40 * i), (uint16)(2000 - 30 * i), press(Layout(), 0.6))});
	bigtime_t still = session.back().time;
	for (int i = 1; i <= 3; i++)
		session.push_back({still + bigtime_t{8000} * i, session.back().tool});
	session.push_back({still + 32000, eraser(3160, 1880, 0)});

	std::vector<BMessage> messages = Play(session);
	ASSERT_FALSE(messages.empty());
	for (const BMessage& message : messages) {
		EXPECT_EQ(int32_field(message, "be:tablet_eraser"), 32) << describe_message(message);
		int64 when = when_of(message);
		EXPECT_FALSE(when > still && when < still + 32000) << "held still: " << describe_message(message);
	}
}

INSTANTIATE_TEST_SUITE_P(Matrix, EveryEraser, ::testing::ValuesIn(test_tablets_with(kHasEraser)),
                         [](const auto& info) { return test_tablet_name(info.param); });

// #pragma mark - tilt

class EveryTilt : public ModelCase {};

// A hovering pen tilted through the whole range of the 7-bit fields, one field at a time:
// each change is a message that carries both tilt values.
TEST_P(EveryTilt, EveryReportCarriesItsTilt)
{
	struct Tilt {
		uint8 field;
		float value;
	};
	const Tilt kTilts[] = {
	    {0, -1.0f}, {1, -0.984375f}, {63, -0.015625f}, {64, 0.0f}, {65, 0.015625f}, {127, 0.984375f},
	};
	std::vector<TimedTool> session;
	std::vector<std::pair<float, float>> expected;
	bigtime_t time = 1000000;
	for (const Tilt& x : kTilts) {
		for (const Tilt& y : {kTilts[5], kTilts[2]}) {
			ToolState tool = Pen(2500, 1700);
			tool.tiltX = x.field;
			tool.tiltY = y.field;
			session.push_back({time, tool});
			expected.emplace_back(x.value, y.value);
			time += 8000;
		}
	}

	std::vector<BMessage> messages = Play(session);
	ASSERT_EQ(messages.size(), expected.size());
	for (size_t i = 0; i < messages.size(); i++) {
		EXPECT_EQ(float_field(messages[i], "be:tablet_tilt_x"), expected[i].first) << "message " << i;
		EXPECT_EQ(float_field(messages[i], "be:tablet_tilt_y"), expected[i].second) << "message " << i;
	}
}

INSTANTIATE_TEST_SUITE_P(Matrix, EveryTilt, ::testing::ValuesIn(test_tablets_with(kHasTilt)),
                         [](const auto& info) { return test_tablet_name(info.param); });

// #pragma mark - the mouse

class EveryMouse : public ModelCase {
protected:
	ToolState Mouse(uint16 x, uint16 y, int8 wheel = 0, uint8 distance = 40) const
	{
		ToolState tool;
		tool.mouse = true;
		tool.x = x;
		tool.y = y;
		tool.wheel = wheel;
		tool.distance = distance;
		return tool;
	}
};

// The wheel turned one step, one step again, two back, then left alone, then one back: each
// movement is a message, and so is the first report after the wheel stops.
TEST_P(EveryMouse, WheelMovementsBecomeWheelMessages)
{
	const int8 kWheel[] = {0, 1, 1, -2, 0, 0, -1};
	std::vector<TimedTool> session;
	for (size_t i = 0; i < std::size(kWheel); i++)
		session.push_back({1000000 + 8000 * (bigtime_t)i, Mouse(2500, 1800, kWheel[i])});

	std::vector<BMessage> messages = Play(session);
	std::vector<float> deltas;
	for (const BMessage& message : messages) {
		if (message.what == B_MOUSE_WHEEL_CHANGED) {
			EXPECT_EQ(float_field(message, "be:wheel_delta_x"), 0.0f);
			deltas.push_back(float_field(message, "be:wheel_delta_y"));
		}
	}
	EXPECT_EQ(deltas, (std::vector<float>{1.0f, 1.0f, -2.0f, 0.0f, -1.0f}));
}

// The mouse slides, is lifted and carried away, put down again, and then slid far to the right:
// the cursor moves only while it slides, and stops at the edge.
TEST_P(EveryMouse, CursorMovesWhileSlidingAndStopsAtTheEdge)
{
	std::vector<BMessage> messages = Play({
	    {1000000, Mouse(2500, 1800)},
	    {1008000, Mouse(2530, 1800)},
	    {1016000, Mouse(2530, 1770)},
	    {1024000, Mouse(2530, 1770, 0, 20)}, // lifted: no contact
	    {1032000, Mouse(4000, 3000, 0, 20)},
	    {1040000, Mouse(4000, 3000)}, // put down far away
	    {1048000, Mouse(4100, 3000)},
	    {1056000, Mouse(5000, 3000)},
	});
	std::vector<BMessage> pointer = pointer_messages(messages);
	ASSERT_EQ(pointer.size(), 6u);
	// Slid right, then up: the cursor follows from the centre, where a fresh tablet has it.
	EXPECT_EQ(float_field(pointer[0], "x"), 0.5f);
	EXPECT_EQ(float_field(pointer[0], "y"), 0.5f);
	EXPECT_GT(float_field(pointer[1], "x"), 0.5f);
	EXPECT_EQ(float_field(pointer[1], "y"), 0.5f);
	EXPECT_LT(float_field(pointer[2], "y"), 0.5f);
	// Put down far away, the cursor is where the mouse was lifted.
	EXPECT_EQ(when_of(pointer[3]), 1040000);
	EXPECT_EQ(float_field(pointer[3], "x"), float_field(pointer[2], "x"));
	EXPECT_EQ(float_field(pointer[3], "y"), float_field(pointer[2], "y"));
	// 900 counts in one report carry the cursor to the edge.
	EXPECT_EQ(float_field(pointer[5], "x"), 1.0f);
	float pressure;
	for (const BMessage& message : pointer)
		EXPECT_NE(message.FindFloat("be:tablet_pressure", &pressure), B_OK) << describe_message(message);
}

INSTANTIATE_TEST_SUITE_P(Matrix, EveryMouse,
                         ::testing::ValuesIn(test_tablets_with(kHasWheel | kHasRelativeMouse)),
                         [](const auto& info) { return test_tablet_name(info.param); });

// #pragma mark - big-endian reports

class EveryBigEndianModel : public ModelCase {};

// Coordinates whose two bytes differ, so that reading them in the other order gives another
// position.
TEST_P(EveryBigEndianModel, CoordinatesAreReadHighBitsFirst)
{
	std::vector<BMessage> messages = Play({
	    {1000000, Pen(0x0A37, 0x05C1)},
	    {1008000, Pen(0x0B02, 0x0601, press(Layout(), 0.4))},
	    {1016000, Pen(0x0C7F, 0x0480, press(Layout(), 0.4))},
	});
	std::vector<BMessage> pointer = pointer_messages(messages);
	ASSERT_EQ(pointer.size(), 3u);
	// Read high bits first, the pen moves right and the last step goes up.
	EXPECT_LT(float_field(pointer[0], "x"), float_field(pointer[1], "x"));
	EXPECT_LT(float_field(pointer[1], "x"), float_field(pointer[2], "x"));
	EXPECT_GT(float_field(pointer[1], "y"), float_field(pointer[2], "y"));
}

INSTANTIATE_TEST_SUITE_P(Matrix, EveryBigEndianModel,
                         ::testing::ValuesIn(test_tablets_with(kHasBigEndianReports)),
                         [](const auto& info) { return test_tablet_name(info.param); });

} // namespace
