// The tablets' evdev layout against the kernel's own figures for the same tablets
// (drivers/hid/wacom_wac.c: names, resolutions) and libwacom's sizes.
#include "TabletLayout.h"

#include <linux/input.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "UinputDevice.h"

using namespace desktop;

namespace {

struct LayoutCase {
	uint16 product;
	const char* name;
	int32 family, maxX, maxY;
	// Without libwacom: the kernel's extent over its resolution is the area, so the
	// resolution is the add-on's extent over that area.
	int32 resolutionX, resolutionY;
	int32 pressureMax;
	bool tilt, eraser, mouse, direct;
};

const LayoutCase kLayouts[] = {
    // PenPartner: 5040 x 3780 at 40 units/mm in the kernel, the same extent here.
    {0x00, "Wacom Penpartner Pen", 1, 5040, 3780, 40, 40, 240, false, true, false, false},
    {0x10, "Wacom Graphire Pen", 2, 10206, 7422, 80, 80, 511, false, true, true, false},
    // The kernel's Graphire2 5x7 is 13918 x 10206 at 80: 174 x 128 mm; the add-on's extent is
    // the 4x5's, so 10206 / 174 = 58.7 and 7422 / 127.6 = 58.2.
    {0x12, "Wacom Graphire2 5x7 Pen", 2, 10206, 7422, 59, 58, 511, false, true, true, false},
    {0x20, "Wacom Intuos 4x5 Pen", 3, 12700, 10360, 100, 98, 1023, true, false, false, false},
    // Intuos 12x18: the kernel's 45720 x 31680 at 100 (457.2 x 316.8 mm), the add-on's 47720 wide.
    {0x24, "Wacom Intuos 12x18 Pen", 3, 47720, 30480, 104, 96, 1023, true, false, false, false},
    // PL400: the kernel's 5408 x 4056 at 20 (270.4 x 202.8 mm), the add-on's extent as well.
    {0x30, "Wacom PL400 Pen", 4, 5408, 4056, 20, 20, 255, false, true, false, true},
    {0x35, "Wacom PL800 Pen", 4, 7220, 5780, 20, 20, 255, false, true, false, true},
    {0x44, "Wacom Intuos2 12x12 Pen", 3, 30480, 30480, 100, 96, 1023, true, false, false, false},
};

TEST(TabletLayout, EachFamilyLaidOutAsTheKernelDoesWithTheBuiltInSizes)
{
	for (const LayoutCase& expected : kLayouts) {
		SCOPED_TRACE(testing::Message() << "product 0x" << std::hex << expected.product);
		std::optional<TabletLayout> layout = tablet_layout(kWacomVendor, expected.product, SizeLookup());
		ASSERT_TRUE(layout.has_value());
		EXPECT_EQ(layout->name, expected.name);
		EXPECT_EQ(layout->family, expected.family);
		EXPECT_EQ(layout->maxX, expected.maxX);
		EXPECT_EQ(layout->maxY, expected.maxY);
		EXPECT_EQ(layout->resolutionX, expected.resolutionX);
		EXPECT_EQ(layout->resolutionY, expected.resolutionY);
		EXPECT_EQ(layout->pressureMax, expected.pressureMax);
		EXPECT_EQ(layout->tilt, expected.tilt);
		EXPECT_EQ(layout->eraser, expected.eraser);
		EXPECT_EQ(layout->mouse, expected.mouse);
		EXPECT_EQ(layout->direct, expected.direct);
		EXPECT_FALSE(layout->sizeFromLibwacom);
	}
}

TEST(TabletLayout, APhysicalSizeThatTheLookupKnowsSetsTheResolution)
{
	// libwacom's Graphire2 5x7: 7 x 5 inches.
	SizeLookup lookup = [](uint16 vendor, uint16 product) -> std::optional<PhysicalSize> {
		if (vendor == kWacomVendor && product == 0x12)
			return PhysicalSize{7 * 25.4, 5 * 25.4};
		return std::nullopt;
	};
	std::optional<TabletLayout> known = tablet_layout(kWacomVendor, 0x12, lookup);
	ASSERT_TRUE(known.has_value());
	EXPECT_TRUE(known->sizeFromLibwacom);
	EXPECT_EQ(known->resolutionX, 57); // 10206 / 177.8
	EXPECT_EQ(known->resolutionY, 58); // 7422 / 127
	std::optional<TabletLayout> unknown = tablet_layout(kWacomVendor, 0x10, lookup);
	ASSERT_TRUE(unknown.has_value());
	EXPECT_FALSE(unknown->sizeFromLibwacom);
	EXPECT_EQ(unknown->resolutionX, 80);
}

TEST(TabletLayout, DevicesThatAreNoSupportedTabletHaveNone)
{
	const std::pair<uint16, uint16> others[] = {{0x056a, 0x13}, {0x056a, 0x25}, {0x056a, 0x36},
	                                            {0x056a, 0x40}, {0x056a, 0x46}, {0x046d, 0x10}};
	for (auto [vendor, product] : others) {
		EXPECT_FALSE(tablet_layout(vendor, product, SizeLookup()).has_value()) << vendor << ":" << product;
		EXPECT_FALSE(tablet_model_name(vendor, product).has_value());
	}
	EXPECT_EQ(tablet_model_name(0x056a, 0x11).value_or(""), "Wacom Graphire2 4x5\" USB");
}

TEST(TabletLayout, LibwacomKnowsTheGraphireButNotThePenPartner)
{
	std::optional<PhysicalSize> graphire = libwacom_size(kWacomVendor, 0x10);
	if (!graphire)
		GTEST_SKIP() << "no libwacom database on this machine";
	EXPECT_DOUBLE_EQ(graphire->widthMm, 127.0);  // 5 inches
	EXPECT_DOUBLE_EQ(graphire->heightMm, 101.6); // 4 inches
	EXPECT_FALSE(libwacom_size(kWacomVendor, 0x00).has_value());
}

bool has(const std::vector<uint16>& codes, uint16 code)
{
	return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(EvdevCapabilities, ToolsAxesAndPropertiesFollowTheFamily)
{
	EvdevCapabilities graphire = evdev_capabilities(*tablet_layout(kWacomVendor, 0x10, SizeLookup()), 0x0314);
	EXPECT_EQ(graphire.name, "Wacom Graphire Pen");
	EXPECT_EQ(graphire.bustype, BUS_USB);
	EXPECT_EQ(graphire.vendor, 0x056a);
	EXPECT_EQ(graphire.product, 0x10);
	EXPECT_EQ(graphire.version, 0x0314);
	for (uint16 key : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOOL_MOUSE, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2,
	                   BTN_LEFT, BTN_RIGHT, BTN_MIDDLE})
		EXPECT_TRUE(has(graphire.keys, key)) << key;
	EXPECT_EQ(graphire.relative, std::vector<uint16>{REL_WHEEL});
	EXPECT_EQ(graphire.properties, std::vector<uint16>{INPUT_PROP_POINTER});
	ASSERT_EQ(graphire.axes.size(), 3u);
	EXPECT_EQ(graphire.axes[0], (AbsAxis{ABS_X, 0, 10206, 4, 0, 80}));
	EXPECT_EQ(graphire.axes[1], (AbsAxis{ABS_Y, 0, 7422, 4, 0, 80}));
	EXPECT_EQ(graphire.axes[2], (AbsAxis{ABS_PRESSURE, 0, 511, 0, 0, 0}));

	EvdevCapabilities intuos = evdev_capabilities(*tablet_layout(kWacomVendor, 0x42, SizeLookup()), 0);
	EXPECT_FALSE(has(intuos.keys, BTN_TOOL_RUBBER));
	EXPECT_FALSE(has(intuos.keys, BTN_TOOL_MOUSE));
	EXPECT_TRUE(intuos.relative.empty());
	ASSERT_EQ(intuos.axes.size(), 5u);
	EXPECT_EQ(intuos.axes[3], (AbsAxis{ABS_TILT_X, -64, 63, 1, 0, 57}));
	EXPECT_EQ(intuos.axes[4], (AbsAxis{ABS_TILT_Y, -64, 63, 1, 0, 57}));

	EvdevCapabilities pl = evdev_capabilities(*tablet_layout(kWacomVendor, 0x31, SizeLookup()), 0);
	EXPECT_EQ(pl.properties, std::vector<uint16>{INPUT_PROP_DIRECT});
	EXPECT_EQ(pl.name, "Wacom PL500 Pen");
}

} // namespace
