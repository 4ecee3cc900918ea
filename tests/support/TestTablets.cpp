/*
 * Holds the fixed table of tablets and selects from it by feature mask. Models of one family share
 * a mask, so changing a mask moves all of that family's models in or out of the selected tests.
 */
#include "TestTablets.h"

namespace {

const uint32 kWacomUSB = kHasEraser;
const uint32 kGraphire = kHasEraser | kHasWheel | kHasRelativeMouse | kHasProximity;
const uint32 kIntuos = kHasTilt | kHasBigEndianReports | kHasProximity;
const uint32 kPL = kHasEraser | kHasBigEndianReports | kHasProximity;

// The vector is filled during static initialisation, so static initialisers in other source files
// must not rely on it. Selections keep the order of these rows.
const std::vector<TestTablet> kTablets = {
    {"WacomUSB", 0x00, kWacomUSBLayout, kWacomUSB},
    {"Graphire", 0x10, kGraphireLayout, kGraphire},
    {"Graphire2_4x5", 0x11, kGraphireLayout, kGraphire},
    {"Graphire2_5x7", 0x12, kGraphireLayout, kGraphire},
    {"Intuos_4x5", 0x20, kIntuosLayout, kIntuos},
    {"Intuos_6x8", 0x21, kIntuosLayout, kIntuos},
    {"Intuos_9x12", 0x22, kIntuosLayout, kIntuos},
    {"Intuos_12x12", 0x23, kIntuosLayout, kIntuos},
    {"Intuos_12x18", 0x24, kIntuosLayout, kIntuos},
    {"PL400", 0x30, kPLLayout, kPL},
    {"PL500", 0x31, kPLLayout, kPL},
    {"PL600", 0x32, kPLLayout, kPL},
    {"PL600SX", 0x33, kPLLayout, kPL},
    {"PL550", 0x34, kPLLayout, kPL},
    {"PL800", 0x35, kPLLayout, kPL},
    {"Intuos2_4x5", 0x41, kIntuosLayout, kIntuos},
    {"Intuos2_6x8", 0x42, kIntuosLayout, kIntuos},
    {"Intuos2_9x12", 0x43, kIntuosLayout, kIntuos},
    {"Intuos2_12x12", 0x44, kIntuosLayout, kIntuos},
    {"Intuos2_12x18", 0x45, kIntuosLayout, kIntuos},
};

} // namespace

const std::vector<TestTablet>& test_tablets()
{
	return kTablets;
}

std::vector<TestTablet> test_tablets_with(uint32 features)
{
	std::vector<TestTablet> selected;
	for (const TestTablet& tablet : kTablets) {
		// Every requested bit must be present, not just one: kHasEraser with kHasProximity selects
		// the three Graphire and six PL rows, but not WacomUSB.
		if ((tablet.features & features) == features)
			selected.push_back(tablet);
	}
	return selected;
}

std::string test_tablet_name(const TestTablet& tablet)
{
	return tablet.label;
}
