// TabletCatalog: what input-host knows of the supported tablets for showing them to people:
// each model's active area in tablet units, whose ratio gives its panel in a picture. The
// add-on keeps its own table; a test checks that the two agree, and that the udev rule lists
// the same product ids.
//
// Pure: constant data, no threads.
#pragma once

#include <SupportDefs.h>

#include <span>

struct TabletModelInfo {
	uint16 product;
	float extentX, extentY;
};

constexpr uint16 kWacomVendor = 0x056a;

// Every supported model (vendor kWacomVendor).
std::span<const TabletModelInfo> tablet_models();
// The model of a product id, or null.
const TabletModelInfo* find_tablet_model(uint16 vendor, uint16 product);
