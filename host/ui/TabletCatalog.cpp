#include "TabletCatalog.h"

namespace {

// The active areas, in the units of the tablets' reports.
const TabletModelInfo kModels[] = {
    {0x00, 5040, 3780},   // Wacom USB (PenPartner)
    {0x10, 10206, 7422},  // Graphire
    {0x11, 10206, 7422},  // Graphire2 4x5
    {0x12, 10206, 7422},  // Graphire2 5x7
    {0x20, 12700, 10360}, // Intuos 4x5
    {0x21, 20320, 15040}, // Intuos 6x8
    {0x22, 30480, 23060}, // Intuos 9x12
    {0x23, 30480, 30480}, // Intuos 12x12
    {0x24, 47720, 30480}, // Intuos 12x18
    {0x30, 5408, 4056},   // PL400
    {0x31, 6144, 4608},   // PL500
    {0x32, 6126, 4604},   // PL600
    {0x33, 6260, 5016},   // PL600SX
    {0x34, 6144, 4608},   // PL550
    {0x35, 7220, 5780},   // PL800
    {0x41, 12700, 10360}, // Intuos2 4x5
    {0x42, 20320, 15040}, // Intuos2 6x8
    {0x43, 30480, 23060}, // Intuos2 9x12
    {0x44, 30480, 30480}, // Intuos2 12x12
    {0x45, 47720, 30480}, // Intuos2 12x18
};

} // namespace

std::span<const TabletModelInfo> tablet_models()
{
	return kModels;
}

const TabletModelInfo* find_tablet_model(uint16 vendor, uint16 product)
{
	if (vendor != kWacomVendor)
		return nullptr;
	for (const TabletModelInfo& model : kModels) {
		if (model.product == product)
			return &model;
	}
	return nullptr;
}
