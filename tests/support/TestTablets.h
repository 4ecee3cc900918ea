// The supported tablets as the tests see them, each tagged with what it can do, so that the
// cases of one behaviour run on every model that has it (a device matrix, as libinput's test
// suite keeps one). Only what a test needs to drive a model is here: its product id, the report
// layout it sends and its features. Extents, names and thresholds are not copied: tests take
// them from the independent model (ReferenceModel.h).
#pragma once

#include <SupportDefs.h>

#include <string>
#include <vector>

// What a model can do beyond a pen with a tip and side switches.
enum {
	kHasEraser = 1 << 0,           // the reports tell the eraser end (Wacom USB, Graphire, PL)
	kHasWheel = 1 << 1,            // a mouse with a wheel (Graphire)
	kHasRelativeMouse = 1 << 2,    // a mouse that moves a cursor of its own (Graphire)
	kHasTilt = 1 << 3,             // tilt fields (Intuos, Intuos2)
	kHasBigEndianReports = 1 << 4, // coordinates high bits first (Intuos, Intuos2, PL)
	kHasProximity = 1 << 5,        // its reports say when the tool leaves (all but Wacom USB)
};

// The report layout a model sends, as the tests encode it (TabletReports.h).
enum test_layout {
	kWacomUSBLayout,
	kGraphireLayout,
	kIntuosLayout,
	kPLLayout,
};

struct TestTablet {
	const char* label; // a part of a test name: letters, digits and underscores
	uint16 product;
	test_layout layout;
	uint32 features;
};

// Every supported model, by product id.
const std::vector<TestTablet>& test_tablets();
// The models that have every feature of the mask (all of them for 0).
std::vector<TestTablet> test_tablets_with(uint32 features);
// For INSTANTIATE_TEST_SUITE_P: the model's label.
std::string test_tablet_name(const TestTablet& tablet);
