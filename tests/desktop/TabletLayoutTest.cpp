// The tablets' evdev layout against the kernel's own figures for the same tablets
// (drivers/hid/wacom_wac.c: names, resolutions) and libwacom's sizes.
#include "TabletLayout.h"

#include <linux/input.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "UinputDevice.h"

using namespace desktop;

namespace desktop {

// Checks which tablets get a layout and what their evdev devices then declare. Tables of expected
// figures are run through tablet_layout, whose result is compared field by field or handed to
// evdev_capabilities for its axes, keys and properties. The size lookup is a parameter, so a test
// can supply none or made-up sizes; one test alone asks the machine's libwacom database. PrintTo
// lets gtest show an axis readably when a comparison fails, and gtest finds it by
// argument-dependent lookup, so it has to stay in the namespace of AbsAxis.
void PrintTo(const AbsAxis& axis, std::ostream* out)
{
	*out << "{code " << axis.code << ", " << axis.minimum << ".." << axis.maximum << ", fuzz " << axis.fuzz
	     << ", flat " << axis.flat << ", resolution " << axis.resolution << "}";
}

} // namespace desktop

namespace {

// One expected layout. The rows fill it by position and most fields are int32, so swapping two
// fields here would still compile and silently compare the wrong figures.
struct LayoutCase {
	uint16 product;
	const char* name;
	int32 family;
	// Kept apart from maxX and maxY because the two sources disagree for some models: product 0x20
	// has an extent of 10360 in y but a kernel maximum of 10600.
	int32 extentX, extentY; // the add-on's
	int32 maxX, maxY;       // the kernel's
	int32 resolution;       // the kernel's, both axes
	int32 pressureMax;
	// In the rows below these go with the family: tilt only in 3, mouse only in 2, direct only in
	// 4, and an eraser in each but 3.
	bool tilt, eraser, mouse, direct;
};

const LayoutCase kLayouts[] = {
    {0x00, "Wacom Penpartner Pen", 1, 5040, 3780, 5040, 3780, 40, 240, false, true, false, false},
    {0x10, "Wacom Graphire Pen", 2, 10206, 7422, 10206, 7422, 80, 511, false, true, true, false},
    // The add-on gives the Graphire2 5x7 the 4x5's extent; the tablet reports the kernel's.
    {0x12, "Wacom Graphire2 5x7 Pen", 2, 10206, 7422, 13918, 10206, 80, 511, false, true, true, false},
    {0x20, "Wacom Intuos 4x5 Pen", 3, 12700, 10360, 12700, 10600, 100, 1023, true, false, false, false},
    {0x24, "Wacom Intuos 12x18 Pen", 3, 47720, 30480, 45720, 31680, 100, 1023, true, false, false, false},
    {0x30, "Wacom PL400 Pen", 4, 5408, 4056, 5408, 4056, 20, 255, false, true, false, true},
    {0x35, "Wacom PL800 Pen", 4, 7220, 5780, 7220, 5780, 20, 255, false, true, false, true},
    {0x44, "Wacom Intuos2 12x12 Pen", 3, 30480, 30480, 30480, 31680, 100, 1023, true, false, false, false},
};

TEST(TabletLayout, EachFamilyLaidOutAsTheKernelDoesWithTheBuiltInSizes)
{
	for (const LayoutCase& expected : kLayouts) {
		SCOPED_TRACE(testing::Message() << "product 0x" << std::hex << expected.product);
		// An empty SizeLookup offers no physical size, so the resolution has to come from the
		// built-in figures; the sizeFromLibwacom check below confirms it.
		std::optional<TabletLayout> layout = tablet_layout(kWacomVendor, expected.product, SizeLookup());
		// An ASSERT leaves the whole test at the first missing layout, because the lines after it
		// dereference the optional; later rows are then not tried.
		ASSERT_TRUE(layout.has_value());
		EXPECT_EQ(layout->name, expected.name);
		EXPECT_EQ(layout->family, expected.family);
		EXPECT_EQ(layout->extentX, expected.extentX);
		EXPECT_EQ(layout->extentY, expected.extentY);
		EXPECT_EQ(layout->maxX, expected.maxX);
		EXPECT_EQ(layout->maxY, expected.maxY);
		EXPECT_EQ(layout->resolutionX, expected.resolution);
		EXPECT_EQ(layout->resolutionY, expected.resolution);
		EXPECT_EQ(layout->pressureMax, expected.pressureMax);
		EXPECT_EQ(layout->tilt, expected.tilt);
		EXPECT_EQ(layout->eraser, expected.eraser);
		EXPECT_EQ(layout->mouse, expected.mouse);
		EXPECT_EQ(layout->direct, expected.direct);
		EXPECT_FALSE(layout->sizeFromLibwacom);
	}
}

TEST(TabletLayout, LibwacomsWholeInchesDoNotOverrideTheKernelsResolution)
{
	// libwacom's Graphire: 5 x 4 inches (73 units/mm of 7422 counts high); its Graphire2 5x7:
	// 7 x 5 inches. The kernel's 80 units/mm stand for both, on both axes.
	SizeLookup lookup = [](uint16 vendor, uint16 product) -> std::optional<PhysicalSize> {
		if (vendor == kWacomVendor && product == 0x10)
			return PhysicalSize{5 * 25.4, 4 * 25.4};
		// Taken at its word, this size would give 13918 / 177.8, about 78 units/mm in x, and 10206
		// / 127, about 80, in y. The test expects 80 for both.
		if (vendor == kWacomVendor && product == 0x12)
			return PhysicalSize{7 * 25.4, 5 * 25.4};
		return std::nullopt;
	};
	for (uint16 product : {0x10, 0x12}) {
		SCOPED_TRACE(testing::Message() << "product 0x" << std::hex << product);
		std::optional<TabletLayout> layout = tablet_layout(kWacomVendor, product, lookup);
		ASSERT_TRUE(layout.has_value());
		EXPECT_FALSE(layout->sizeFromLibwacom);
		EXPECT_EQ(layout->resolutionX, 80);
		EXPECT_EQ(layout->resolutionY, 80);
	}
}

TEST(TabletLayout, DevicesThatAreNoSupportedTabletHaveNone)
{
	// The ids sit right beside the supported ranges: 0x13, 0x25, 0x36 and 0x46 are one past an
	// end, 0x40 one before a start. The last pair is a supported product id under another vendor,
	// so the vendor must count too.
	const std::pair<uint16, uint16> others[] = {{0x056a, 0x13}, {0x056a, 0x25}, {0x056a, 0x36},
	                                            {0x056a, 0x40}, {0x056a, 0x46}, {0x046d, 0x10}};
	for (auto [vendor, product] : others) {
		EXPECT_FALSE(tablet_layout(vendor, product, SizeLookup()).has_value()) << vendor << ":" << product;
		EXPECT_FALSE(tablet_model_name(vendor, product).has_value());
	}
	// value_or turns a missing name into a plain mismatch. This name ends in USB, unlike the
	// layout's, which ends in Pen.
	EXPECT_EQ(tablet_model_name(0x056a, 0x11).value_or(""), "Wacom Graphire2 4x5\" USB");
}

TEST(TabletLayout, LibwacomKnowsTheGraphireButNotThePenPartner)
{
	std::optional<PhysicalSize> graphire = libwacom_size(kWacomVendor, 0x10);
	// The Graphire doubles as the probe for a database. Once it is found, the empty answer for
	// product 0x00 below means that tablet is not listed, rather than that nothing could be read.
	if (!graphire)
		GTEST_SKIP() << "no libwacom database on this machine";
	EXPECT_DOUBLE_EQ(graphire->widthMm, 127.0);  // 5 inches
	EXPECT_DOUBLE_EQ(graphire->heightMm, 101.6); // 4 inches
	EXPECT_FALSE(libwacom_size(kWacomVendor, 0x00).has_value());
}

// Every supported model's axes as its evdev device declares them, against the kernel's own
// figures (drivers/hid/wacom_wac.c of Linux 6.1: wacom_features_0xNN's x_max, y_max and the
// family's resolution: PENPRTN 40, GRAPHIRE 80, INTUOS 100, PL 20 units/mm). The pressure's
// top is the add-on's count (240 for product 0, 255 for the PL models), not the kernel's.
struct DeclaredAxes {
	uint16 product;
	int32 maxX, maxY, resolution, pressureMax;
	bool tilt;
};

// A newly supported model with an id up to 0xff needs a row here, or the sweep at the end of the
// next test fails.
const DeclaredAxes kEveryModel[] = {
    {0x00, 5040, 3780, 40, 240, false},    {0x10, 10206, 7422, 80, 511, false},
    {0x11, 10206, 7422, 80, 511, false},   {0x12, 13918, 10206, 80, 511, false},
    {0x20, 12700, 10600, 100, 1023, true}, {0x21, 20320, 16240, 100, 1023, true},
    {0x22, 30480, 24060, 100, 1023, true}, {0x23, 30480, 31680, 100, 1023, true},
    {0x24, 45720, 31680, 100, 1023, true}, {0x30, 5408, 4056, 20, 255, false},
    {0x31, 6144, 4608, 20, 255, false},    {0x32, 6126, 4604, 20, 255, false},
    {0x33, 6260, 5016, 20, 255, false},    {0x34, 6144, 4608, 20, 255, false},
    {0x35, 7220, 5780, 20, 255, false},    {0x41, 12700, 10600, 100, 1023, true},
    {0x42, 20320, 16240, 100, 1023, true}, {0x43, 30480, 24060, 100, 1023, true},
    {0x44, 30480, 31680, 100, 1023, true}, {0x45, 45720, 31680, 100, 1023, true},
};

TEST(EvdevCapabilities, EveryModelDeclaresTheKernelsRangesAndResolutions)
{
	for (const DeclaredAxes& model : kEveryModel) {
		SCOPED_TRACE(testing::Message() << "product 0x" << std::hex << model.product);
		std::optional<TabletLayout> layout = tablet_layout(kWacomVendor, model.product, SizeLookup());
		ASSERT_TRUE(layout.has_value());
		// The fields run code, minimum, maximum, fuzz, flat, resolution. Vectors compare in order,
		// so the device must declare X, Y and pressure first, with the two tilt axes after them.
		std::vector<AbsAxis> expected = {{ABS_X, 0, model.maxX, 4, 0, model.resolution},
		                                 {ABS_Y, 0, model.maxY, 4, 0, model.resolution},
		                                 {ABS_PRESSURE, 0, model.pressureMax, 0, 0, 0}};
		if (model.tilt) {
			expected.push_back({ABS_TILT_X, -64, 63, 1, 0, 57});
			expected.push_back({ABS_TILT_Y, -64, 63, 1, 0, 57});
		}
		EXPECT_EQ(evdev_capabilities(*layout, 0).axes, expected);
	}
	// The table covers every supported model.
	for (int product = 0; product <= 0xff; product++) {
		// Checked both ways: the 20 listed ids must have a layout and the other 236 up to 0xff
		// must have none. A failure prints the id in decimal, 0x42 as 66.
		bool listed = std::any_of(std::begin(kEveryModel), std::end(kEveryModel),
		                          [&](const DeclaredAxes& model) { return model.product == product; });
		EXPECT_EQ(tablet_layout(kWacomVendor, uint16(product), SizeLookup()).has_value(), listed) << product;
	}
}

bool has(const std::vector<uint16>& codes, uint16 code)
{
	return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(EvdevCapabilities, ToolsAxesAndPropertiesFollowTheFamily)
{
	// The second argument comes back as the version; a nonzero value shows that it is really
	// carried over.
	EvdevCapabilities graphire = evdev_capabilities(*tablet_layout(kWacomVendor, 0x10, SizeLookup()), 0x0314);
	EXPECT_EQ(graphire.name, "Wacom Graphire Pen");
	EXPECT_EQ(graphire.bustype, BUS_USB);
	EXPECT_EQ(graphire.vendor, 0x056a);
	EXPECT_EQ(graphire.product, 0x10);
	EXPECT_EQ(graphire.version, 0x0314);
	for (uint16 key : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOOL_MOUSE, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2,
	                   BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
		EXPECT_TRUE(has(graphire.keys, key)) << key;
	// The braces make a list holding the one code. Comparing the whole list also rules out any
	// further relative axis.
	EXPECT_EQ(graphire.relative, std::vector<uint16>{REL_WHEEL});
	EXPECT_EQ(graphire.properties, std::vector<uint16>{INPUT_PROP_POINTER});
	// Three axes mean no tilt. It is an ASSERT because the lines below index the vector.
	ASSERT_EQ(graphire.axes.size(), 3u);
	EXPECT_EQ(graphire.axes[0], (AbsAxis{ABS_X, 0, 10206, 4, 0, 80}));
	EXPECT_EQ(graphire.axes[1], (AbsAxis{ABS_Y, 0, 7422, 4, 0, 80}));
	EXPECT_EQ(graphire.axes[2], (AbsAxis{ABS_PRESSURE, 0, 511, 0, 0, 0}));

	// An Intuos has neither eraser nor mouse in its layout, so both tools and the mouse's wheel
	// must be gone, while tilt adds axes 3 and 4.
	EvdevCapabilities intuos = evdev_capabilities(*tablet_layout(kWacomVendor, 0x42, SizeLookup()), 0);
	EXPECT_FALSE(has(intuos.keys, BTN_TOOL_RUBBER));
	EXPECT_FALSE(has(intuos.keys, BTN_TOOL_MOUSE));
	EXPECT_TRUE(intuos.relative.empty());
	ASSERT_EQ(intuos.axes.size(), 5u);
	EXPECT_EQ(intuos.axes[3], (AbsAxis{ABS_TILT_X, -64, 63, 1, 0, 57}));
	EXPECT_EQ(intuos.axes[4], (AbsAxis{ABS_TILT_Y, -64, 63, 1, 0, 57}));

	EvdevCapabilities pl = evdev_capabilities(*tablet_layout(kWacomVendor, 0x31, SizeLookup()), 0);
	// The exact list shows that a PL model declares the direct property in place of the pointer
	// one, not beside it.
	EXPECT_EQ(pl.properties, std::vector<uint16>{INPUT_PROP_DIRECT});
	EXPECT_EQ(pl.name, "Wacom PL500 Pen");
}

} // namespace
