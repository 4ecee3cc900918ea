// Messages as the add-on sends them (the worked examples of a Graphire pen and mouse, an
// Intuos pen with tilt, a PL pen) against the events the kernel's driver gives for the same
// tablet state, tool change and proximity included.
#include "EvdevMapper.h"

#include <AppDefs.h>
#include <Message.h>

#include <linux/input-event-codes.h>

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

using namespace desktop;

namespace desktop {

void PrintTo(const EvdevEvent& event, std::ostream* out)
{
	*out << "{" << event.type << ", " << event.code << ", " << event.value << "}";
}

} // namespace desktop

namespace {

struct Pen {
	uint32 what;
	int32 buttons;
	float x, y, pressure;
	int32 eraser = 0;
	float tiltX = 0.0f, tiltY = 0.0f;
	bool tilt = false;
};

BMessage pen_message(const Pen& pen)
{
	BMessage message(pen.what);
	message.AddInt64("when", 1000000);
	message.AddInt32("buttons", pen.buttons);
	message.AddFloat("x", pen.x);
	message.AddFloat("y", pen.y);
	message.AddFloat("be:tablet_x", pen.x);
	message.AddFloat("be:tablet_y", pen.y);
	message.AddFloat("be:tablet_pressure", pen.pressure);
	message.AddInt32("be:tablet_eraser", pen.eraser);
	if (pen.tilt) {
		message.AddFloat("be:tablet_tilt_x", pen.tiltX);
		message.AddFloat("be:tablet_tilt_y", pen.tiltY);
	}
	message.AddInt32("modifiers", 0);
	if (pen.what != B_MOUSE_MOVED)
		message.AddInt32("clicks", pen.what == B_MOUSE_DOWN ? 1 : 0);
	return message;
}

BMessage mouse_message(uint32 what, int32 buttons, float x, float y)
{
	BMessage message(what);
	message.AddInt64("when", 1000000);
	message.AddInt32("buttons", buttons);
	message.AddFloat("x", x);
	message.AddFloat("y", y);
	message.AddFloat("be:tablet_x", x);
	message.AddFloat("be:tablet_y", y);
	message.AddInt32("modifiers", 0);
	return message;
}

BMessage wheel_message(float y)
{
	BMessage message(B_MOUSE_WHEEL_CHANGED);
	message.AddInt64("when", 1000000);
	message.AddFloat("be:wheel_delta_x", 0.0f);
	message.AddFloat("be:wheel_delta_y", y);
	return message;
}

TabletLayout layout(uint16 product)
{
	return *tablet_layout(kWacomVendor, product, SizeLookup());
}

const EvdevEvent kSyn = {EV_SYN, SYN_REPORT, 0};

EvdevEvent key(uint16 code, int32 value)
{
	return {EV_KEY, code, value};
}

EvdevEvent abs(uint16 code, int32 value)
{
	return {EV_ABS, code, value};
}

struct Step {
	BMessage message;
	bigtime_t at;
	std::vector<EvdevEvent> expected;
};

void play(EvdevMapper& mapper, const std::vector<Step>& steps)
{
	for (size_t i = 0; i < steps.size(); i++) {
		SCOPED_TRACE(testing::Message() << "message " << i);
		EXPECT_EQ(mapper.Map(steps[i].message, steps[i].at), steps[i].expected);
	}
}

TEST(EvdevMapper, GraphirePenStrokeEraserAndProximityOut)
{
	EvdevMapper mapper(layout(0x10)); // 10206 x 7422, pressure count / 511
	play(mapper,
	     {
	         // Down at the centre with 256/511 pressure: the pen comes in.
	         {pen_message({B_MOUSE_DOWN, 1, 0.5f, 0.5f, 0.50097847f}),
	          0,
	          {key(BTN_TOOL_PEN, 1), abs(ABS_X, 5103), abs(ABS_Y, 3711), abs(ABS_PRESSURE, 256),
	           key(BTN_TOUCH, 1), kSyn}},
	         // 5120 / 10206 across: only X moves.
	         {pen_message({B_MOUSE_MOVED, 1, 0.50166571f, 0.5f, 0.50097847f}),
	          10000,
	          {abs(ABS_X, 5120), kSyn}},
	         // The side switch with the tip down.
	         {pen_message({B_MOUSE_DOWN, 3, 0.50166571f, 0.5f, 1.0f}),
	          20000,
	          {abs(ABS_PRESSURE, 511), key(BTN_STYLUS, 1), kSyn}},
	         // Lifted, hovering; the second switch.
	         {pen_message({B_MOUSE_UP, 4, 0.50166571f, 0.5f, 0.0f}),
	          30000,
	          {abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), key(BTN_STYLUS, 0), key(BTN_STYLUS2, 1), kSyn}},
	         // Turned round: the pen leaves in a frame of its own, the eraser comes.
	         {pen_message({B_MOUSE_DOWN, 1, 0.25f, 0.75f, 0.25048923f, 32}),
	          40000,
	          {key(BTN_STYLUS2, 0), key(BTN_TOOL_PEN, 0), kSyn, key(BTN_TOOL_RUBBER, 1), abs(ABS_X, 2552),
	           abs(ABS_Y, 5567), abs(ABS_PRESSURE, 128), key(BTN_TOUCH, 1), kSyn}},
	     });
	// The eraser rests on the tablet, saying nothing: it stays in with its tip held.
	EXPECT_EQ(mapper.Deadline(), 40000 + EvdevMapper::kHeldTimeout);
	EXPECT_TRUE(mapper.Idle(40000 + EvdevMapper::kHeldTimeout - 1).empty());
	EXPECT_EQ(mapper.Tool(), BTN_TOOL_RUBBER);
	// Lifted: silent for less than the timeout, still in; then out.
	EXPECT_EQ(mapper.Map(pen_message({B_MOUSE_UP, 0, 0.25f, 0.75f, 0.0f, 32}), 3000000),
	          (std::vector<EvdevEvent>{abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), kSyn}));
	EXPECT_EQ(mapper.Deadline(), 3000000 + EvdevMapper::kProximityTimeout);
	EXPECT_TRUE(mapper.Idle(3000000 + EvdevMapper::kProximityTimeout - 1).empty());
	EXPECT_EQ(mapper.Idle(3000000 + EvdevMapper::kProximityTimeout),
	          (std::vector<EvdevEvent>{key(BTN_TOOL_RUBBER, 0), kSyn}));
	EXPECT_FALSE(mapper.Deadline().has_value());
	EXPECT_EQ(mapper.Tool(), 0);
	// The next message brings the pen back with only what changed since.
	EXPECT_EQ(mapper.Map(pen_message({B_MOUSE_MOVED, 0, 0.25f, 0.75f, 0.0f}), 3500000),
	          (std::vector<EvdevEvent>{key(BTN_TOOL_PEN, 1), kSyn}));
}

// A tool with a button or its tip held stays in through a silence longer than the proximity
// timeout (the add-on sends nothing while nothing changes); once all are released, the short
// timeout applies again. Each step is followed by a look well beyond the short timeout:
// nothing while something is held.
struct HeldCase {
	const char* name;
	uint16 product;
	std::vector<Step> steps; // the last one releases everything
	std::vector<EvdevEvent> out;
};

TEST(EvdevMapper, AHeldButtonOrTipKeepsTheToolInThroughSilence)
{
	const bigtime_t kLong = 5 * EvdevMapper::kProximityTimeout;
	const HeldCase cases[] = {
	    {"Graphire pen, the tip resting still",
	     0x10,
	     {{pen_message({B_MOUSE_DOWN, 1, 0.25f, 0.75f, 0.50097847f}),
	       0,
	       {key(BTN_TOOL_PEN, 1), abs(ABS_X, 2552), abs(ABS_Y, 5567), abs(ABS_PRESSURE, 256),
	        key(BTN_TOUCH, 1), kSyn}},
	      {pen_message({B_MOUSE_UP, 0, 0.25f, 0.75f, 0.0f}),
	       1000000,
	       {abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), kSyn}}},
	     {key(BTN_TOOL_PEN, 0), kSyn}},
	    {"Graphire pen hovering, the side switch held",
	     0x10,
	     {{pen_message({B_MOUSE_DOWN, 2, 0.09798158f, 0.26946915f, 0.0f}),
	       0,
	       {key(BTN_TOOL_PEN, 1), abs(ABS_X, 1000), abs(ABS_Y, 2000), abs(ABS_PRESSURE, 0),
	        key(BTN_STYLUS, 1), kSyn}},
	      {pen_message({B_MOUSE_UP, 0, 0.09798158f, 0.26946915f, 0.0f}),
	       1000000,
	       {key(BTN_STYLUS, 0), kSyn}}},
	     {key(BTN_TOOL_PEN, 0), kSyn}},
	    {"Graphire mouse, a drag with left and middle paused",
	     0x10,
	     {{mouse_message(B_MOUSE_DOWN, 5, 0.29394474f, 0.53894638f),
	       0,
	       {key(BTN_TOOL_MOUSE, 1), abs(ABS_X, 3000), abs(ABS_Y, 4000), key(BTN_LEFT, 1), key(BTN_MIDDLE, 1),
	        kSyn}},
	      // The middle button let go: the left one still holds the mouse in.
	      {mouse_message(B_MOUSE_UP, 1, 0.29394474f, 0.53894638f), 1000000, {key(BTN_MIDDLE, 0), kSyn}},
	      {mouse_message(B_MOUSE_UP, 0, 0.29394474f, 0.53894638f), 2000000, {key(BTN_LEFT, 0), kSyn}}},
	     {key(BTN_TOOL_MOUSE, 0), kSyn}},
	    {"Intuos2 pen, the tip and the second switch; the tip lifted first",
	     0x42,
	     {{pen_message(
	           {B_MOUSE_DOWN, 5, 0.49212598f, 0.06648936f, 0.50146627f, 0, 0.328125f, -0.078125f, true}),
	       0,
	       {key(BTN_TOOL_PEN, 1), abs(ABS_X, 10000), abs(ABS_Y, 1000), abs(ABS_PRESSURE, 513),
	        abs(ABS_TILT_X, 21), abs(ABS_TILT_Y, -5), key(BTN_TOUCH, 1), key(BTN_STYLUS2, 1), kSyn}},
	      {pen_message({B_MOUSE_UP, 4, 0.49212598f, 0.06648936f, 0.0f, 0, 0.328125f, -0.078125f, true}),
	       1000000,
	       {abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), kSyn}},
	      {pen_message({B_MOUSE_UP, 0, 0.49212598f, 0.06648936f, 0.0f, 0, 0.328125f, -0.078125f, true}),
	       2000000,
	       {key(BTN_STYLUS2, 0), kSyn}}},
	     {key(BTN_TOOL_PEN, 0), kSyn}},
	};
	for (const HeldCase& held : cases) {
		SCOPED_TRACE(held.name);
		EvdevMapper mapper(layout(held.product));
		for (size_t i = 0; i < held.steps.size(); i++) {
			SCOPED_TRACE(testing::Message() << "message " << i);
			const Step& step = held.steps[i];
			EXPECT_EQ(mapper.Map(step.message, step.at), step.expected);
			if (i + 1 < held.steps.size()) {
				EXPECT_EQ(mapper.Deadline(), step.at + EvdevMapper::kHeldTimeout);
				EXPECT_TRUE(mapper.Idle(step.at + kLong).empty());
				EXPECT_NE(mapper.Tool(), 0);
			}
		}
		bigtime_t last = held.steps.back().at;
		EXPECT_EQ(mapper.Deadline(), last + EvdevMapper::kProximityTimeout);
		EXPECT_TRUE(mapper.Idle(last + EvdevMapper::kProximityTimeout - 1).empty());
		EXPECT_EQ(mapper.Idle(last + EvdevMapper::kProximityTimeout), held.out);
		EXPECT_EQ(mapper.Tool(), 0);
	}
}

// Held longer than kHeldTimeout without a word, or taken out of range with a button held (the
// add-on says neither), a tool leaves with everything it holds released.
TEST(EvdevMapper, ASilenceLongerThanTheHeldTimeoutReleasesWhatIsHeld)
{
	EvdevMapper mapper(layout(0x10));
	play(mapper, {{pen_message({B_MOUSE_DOWN, 3, 0.09798158f, 0.26946915f, 0.25048923f}),
	               500000,
	               {key(BTN_TOOL_PEN, 1), abs(ABS_X, 1000), abs(ABS_Y, 2000), abs(ABS_PRESSURE, 128),
	                key(BTN_TOUCH, 1), key(BTN_STYLUS, 1), kSyn}}});
	EXPECT_TRUE(mapper.Idle(500000 + EvdevMapper::kHeldTimeout - 1).empty());
	EXPECT_EQ(mapper.Idle(500000 + EvdevMapper::kHeldTimeout),
	          (std::vector<EvdevEvent>{key(BTN_TOUCH, 0), key(BTN_STYLUS, 0), abs(ABS_PRESSURE, 0),
	                                   key(BTN_TOOL_PEN, 0), kSyn}));
	EXPECT_EQ(mapper.Tool(), 0);
	EXPECT_FALSE(mapper.Deadline().has_value());
}

TEST(EvdevMapper, GraphireMouseButtonsWheelAndLeave)
{
	EvdevMapper mapper(layout(0x10));
	play(mapper, {
	                 {mouse_message(B_MOUSE_MOVED, 0, 0.53474194f, 0.5f),
	                  0,
	                  {key(BTN_TOOL_MOUSE, 1), abs(ABS_X, 5458), abs(ABS_Y, 3711), kSyn}},
	                 {mouse_message(B_MOUSE_DOWN, 2, 0.53474194f, 0.44176817f),
	                  10000,
	                  {abs(ABS_Y, 3279), key(BTN_RIGHT, 1), kSyn}},
	                 // The wheel turned towards the user (-1 from the add-on): the kernel's +1.
	                 {wheel_message(-1.0f), 10000, {{EV_REL, REL_WHEEL, 1}, kSyn}},
	                 // The wheel stopped: nothing to say.
	                 {wheel_message(0.0f), 20000, {}},
	                 {wheel_message(2.0f), 30000, {{EV_REL, REL_WHEEL, -2}, kSyn}},
	                 {mouse_message(B_MOUSE_DOWN, 7, 0.53474194f, 0.44176817f),
	                  40000,
	                  {key(BTN_LEFT, 1), key(BTN_MIDDLE, 1), kSyn}},
	             });
	EXPECT_EQ(mapper.Leave(), (std::vector<EvdevEvent>{key(BTN_LEFT, 0), key(BTN_RIGHT, 0),
	                                                   key(BTN_MIDDLE, 0), key(BTN_TOOL_MOUSE, 0), kSyn}));
	EXPECT_TRUE(mapper.Leave().empty());
}

TEST(EvdevMapper, AWheelWithoutAPointerMessageBringsTheMouseIn)
{
	EvdevMapper mapper(layout(0x10));
	mapper.Map(pen_message({B_MOUSE_MOVED, 0, 0.5f, 0.5f, 0.0f}), 0);
	EXPECT_EQ(mapper.Map(wheel_message(1.0f), 1000),
	          (std::vector<EvdevEvent>{
	              key(BTN_TOOL_PEN, 0), kSyn, key(BTN_TOOL_MOUSE, 1), {EV_REL, REL_WHEEL, -1}, kSyn}));
}

TEST(EvdevMapper, IntuosTiltPlPressureAndPenPartnerScales)
{
	// Intuos2 6x8 (20320 x 15040): 513/1023 pressure, tilt 0.328125 and 0.078125 (21 and 5 of 64).
	EvdevMapper intuos(layout(0x42));
	Pen tilted = {B_MOUSE_DOWN, 1, 0.49212598f, 0.06648936f, 0.50146627f, 0, 0.328125f, 0.078125f, true};
	EXPECT_EQ(intuos.Map(pen_message(tilted), 0),
	          (std::vector<EvdevEvent>{key(BTN_TOOL_PEN, 1), abs(ABS_X, 10000), abs(ABS_Y, 1000),
	                                   abs(ABS_PRESSURE, 513), abs(ABS_TILT_X, 21), abs(ABS_TILT_Y, 5),
	                                   key(BTN_TOUCH, 1), kSyn}));
	tilted = {B_MOUSE_MOVED, 1, 0.49212598f, 0.06648936f, 0.50146627f, 0, -1.0f, -0.015625f, true};
	EXPECT_EQ(intuos.Map(pen_message(tilted), 1000),
	          (std::vector<EvdevEvent>{abs(ABS_TILT_X, -64), abs(ABS_TILT_Y, -1), kSyn}));

	// PL500: pressure over 255 (0.4 is 102), 6144 x 4608 counts; buttons 1, 2, 4.
	EvdevMapper pl(layout(0x31));
	EXPECT_EQ(pl.Map(pen_message({B_MOUSE_DOWN, 7, 0.5f, 0.25f, 0.4f}), 0),
	          (std::vector<EvdevEvent>{key(BTN_TOOL_PEN, 1), abs(ABS_X, 3072), abs(ABS_Y, 1152),
	                                   abs(ABS_PRESSURE, 102), key(BTN_TOUCH, 1), key(BTN_STYLUS, 1),
	                                   key(BTN_STYLUS2, 1), kSyn}));

	// PenPartner: pressure (P + 120) / 240, so 0.5 is 120; 2500 x 1890 of 5040 x 3780.
	EvdevMapper penPartner(layout(0x00));
	EXPECT_EQ(penPartner.Map(pen_message({B_MOUSE_DOWN, 3, 0.49603175f, 0.5f, 0.5f}), 0),
	          (std::vector<EvdevEvent>{key(BTN_TOOL_PEN, 1), abs(ABS_X, 2500), abs(ABS_Y, 1890),
	                                   abs(ABS_PRESSURE, 120), key(BTN_TOUCH, 1), key(BTN_STYLUS, 1), kSyn}));
}

// Positions on the kernel's range: the pen's normalised position times the add-on's extent is
// the tablet's count, beyond 1.0 where the add-on's extent is smaller than the tablet's; the
// mouse's cursor spans the whole range; nothing leaves the declared range (the axis' edge).
struct RangeCase {
	const char* name;
	uint16 product;
	BMessage message;
	std::vector<EvdevEvent> expected;
};

TEST(EvdevMapper, ValuesLieOnTheDeclaredRanges)
{
	const RangeCase cases[] = {
	    // Intuos 4x5: the add-on's 10360 high, the tablet's 10600: 10590 counts read 1.022.
	    {"Intuos 4x5, the bottom strip",
	     0x20,
	     pen_message({B_MOUSE_MOVED, 0, 0.25f, 1.02220077f, 0.0f, 0, 0.0f, 0.0f, true}),
	     {key(BTN_TOOL_PEN, 1), abs(ABS_X, 3175), abs(ABS_Y, 10590), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 0),
	      abs(ABS_TILT_Y, 0), kSyn}},
	    // Beyond the tablet on every axis: each held at its edge.
	    {"Intuos 4x5, beyond every edge",
	     0x20,
	     pen_message({B_MOUSE_DOWN, 1, -0.02f, 1.1f, 1.25f, 0, 1.5f, -1.5f, true}),
	     {key(BTN_TOOL_PEN, 1), abs(ABS_X, 0), abs(ABS_Y, 10600), abs(ABS_PRESSURE, 1023),
	      abs(ABS_TILT_X, 63), abs(ABS_TILT_Y, -64), key(BTN_TOUCH, 1), kSyn}},
	    // Intuos2 12x18: the add-on's 47720 wide, the tablet's 45720; 31000 of the add-on's 30480.
	    {"Intuos2 12x18, the right and bottom edges",
	     0x45,
	     pen_message({B_MOUSE_MOVED, 0, 1.0f, 1.01706037f, 0.0f, 0, 0.0f, 0.0f, true}),
	     {key(BTN_TOOL_PEN, 1), abs(ABS_X, 45720), abs(ABS_Y, 31000), abs(ABS_PRESSURE, 0),
	      abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, 0), kSyn}},
	    // Graphire2 5x7: the add-on's 10206 x 7422 of the tablet's 13918 x 10206.
	    {"Graphire2 5x7 pen, far corner",
	     0x12,
	     pen_message({B_MOUSE_MOVED, 0, 1.27376053f, 1.34734573f, 0.0f}),
	     {key(BTN_TOOL_PEN, 1), abs(ABS_X, 13000), abs(ABS_Y, 10000), abs(ABS_PRESSURE, 0), kSyn}},
	    {"Graphire2 5x7 mouse, the cursor at the right edge",
	     0x12,
	     mouse_message(B_MOUSE_MOVED, 0, 1.0f, 0.25f),
	     {key(BTN_TOOL_MOUSE, 1), abs(ABS_X, 13918), abs(ABS_Y, 2552), kSyn}},
	};
	for (const RangeCase& range : cases) {
		SCOPED_TRACE(range.name);
		EvdevMapper mapper(layout(range.product));
		EXPECT_EQ(mapper.Map(range.message, 0), range.expected);
	}
}

TEST(EvdevMapper, WhatTheLayoutLacksIsNotInvented)
{
	// An Intuos has no eraser or mouse in the add-on's reading: such a message stays the pen.
	EvdevMapper intuos(layout(0x20));
	std::vector<EvdevEvent> events = intuos.Map(pen_message({B_MOUSE_MOVED, 0, 0.5f, 0.5f, 0.0f, 32}), 0);
	ASSERT_FALSE(events.empty());
	EXPECT_EQ(events.front(), key(BTN_TOOL_PEN, 1));
	EXPECT_TRUE(intuos.Map(wheel_message(1.0f), 10).empty());
	// A message of another kind says nothing.
	BMessage other('abcd');
	EXPECT_TRUE(intuos.Map(other, 20).empty());
}

} // namespace
