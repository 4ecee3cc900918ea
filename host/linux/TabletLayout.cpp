/*
 * Builds the description of one supported tablet from a built-in table keyed by USB product id. A
 * request first finds its row, then copies the names and the add-on's extent, chooses where the
 * axis ranges, resolution and size come from, and last sets pressure, tilt and tools by report
 * family. A device without a row gets an empty result from both public functions. Nothing here
 * changes after start-up, so the functions share no mutable state.
 */
#include "TabletLayout.h"

#include <cmath>
#include <iterator>

namespace desktop {

namespace {

// One row per product. The two extents are kept apart because they differ for some models: a
// Graphire2 5x7 has 10206 x 7422 from the add-on and 13918 x 10206 from the kernel.
struct Model {
	uint16 product;
	const char* model;      // the add-on's name
	const char* kernelName; // the kernel's name, before " Pen"
	int32 family;
	int32 maxX, maxY; // the add-on's extent
	// The kernel's own extent and resolution (units per millimetre) for the model
	// (drivers/hid/wacom_wac.c): the range the tablet really reports and its active area.
	// 0 where not known: the add-on's extent and libwacom's size are used then.
	int32 kernelX, kernelY, kernelResolution;
};

// Family 1 is the PenPartner, 2 the Graphire models, 3 Intuos and Intuos2, 4 the PL display
// tablets.
const Model kModels[] = {
    {0x00, "Wacom USB", "Wacom Penpartner", 1, 5040, 3780, 5040, 3780, 40},
    {0x10, "Wacom Graphire USB", "Wacom Graphire", 2, 10206, 7422, 10206, 7422, 80},
    {0x11, "Wacom Graphire2 4x5\" USB", "Wacom Graphire2 4x5", 2, 10206, 7422, 10206, 7422, 80},
    {0x12, "Wacom Graphire2 5x7\" USB", "Wacom Graphire2 5x7", 2, 10206, 7422, 13918, 10206, 80},
    {0x20, "Wacom Intuos 4x5\" USB", "Wacom Intuos 4x5", 3, 12700, 10360, 12700, 10600, 100},
    {0x21, "Wacom Intuos 6x8\" USB", "Wacom Intuos 6x8", 3, 20320, 15040, 20320, 16240, 100},
    {0x22, "Wacom Intuos 9x12\" USB", "Wacom Intuos 9x12", 3, 30480, 23060, 30480, 24060, 100},
    {0x23, "Wacom Intuos 12x12\" USB", "Wacom Intuos 12x12", 3, 30480, 30480, 30480, 31680, 100},
    {0x24, "Wacom Intuos 12x18\" USB", "Wacom Intuos 12x18", 3, 47720, 30480, 45720, 31680, 100},
    {0x30, "Wacom PL400 USB", "Wacom PL400", 4, 5408, 4056, 5408, 4056, 20},
    {0x31, "Wacom PL500 USB", "Wacom PL500", 4, 6144, 4608, 6144, 4608, 20},
    {0x32, "Wacom PL600 USB", "Wacom PL600", 4, 6126, 4604, 6126, 4604, 20},
    {0x33, "Wacom PL600SX USB", "Wacom PL600SX", 4, 6260, 5016, 6260, 5016, 20},
    {0x34, "Wacom PL550 USB", "Wacom PL550", 4, 6144, 4608, 6144, 4608, 20},
    {0x35, "Wacom PL800 USB", "Wacom PL800", 4, 7220, 5780, 7220, 5780, 20},
    {0x41, "Wacom Intuos2 4x5\" USB", "Wacom Intuos2 4x5", 3, 12700, 10360, 12700, 10600, 100},
    {0x42, "Wacom Intuos2 6x8\" USB", "Wacom Intuos2 6x8", 3, 20320, 15040, 20320, 16240, 100},
    {0x43, "Wacom Intuos2 9x12\" USB", "Wacom Intuos2 9x12", 3, 30480, 23060, 30480, 24060, 100},
    {0x44, "Wacom Intuos2 12x12\" USB", "Wacom Intuos2 12x12", 3, 30480, 30480, 30480, 31680, 100},
    {0x45, "Wacom Intuos2 12x18\" USB", "Wacom Intuos2 12x18", 3, 47720, 30480, 45720, 31680, 100},
};

// Returns a pointer into the static table, valid for the whole run, or null. The product ids are
// matched only after the vendor, since another vendor may use the same number.
const Model* find_model(uint16 vendor, uint16 product)
{
	if (vendor != kWacomVendor)
		return nullptr;
	for (const Model& model : kModels) {
		if (model.product == product)
			return &model;
	}
	return nullptr;
}

// Units per millimetre, rounded to the nearest whole number: 10206 units over 127 mm (5 inches)
// are 80.36, so 80. A size of 0 or less gives 0 instead of a division by zero.
int32 resolution(int32 extent, double millimetres)
{
	if (millimetres <= 0.0)
		return 0;
	return static_cast<int32>(std::lround(extent / millimetres));
}

} // namespace

std::optional<std::string> tablet_model_name(uint16 vendor, uint16 product)
{
	const Model* model = find_model(vendor, product);
	if (model == nullptr)
		return std::nullopt;
	return std::string(model->model);
}

std::optional<TabletLayout> tablet_layout(uint16 vendor, uint16 product, const SizeLookup& lookup)
{
	const Model* model = find_model(vendor, product);
	if (model == nullptr)
		return std::nullopt;
	TabletLayout layout;
	layout.vendor = vendor;
	layout.product = product;
	layout.model = model->model;
	layout.name = std::string(model->kernelName) + " Pen";
	layout.family = model->family;
	// Kept even when the kernel's range is used below, because the add-on's positions are
	// fractions of this extent. On an Intuos 12x18, 1.0 stands for 47720, which lies beyond the
	// ABS_X maximum of 45720.
	layout.extentX = model->maxX;
	layout.extentY = model->maxY;
	// All three figures must be there, as the size is a division by the resolution. For an Intuos
	// 4x5, 12700 and 10600 at 100 units per millimetre give 127 x 106 mm.
	if (model->kernelX > 0 && model->kernelY > 0 && model->kernelResolution > 0) {
		layout.maxX = model->kernelX;
		layout.maxY = model->kernelY;
		layout.resolutionX = model->kernelResolution;
		layout.resolutionY = model->kernelResolution;
		layout.size.widthMm = double(model->kernelX) / model->kernelResolution;
		layout.size.heightMm = double(model->kernelY) / model->kernelResolution;
	} else {
		layout.maxX = model->maxX;
		layout.maxY = model->maxY;
		std::optional<PhysicalSize> size;
		// An empty std::function throws when called, so it is tested first.
		if (lookup)
			size = lookup(vendor, product);
		// Without a usable size the resolutions and the area stay 0, and the layout is still
		// returned with its ranges.
		if (size && size->widthMm > 0.0 && size->heightMm > 0.0) {
			layout.size = *size;
			layout.sizeFromLibwacom = true;
			layout.resolutionX = resolution(layout.maxX, layout.size.widthMm);
			layout.resolutionY = resolution(layout.maxY, layout.size.heightMm);
		}
	}
	// Maximum and scale are equal in each family, so a message's pressure of 1.0 lands exactly on
	// the axis' end: 0.5 in family 1 gives 120 of 240.
	switch (model->family) {
	case 1: // pressure = (P + 120) / 240
		layout.pressureMax = 240;
		layout.pressureScale = 240;
		layout.eraser = true;
		break;
	case 2: // pressure = count / 511; the mouse is family 2's only
		layout.pressureMax = 511;
		layout.pressureScale = 511;
		layout.eraser = true;
		layout.mouse = true;
		break;
	case 3: // pressure = count / 1023; tilt in 1/64 steps
		layout.pressureMax = 1023;
		layout.pressureScale = 1023;
		layout.tilt = true;
		break;
	// Any family without a case of its own also ends here and becomes a display tablet, so a new
	// family in the table needs its own case.
	default: // family 4: pressure = count / 255; the eraser told from the upper side switch
		layout.pressureMax = 255;
		layout.pressureScale = 255;
		layout.eraser = true;
		layout.direct = true;
		break;
	}
	return layout;
}

} // namespace desktop
