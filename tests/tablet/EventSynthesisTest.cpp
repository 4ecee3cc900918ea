// Pointer and wheel messages from samples, without threads: the tablet polls in name only,
// the clock is the calling thread's own, and the owner is a real input device that is never
// started. Every message is checked field by field against a table.
#include <AppDefs.h>
#include <InterfaceDefs.h>
#include <ReplayClock.h>
#include <WacomServerDevice.h>

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "Floats.h"
#include "MessageTable.h"
#include "ReferenceModel.h"
#include "TabletTestAccess.h"

namespace {

using F = ExpectedField;

struct Step {
	bigtime_t time;
	bool hasContact; // contact of the report before this one
	uint32 mode;
	uint32 buttons;
	float x;
	float y;
	float pressure;
	uint32 modifiers = 0;
	int32 eraser = 0;
	float wheelY = 0.0f;
	float tiltX = 0.0f;
	float tiltY = 0.0f;
	float wheelX = 0.0f;
};

void add_clicks(ExpectedMessage& message, int32 clicks)
{
	if (message.what == B_MOUSE_DOWN || message.what == B_MOUSE_UP)
		message.fields.push_back(F::Int32("clicks", clicks));
}

ExpectedMessage pen(uint32 what, int64 when, int32 buttons, float x, float y, float pressure, int32 eraser,
                    uint32 modifiers, int32 clicks = 0)
{
	ExpectedMessage message{what,
	                        {F::Int64("when", when), F::Int32("buttons", buttons), F::Float("x", x),
	                         F::Float("y", y), F::Float("be:tablet_x", x), F::Float("be:tablet_y", y),
	                         F::Float("be:tablet_pressure", pressure), F::Int32("be:tablet_eraser", eraser),
	                         F::Int32("modifiers", (int32)modifiers)}};
	add_clicks(message, clicks);
	return message;
}

ExpectedMessage tilted_pen(uint32 what, int64 when, int32 buttons, float x, float y, float pressure,
                           float tiltX, float tiltY, uint32 modifiers, int32 clicks = 0)
{
	ExpectedMessage message{what,
	                        {F::Int64("when", when), F::Int32("buttons", buttons), F::Float("x", x),
	                         F::Float("y", y), F::Float("be:tablet_x", x), F::Float("be:tablet_y", y),
	                         F::Float("be:tablet_pressure", pressure), F::Int32("be:tablet_eraser", 0),
	                         F::Float("be:tablet_tilt_x", tiltX), F::Float("be:tablet_tilt_y", tiltY),
	                         F::Int32("modifiers", (int32)modifiers)}};
	add_clicks(message, clicks);
	return message;
}

ExpectedMessage mouse(uint32 what, int64 when, int32 buttons, float x, float y, uint32 modifiers,
                      int32 clicks = 0)
{
	ExpectedMessage message{what,
	                        {F::Int64("when", when), F::Int32("buttons", buttons), F::Float("x", x),
	                         F::Float("y", y), F::Float("be:tablet_x", x), F::Float("be:tablet_y", y),
	                         F::Int32("modifiers", (int32)modifiers)}};
	add_clicks(message, clicks);
	return message;
}

ExpectedMessage wheel(int64 when, float deltaX, float deltaY)
{
	return {
	    B_MOUSE_WHEEL_CHANGED,
	    {F::Int64("when", when), F::Float("be:wheel_delta_x", deltaX), F::Float("be:wheel_delta_y", deltaY)}};
}

class EventSynthesis : public ::testing::Test {
protected:
	void SetUp() override
	{
		fHost.SetClickSpeed(250000);
		fMaster = std::make_unique<WacomServerDevice>();
		SetClickSpeed(250000);
		fTablet = std::make_unique<WacomTablet>(fMaster.get());
		// The Graphire's extent unless a test says otherwise.
		fTablet->SetDevice(10206, 7422, 2, 8);
		WacomTabletTestAccess::SetPolling(*fTablet, true);
	}

	void TearDown() override
	{
		WacomTabletTestAccess::SetPolling(*fTablet, false);
		fTablet.reset();
		fMaster.reset();
		platform::clear_thread_clock();
	}

	void SetClickSpeed(bigtime_t interval)
	{
		fHost.SetClickSpeed(interval);
		fMaster->Control(nullptr, nullptr, B_CLICK_SPEED_CHANGED, nullptr);
		ASSERT_EQ(fMaster->ClickSpeed(), interval);
	}

	void Feed(const Step& step)
	{
		platform::set_thread_clock(step.time);
		fTablet->SetContact(step.hasContact);
		fTablet->SetStatus(step.mode, step.buttons, step.x, step.y, step.pressure, step.modifiers,
		                   step.eraser, step.wheelX, step.wheelY, step.tiltX, step.tiltY);
	}

	void Feed(const std::vector<Step>& steps)
	{
		for (const Step& step : steps)
			Feed(step);
	}

	TabletState State() const { return WacomTabletTestAccess::State(*fTablet); }

	CapturingInputHost fHost;
	ScopedInputHost fInstalled{&fHost};
	std::unique_ptr<WacomServerDevice> fMaster;
	std::unique_ptr<WacomTablet> fTablet;
};

const float kHalfPressure = quotient(256, 511);

// A Graphire pen: press, hold still, drift past the threshold, lift, press again.
TEST_F(EventSynthesis, PenWalkThrough)
{
	Feed({
	    {1000000, false, 0, 1, 5103, 3711, kHalfPressure, B_SHIFT_KEY},
	    {1010000, true, 0, 1, 5104, 3711, kHalfPressure, B_COMMAND_KEY},
	    {1020000, true, 0, 1, 5120, 3711, kHalfPressure, B_CONTROL_KEY},
	    {1030000, true, 0, 0, 5120, 3711, 0.0f, B_OPTION_KEY},
	    {1100000, true, 0, 1, 5120, 3711, kHalfPressure, B_MENU_KEY},
	});

	EXPECT_TRUE(
	    messages_match(fHost.Messages(),
	                   {
	                       pen(B_MOUSE_DOWN, 1000000, 1, 0.5f, 0.5f, 0.50097847f, 0, B_SHIFT_KEY, 1),
	                       pen(B_MOUSE_MOVED, 1020000, 1, 0.50166571f, 0.5f, 0.50097847f, 0, B_CONTROL_KEY),
	                       pen(B_MOUSE_UP, 1030000, 0, 0.50166571f, 0.5f, 0.0f, 0, B_OPTION_KEY, 0),
	                       pen(B_MOUSE_DOWN, 1100000, 1, 0.50166571f, 0.5f, 0.50097847f, 0, B_MENU_KEY, 2),
	                   }));

	TabletState state = State();
	EXPECT_EQ(state.posX, 0.50166571f);
	EXPECT_EQ(state.posY, 0.5f);
	EXPECT_EQ(state.fakeMouseX, 0.50166571f);
	EXPECT_EQ(state.buttons, 1u);
	EXPECT_EQ(state.modifiers, (uint32)B_MENU_KEY);
	EXPECT_EQ(state.lastClickTime, 1100000);
	EXPECT_EQ(state.clicks, 2);
}

// The Graphire's mouse moves a cursor of its own by the square of its movement.
TEST_F(EventSynthesis, MouseWalkThrough)
{
	Feed({
	    {2000000, false, 1, 0, 5103, 3711, 0.0f, B_SHIFT_KEY},
	    {2010000, true, 1, 0, 5205, 3711, 0.0f, B_COMMAND_KEY},
	    {2020000, true, 1, 0, 5205, 3600, 0.0f, B_CONTROL_KEY, 0, -1.0f},
	    {2030000, true, 1, 0, 5205, 3600, 0.0f, B_OPTION_KEY, 0, -1.0f},
	    {2040000, true, 1, 0, 5205, 3600, 0.0f, B_MENU_KEY, 0, 0.0f},
	});

	EXPECT_TRUE(messages_match(fHost.Messages(),
	                           {
	                               mouse(B_MOUSE_MOVED, 2010000, 0, 0.53474194f, 0.5f, B_COMMAND_KEY),
	                               mouse(B_MOUSE_MOVED, 2020000, 0, 0.53474194f, 0.44176817f, B_CONTROL_KEY),
	                               wheel(2020000, 0.0f, -1.0f),
	                               wheel(2030000, 0.0f, -1.0f), // each report's movement counts
	                               wheel(2040000, 0.0f, 0.0f),
	                           }));

	TabletState state = State();
	EXPECT_EQ(state.posX, quotient(5205, 10206));
	EXPECT_EQ(state.posY, quotient(3600, 7422));
	EXPECT_EQ(state.fakeMouseX, 0.53474194f);
	EXPECT_EQ(state.fakeMouseY, 0.44176817f);
	EXPECT_EQ(state.wheelY, 0.0f);
}

// The wheel message reads the clock again, after the pointer message has been handed over.
TEST_F(EventSynthesis, WheelMessageReadsTheClockAfterThePointerMessage)
{
	fHost.SetOnMessage([](const BMessage&) { platform::set_thread_clock(system_time() + 7); });
	Feed({3000000, true, 0, 1, 2000, 3000, 0.25f, 0, 0, 2.0f, 0.0f, 0.0f, 3.0f});

	EXPECT_TRUE(messages_match(fHost.Messages(), {
	                                                 pen(B_MOUSE_DOWN, 3000000, 1, quotient(2000, 10206),
	                                                     quotient(3000, 7422), 0.25f, 0, 0, 1),
	                                                 wheel(3000007, 3.0f, 2.0f),
	                                             }));
}

TEST_F(EventSynthesis, NothingWhileNotPolling)
{
	WacomTabletTestAccess::SetPolling(*fTablet, false);
	TabletState before = State();
	Feed({1000000, true, 0, 1, 9000, 200, 0.75f, B_SHIFT_KEY, 32, 1.0f, 0.5f, 0.25f, 1.0f});
	Feed({1000000, false, 1, 4, 100, 7000, 0.0f, B_SHIFT_KEY, 0, -1.0f});
	EXPECT_EQ(fHost.CountMessages(), 0u);
	TabletState after = State();
	after.hasContact = before.hasContact; // written by the test itself
	EXPECT_TRUE(after == before);
}

// Whole button masks are compared as numbers: 2 to 1 is a release, 1 to 3 a press.
TEST_F(EventSynthesis, MessageKindFollowsTheButtonMask)
{
	Feed({
	    {1000000, true, 0, 2, 1000, 2000, 0.125f},
	    {1010000, true, 0, 1, 1000, 2000, 0.125f},
	    {1020000, true, 0, 3, 1000, 2000, 0.125f},
	    {1030000, true, 0, 0, 1000, 2000, 0.125f},
	});
	float x = quotient(1000, 10206);
	float y = quotient(2000, 7422);
	EXPECT_TRUE(messages_match(fHost.Messages(), {
	                                                 pen(B_MOUSE_DOWN, 1000000, 2, x, y, 0.125f, 0, 0, 1),
	                                                 pen(B_MOUSE_UP, 1010000, 1, x, y, 0.125f, 0, 0, 0),
	                                                 pen(B_MOUSE_DOWN, 1020000, 3, x, y, 0.125f, 0, 0, 2),
	                                                 pen(B_MOUSE_UP, 1030000, 0, x, y, 0.125f, 0, 0, 0),
	                                             }));
}

// Presses count as one click sequence while each comes less than the click speed after the
// last; exactly the click speed apart starts a new sequence.
TEST_F(EventSynthesis, ClickCounting)
{
	struct Press {
		bigtime_t time;
		int32 clicks;
	};
	const Press presses[] = {
	    {1000000, 1}, {1249999, 2}, {1499998, 3}, {1749998, 1}, {1999997, 2}, {2249997, 1},
	};
	for (const Press& press : presses) {
		Feed({press.time, true, 0, 1, 1000, 2000, 0.5f});
		Feed({press.time + 1, true, 0, 0, 1000, 2000, 0.0f});
	}
	std::vector<BMessage> messages = fHost.Messages();
	ASSERT_EQ(messages.size(), 2 * std::size(presses));
	for (size_t i = 0; i < std::size(presses); i++) {
		int32 clicks = -1;
		EXPECT_EQ(messages[2 * i].what, (uint32)B_MOUSE_DOWN);
		EXPECT_EQ(messages[2 * i].FindInt32("clicks", &clicks), B_OK);
		EXPECT_EQ(clicks, presses[i].clicks) << "press " << i << " at " << presses[i].time;
		EXPECT_EQ(messages[2 * i + 1].FindInt32("clicks", &clicks), B_OK);
		EXPECT_EQ(clicks, 0);
	}
}

// The click speed is read at each press, as the owner holds it now.
TEST_F(EventSynthesis, ClickSpeedChangesTakeEffect)
{
	Feed({1000000, true, 0, 1, 1000, 2000, 0.5f});
	Feed({1000001, true, 0, 0, 1000, 2000, 0.0f});
	SetClickSpeed(1000);
	Feed({1001000, true, 0, 1, 1000, 2000, 0.5f});
	Feed({1001001, true, 0, 0, 1000, 2000, 0.0f});
	SetClickSpeed(1000000);
	Feed({1900000, true, 0, 1, 1000, 2000, 0.5f});

	std::vector<BMessage> messages = fHost.Messages();
	ASSERT_EQ(messages.size(), 5u);
	int32 clicks[3] = {-1, -1, -1};
	messages[0].FindInt32("clicks", &clicks[0]);
	messages[2].FindInt32("clicks", &clicks[1]);
	messages[4].FindInt32("clicks", &clicks[2]);
	EXPECT_EQ(clicks[0], 1);
	EXPECT_EQ(clicks[1], 1); // exactly 1000 after the last press
	EXPECT_EQ(clicks[2], 2);
}

// The modifiers take no part in deciding whether to send; the next message carries them.
TEST_F(EventSynthesis, ModifiersAloneSendNothing)
{
	Feed({1000000, false, 0, 1, 1000, 2000, 0.5f, B_SHIFT_KEY});
	Feed({1010000, true, 0, 1, 1000, 2000, 0.5f, B_SHIFT_KEY | B_CONTROL_KEY});
	Feed({1020000, true, 0, 1, 1000, 2000, 0.5f, B_CAPS_LOCK});
	Feed({1030000, true, 0, 1, 1000, 2000, 0.625f, B_NUM_LOCK | B_OPTION_KEY});
	float x = quotient(1000, 10206);
	float y = quotient(2000, 7422);
	EXPECT_TRUE(messages_match(fHost.Messages(),
	                           {
	                               pen(B_MOUSE_DOWN, 1000000, 1, x, y, 0.5f, 0, B_SHIFT_KEY, 1),
	                               pen(B_MOUSE_MOVED, 1030000, 1, x, y, 0.625f, 0, B_NUM_LOCK | B_OPTION_KEY),
	                           }));
}

// The eraser in use counts as one state: held still it sends nothing more.
TEST_F(EventSynthesis, EraserHeldStill)
{
	Feed({1000000, false, 0, 1, 1000, 2000, 0.5f, 0, 32});
	Feed({1010000, true, 0, 1, 1000, 2000, 0.5f, 0, 32});
	Feed({1020000, true, 0, 1, 1000, 2000, 0.5f, 0, 0});
	float x = quotient(1000, 10206);
	float y = quotient(2000, 7422);
	EXPECT_TRUE(messages_match(fHost.Messages(), {
	                                                 pen(B_MOUSE_DOWN, 1000000, 1, x, y, 0.5f, 32, 0, 1),
	                                                 pen(B_MOUSE_MOVED, 1020000, 1, x, y, 0.5f, 0, 0),
	                                             }));
}

// Pressure and tilt are compared as floats: one unit in the last place is a change.
TEST_F(EventSynthesis, SmallestPressureChangeIsSent)
{
	fTablet->SetDevice(12700, 10360, 3, 10);
	float pressure = 0.5f;
	float next = std::nextafter(pressure, 1.0f);
	Feed({1000000, false, 0, 1, 6350, 5180, pressure, 0, 0, 0.0f, 0.25f, -0.5f});
	Feed({1010000, true, 0, 1, 6350, 5180, next, 0, 0, 0.0f, 0.25f, -0.5f});
	Feed({1020000, true, 0, 1, 6350, 5180, next, 0, 0, 0.0f, 0.25f, -0.5f});
	Feed({1030000, true, 0, 1, 6350, 5180, next, 0, 0, 0.0f, 0.25f, std::nextafter(-0.5f, 0.0f)});
	EXPECT_TRUE(messages_match(
	    fHost.Messages(),
	    {
	        tilted_pen(B_MOUSE_DOWN, 1000000, 1, 0.5f, 0.5f, pressure, 0.25f, -0.5f, 0, 1),
	        tilted_pen(B_MOUSE_MOVED, 1010000, 1, 0.5f, 0.5f, next, 0.25f, -0.5f, 0),
	        tilted_pen(B_MOUSE_MOVED, 1030000, 1, 0.5f, 0.5f, next, 0.25f, std::nextafter(-0.5f, 0.0f), 0),
	    }));
}

// In absolute mode nothing limits the position to the extent.
TEST_F(EventSynthesis, PositionBeyondTheExtent)
{
	Feed({1000000, false, 0, 0, 20412, 14844 + 3711, 0.25f});
	EXPECT_TRUE(messages_match(fHost.Messages(), {pen(B_MOUSE_MOVED, 1000000, 0, 2.0f, 2.5f, 0.25f, 0, 0)}));
	EXPECT_EQ(State().fakeMouseX, 2.0f);
	EXPECT_EQ(State().fakeMouseY, 2.5f);
}

// Tilt is sent by the Intuos family in absolute mode only, also when it is 0.
TEST_F(EventSynthesis, TiltFieldsOnlyForTheIntuosPen)
{
	fTablet->SetDevice(12700, 10360, 3, 10);
	Feed({1000000, false, 0, 1, 6350, 2590, 0.5f});
	Feed({1010000, false, 1, 0, 6350, 2590, 0.0f, 0, 0, 0.0f, 0.0f, 0.0f});
	std::vector<BMessage> messages = fHost.Messages();
	EXPECT_TRUE(messages_match(messages,
	                           {
	                               tilted_pen(B_MOUSE_DOWN, 1000000, 1, 0.5f, 0.25f, 0.5f, 0.0f, 0.0f, 0, 1),
	                               mouse(B_MOUSE_UP, 1010000, 0, 0.5f, 0.25f, 0, 0),
	                           }));

	// Other families never send it.
	for (uint32 family : {1u, 2u, 4u}) {
		fHost.ClearMessages();
		WacomTablet tablet(fMaster.get());
		tablet.SetDevice(12700, 10360, family, 8);
		WacomTabletTestAccess::SetPolling(tablet, true);
		platform::set_thread_clock(2000000);
		tablet.SetStatus(0, 1, 6350, 2590, 0.5f, 0, 0, 0.0f, 0.0f, 0.75f, -0.25f);
		WacomTabletTestAccess::SetPolling(tablet, false);
		EXPECT_TRUE(
		    messages_match(fHost.Messages(), {pen(B_MOUSE_DOWN, 2000000, 1, 0.5f, 0.25f, 0.5f, 0, 0, 1)}))
		    << "family " << family;
	}
}

// A wheel that turns while nothing else changes sends a wheel message alone, one for every
// report that moves it (equal movements in a row included), and one with 0.0 when it stops;
// a wheel at rest sends nothing.
TEST_F(EventSynthesis, WheelAlone)
{
	Feed({1000000, false, 1, 0, 5103, 3711, 0.0f, 0, 0, 0.0f});
	Feed({1010000, true, 1, 0, 5103, 3711, 0.0f, 0, 0, 2.0f});
	Feed({1020000, true, 1, 0, 5103, 3711, 0.0f, 0, 0, 2.0f});
	Feed({1030000, true, 1, 0, 5103, 3711, 0.0f, 0, 0, -3.0f});
	Feed({1040000, true, 1, 0, 5103, 3711, 0.0f, 0, 0, 0.0f});
	Feed({1050000, true, 1, 0, 5103, 3711, 0.0f, 0, 0, 0.0f});
	EXPECT_TRUE(messages_match(fHost.Messages(), {
	                                                 wheel(1010000, 0.0f, 2.0f),
	                                                 wheel(1020000, 0.0f, 2.0f),
	                                                 wheel(1030000, 0.0f, -3.0f),
	                                                 wheel(1040000, 0.0f, 0.0f),
	                                             }));
}

// The filter holds each axis on its own, against the position of the last message, and the
// message carries the unfiltered position.
TEST_F(EventSynthesis, JitterFilterPerAxisAgainstTheLastMessage)
{
	// x moves by 10 counts (below 0.00125 of 10206), y by 20 (above 0.00167 of 7422).
	Feed({1000000, false, 0, 1, 5103, 3711, 0.5f});
	Feed({1010000, true, 0, 1, 5113, 3731, 0.5f});
	EXPECT_EQ(State().posX, 0.5f);
	EXPECT_EQ(State().posY, quotient(3731, 7422));
	// A slow drift along x: each step is small, the sum reaches the threshold at 13 counts.
	Feed({1020000, true, 0, 1, 5115, 3731, 0.5f});
	Feed({1030000, true, 0, 1, 5116, 3731, 0.5f});
	EXPECT_TRUE(messages_match(
	    fHost.Messages(),
	    {
	        pen(B_MOUSE_DOWN, 1000000, 1, 0.5f, 0.5f, 0.5f, 0, 0, 1),
	        pen(B_MOUSE_MOVED, 1010000, 1, quotient(5113, 10206), quotient(3731, 7422), 0.5f, 0, 0),
	        pen(B_MOUSE_MOVED, 1030000, 1, quotient(5116, 10206), quotient(3731, 7422), 0.5f, 0, 0),
	    }));
	// Without contact before it nothing is held back: one count is sent.
	fHost.ClearMessages();
	Feed({1040000, false, 0, 1, 5117, 3731, 0.5f});
	EXPECT_TRUE(messages_match(fHost.Messages(), {pen(B_MOUSE_MOVED, 1040000, 1, quotient(5117, 10206),
	                                                  quotient(3731, 7422), 0.5f, 0, 0)}));
}

TEST_F(EventSynthesis, RelativeCursorStopsAtTheEdges)
{
	Feed({1000000, true, 1, 0, 7000, 1000, 0.0f});
	Feed({1010000, true, 1, 0, 2000, 6000, 0.0f});
	EXPECT_TRUE(messages_match(fHost.Messages(), {
	                                                 mouse(B_MOUSE_MOVED, 1000000, 0, 1.0f, 0.0f, 0),
	                                                 mouse(B_MOUSE_MOVED, 1010000, 0, 0.0f, 1.0f, 0),
	                                             }));
}

// x and y differ in when the step is rounded: x enters the sum unrounded, y rounded to a float
// first. From a cursor at 0.3, 0.3, a movement of 58 counts along x and 65 along y is one where
// each rounding gives another cursor; the values are the independent model's (tools/model): the
// other roundings would give 0.311233342 for x and 0.319968373 for y.
TEST_F(EventSynthesis, RelativeStepRounding)
{
	WacomTabletTestAccess::SetFakeMouse(*fTablet, 0.3f, 0.3f);
	Feed({1000000, true, 1, 0, 5103 + 58, 3711 + 65, 0.0f});
	EXPECT_TRUE(
	    messages_match(fHost.Messages(), {mouse(B_MOUSE_MOVED, 1000000, 0, 0.311233371f, 0.319968402f, 0)}));
}

// After a report without contact the mouse moves nothing: it was carried, not slid.
TEST_F(EventSynthesis, RelativeCursorStaysAfterLosingContact)
{
	Feed({1000000, true, 1, 0, 5205, 3711, 0.0f});
	Feed({1010000, false, 1, 0, 9000, 1000, 0.0f});
	EXPECT_TRUE(messages_match(fHost.Messages(), {
	                                                 mouse(B_MOUSE_MOVED, 1000000, 0, 0.53474194f, 0.5f, 0),
	                                                 mouse(B_MOUSE_MOVED, 1010000, 0, 0.53474194f, 0.5f, 0),
	                                             }));
	EXPECT_EQ(State().posX, quotient(9000, 10206));
	EXPECT_EQ(State().posY, quotient(1000, 7422));
}

// A message sent for another reason applies a movement below the threshold, and again with
// each such message, as the recorded position stays where it was. The cursors are the
// independent model's (tools/model).
TEST_F(EventSynthesis, RelativeSubThresholdMovementRepeats)
{
	Feed({1000000, true, 1, 0, 5103, 3711, 0.0f});
	EXPECT_EQ(fHost.CountMessages(), 0u);
	// 10 counts to the right, below the threshold, with the button pressed and released.
	Feed({1010000, true, 1, 1, 5113, 3711, 0.0f});
	Feed({1020000, true, 1, 0, 5113, 3711, 0.0f});
	EXPECT_TRUE(
	    messages_match(fHost.Messages(), {
	                                         mouse(B_MOUSE_DOWN, 1010000, 1, 0.500333965f, 0.5f, 0, 1),
	                                         mouse(B_MOUSE_UP, 1020000, 0, 0.50066793f, 0.5f, 0, 0),
	                                     }));
	EXPECT_EQ(State().posX, 0.5f);
}

// A tablet that was never given a model normalises by an extent of 1 by 1. What a fresh tablet
// of each model does is in ModelMatrixTest.
TEST_F(EventSynthesis, TabletWithoutAModelUsesAUnitExtent)
{
	WacomTablet tablet(fMaster.get());
	WacomTabletTestAccess::SetPolling(tablet, true);
	platform::set_thread_clock(1000000);
	tablet.SetStatus(0, 0, 0.25f, 0.75f, 0.125f, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f);
	WacomTabletTestAccess::SetPolling(tablet, false);
	EXPECT_TRUE(
	    messages_match(fHost.Messages(), {pen(B_MOUSE_MOVED, 1000000, 0, 0.25f, 0.75f, 0.125f, 0, 0)}));
}

// SetDevice replaces the six model values and nothing else; the thresholds are those the
// independent model computes for the same extents (a square one keeps two different ones).
TEST(TabletState, SetDeviceReplacesTheModelValuesOnly)
{
	if (!reference_model_available())
		GTEST_SKIP() << "no Python interpreter for the independent model";
	std::vector<ReferenceModelRow> rows = reference_models();
	const ReferenceModelRow* square = find_reference_model(rows, 0x23);   // 30480 by 30480
	const ReferenceModelRow* smallest = find_reference_model(rows, 0x00); // 5040 by 3780
	ASSERT_TRUE(square != nullptr && smallest != nullptr);

	WacomTablet tablet(nullptr);
	tablet.SetDevice(30480, 30480, 3, 10);
	TabletState first = WacomTabletTestAccess::State(tablet);
	EXPECT_EQ(first.maxX, 30480.0f);
	EXPECT_EQ(first.maxY, 30480.0f);
	EXPECT_EQ(first.dataMode, 3u);
	EXPECT_EQ(first.dataBytes, 10);
	EXPECT_EQ(first.jitterX, square->jitterX);
	EXPECT_EQ(first.jitterY, square->jitterY);
	EXPECT_NE(first.jitterX, first.jitterY);

	tablet.SetContact(true);
	tablet.SetDevice(5040, 3780, 1, 7);
	TabletState second = WacomTabletTestAccess::State(tablet);
	EXPECT_EQ(second.maxX, 5040.0f);
	EXPECT_EQ(second.maxY, 3780.0f);
	EXPECT_EQ(second.dataMode, 1u);
	EXPECT_EQ(second.dataBytes, 7);
	EXPECT_EQ(second.jitterX, smallest->jitterX);
	EXPECT_EQ(second.jitterY, smallest->jitterY);
	TabletState rest = second;
	rest.maxX = first.maxX;
	rest.maxY = first.maxY;
	rest.dataMode = first.dataMode;
	rest.dataBytes = first.dataBytes;
	rest.jitterX = first.jitterX;
	rest.jitterY = first.jitterY;
	rest.hasContact = first.hasContact;
	EXPECT_TRUE(rest == first);
	EXPECT_TRUE(second.hasContact);
}

} // namespace
