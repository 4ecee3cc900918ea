// TabletLayout: how one supported tablet looks as a Linux input device, laid out as the
// kernel's wacom driver lays out the same tablet: its name, ids, axes with their ranges and
// resolutions, the tools it has and whether it is a display tablet. Pure; no threads.
//
// The axes are the kernel's for the model: ABS_X and ABS_Y run over the range the tablet
// really reports, at the kernel's resolution. The add-on normalises a pen's position by its
// own extent for the model, which for some models is not the tablet's (the Intuos' and
// Intuos2's heights, the 12x18s' widths, the Graphire2 5x7), so a message's 0.0 to 1.0 times
// the add-on's extent gives the tablet's own count back, and that count lies on the kernel's
// range (the edge of a model whose add-on extent is smaller reads above 1.0 in the message).
// ABS_PRESSURE runs over the count that the add-on's pressure was divided by (so the count
// comes back exactly), the tilt over -64 to 63 (the add-on's 1/64 steps).
#pragma once

#include <SupportDefs.h>

#include <functional>
#include <optional>
#include <string>

namespace desktop {

constexpr uint16 kWacomVendor = 0x056a;

// A tablet's active area in millimetres.
struct PhysicalSize {
	double widthMm = 0.0;
	double heightMm = 0.0;
};

// Where a physical size comes from for a model whose kernel figures this program's table
// lacks: libwacom's database (whole inches). Every supported model has them today, so the
// kernel's extents over its resolutions are the area.
using SizeLookup = std::function<std::optional<PhysicalSize>(uint16 vendor, uint16 product)>;

struct TabletLayout {
	uint16 vendor = kWacomVendor;
	uint16 product = 0;
	std::string model; // the add-on's model name ("Wacom Graphire USB")
	std::string name;  // the input device's name, as the kernel gives it ("Wacom Graphire Pen")
	int32 family = 0;  // report family 1 to 4
	int32 maxX = 0;    // ABS_X 0..maxX: the kernel's extent (the add-on's where the table lacks it)
	int32 maxY = 0;    // ABS_Y 0..maxY
	// The add-on's extent: a pen message's "x" and "y" times these are the tablet's counts.
	int32 extentX = 0;
	int32 extentY = 0;
	int32 resolutionX = 0; // units per millimetre: the kernel's (libwacom's where the table lacks it)
	int32 resolutionY = 0;
	int32 pressureMax = 0;   // ABS_PRESSURE 0..pressureMax
	int32 pressureScale = 0; // a message's pressure times this is the count
	bool tilt = false;       // ABS_TILT_X / ABS_TILT_Y (-64..63)
	bool eraser = false;     // BTN_TOOL_RUBBER
	bool mouse = false;      // BTN_TOOL_MOUSE, BTN_LEFT / RIGHT / MIDDLE, REL_WHEEL
	bool direct = false;     // a display tablet: INPUT_PROP_DIRECT instead of INPUT_PROP_POINTER
	PhysicalSize size;       // the active area
	bool sizeFromLibwacom = false;
};

// ABS_TILT_X and ABS_TILT_Y run over these, where the layout has tilt.
constexpr int32 kTiltMinimum = -64;
constexpr int32 kTiltMaximum = 63;

// The layout of a supported tablet, or nothing for any other device. The extent, resolution
// and area are the kernel's from the built-in table; lookup is asked only for a model whose
// kernel figures the table lacks (the resolution is then the add-on's extent over its size).
// lookup may be empty.
std::optional<TabletLayout> tablet_layout(uint16 vendor, uint16 product, const SizeLookup& lookup);

// The add-on's model name of a supported tablet, or nothing.
std::optional<std::string> tablet_model_name(uint16 vendor, uint16 product);

// The physical size that libwacom's database gives the model, or nothing (no database, or the
// model is not in it). Reads the database once, on the first call; thread-safe.
std::optional<PhysicalSize> libwacom_size(uint16 vendor, uint16 product);

} // namespace desktop
