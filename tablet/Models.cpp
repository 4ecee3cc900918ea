// The supported models, their recognition and the switch into tablet mode.
#include <Configuration.h>
#include <Device.h>
#include <Interface.h>

#include "WacomTablet.h"

namespace {

const uint16 kWacomVendorID = 0x056A;

struct TabletModel {
	uint16 productID;
	const char* name;
	float maxX;
	float maxY;
	uint32 dataMode;
	int32 dataBytes;
};

// Extents in tablet counts; those of the PL display tablets are what their seven-bit
// coordinate fields reach.
const TabletModel kModels[] = {
    {0x00, "Wacom USB", 5040, 3780, kWacomUSBFamily, 7},
    {0x10, "Wacom Graphire USB", 10206, 7422, kGraphireFamily, 8},
    {0x11, "Wacom Graphire2 4x5\" USB", 10206, 7422, kGraphireFamily, 8},
    {0x12, "Wacom Graphire2 5x7\" USB", 10206, 7422, kGraphireFamily, 8},
    {0x20, "Wacom Intuos 4x5\" USB", 12700, 10360, kIntuosFamily, 10},
    {0x21, "Wacom Intuos 6x8\" USB", 20320, 15040, kIntuosFamily, 10},
    {0x22, "Wacom Intuos 9x12\" USB", 30480, 23060, kIntuosFamily, 10},
    {0x23, "Wacom Intuos 12x12\" USB", 30480, 30480, kIntuosFamily, 10},
    {0x24, "Wacom Intuos 12x18\" USB", 47720, 30480, kIntuosFamily, 10},
    {0x30, "Wacom PL400 USB", 5408, 4056, kPLFamily, 8},
    {0x31, "Wacom PL500 USB", 6144, 4608, kPLFamily, 8},
    {0x32, "Wacom PL600 USB", 6126, 4604, kPLFamily, 8},
    {0x33, "Wacom PL600SX USB", 6260, 5016, kPLFamily, 8},
    {0x34, "Wacom PL550 USB", 6144, 4608, kPLFamily, 8},
    {0x35, "Wacom PL800 USB", 7220, 5780, kPLFamily, 8},
    {0x41, "Wacom Intuos2 4x5\" USB", 12700, 10360, kIntuosFamily, 10},
    {0x42, "Wacom Intuos2 6x8\" USB", 20320, 15040, kIntuosFamily, 10},
    {0x43, "Wacom Intuos2 9x12\" USB", 30480, 23060, kIntuosFamily, 10},
    {0x44, "Wacom Intuos2 12x12\" USB", 30480, 30480, kIntuosFamily, 10},
    {0x45, "Wacom Intuos2 12x18\" USB", 47720, 30480, kIntuosFamily, 10},
};

const TabletModel* find_model(uint16 productID)
{
	for (const TabletModel& model : kModels) {
		if (model.productID == productID)
			return &model;
	}
	return nullptr;
}

// HID class requests, host to device, addressed to an interface.
const uint8 kHIDRequestType = 0x21;
const uint8 kHIDSetReport = 0x09;
const uint8 kHIDSetProtocol = 0x0B;
const uint16 kReportProtocol = 1;
const uint16 kFeatureReport2 = 0x0302;

} // namespace

status_t WacomTablet::SetTo(USBDevice* device)
{
	if (device == nullptr)
		return B_BAD_VALUE;

	status_t status = DetectDevice(*device);
	if (status < B_OK)
		return status;

	status = InitDevice(*device);
	if (status < B_OK)
		return status;

	fDevice = device;
	return status;
}

status_t WacomTablet::DetectDevice(USBDevice& device)
{
	status_t status = device.InitCheck();
	if (status != B_OK)
		return status;

	if (device.VendorID() != kWacomVendorID)
		return B_BAD_VALUE;

	const TabletModel* model = find_model(device.ProductID());
	if (model == nullptr)
		return B_ERROR;

	SetDevice(model->maxX, model->maxY, model->dataMode, model->dataBytes);
	return B_OK;
}

status_t WacomTablet::InitDevice(USBDevice& device)
{
	status_t status = device.InitCheck();
	if (status < B_OK)
		return status;

	// A device that lists no configuration cannot be put into tablet mode, nor polled; it is
	// refused as a configuration that cannot be set.
	const USBConfiguration* configuration = device.ConfigurationAt(0);
	if (configuration == nullptr)
		return B_ERROR;

	status = device.SetConfiguration(configuration);
	if (status < B_OK)
		return status;

	// The tablet starts in its mouse mode; these two requests make it send its own reports.
	// A tablet that refuses them is kept all the same. SET_REPORT goes to the tablet's one
	// interface, as host stacks refuse requests for interfaces a device does not have.
	uint16 interfaceNumber = 0;
	const USBInterface* interface = configuration->InterfaceAt(0);
	if (interface != nullptr && interface->Descriptor() != nullptr)
		interfaceNumber = interface->Descriptor()->interface_number;

	device.ControlTransfer(kHIDRequestType, kHIDSetProtocol, kReportProtocol, 0, 0, nullptr);
	uint8 report[2] = {0x02, 0x02};
	device.ControlTransfer(kHIDRequestType, kHIDSetReport, kFeatureReport2, interfaceNumber, sizeof(report),
	                       report);

	return status;
}

void WacomTablet::_GetName(USBDevice& device, char** name) const
{
	if (device.VendorID() != kWacomVendorID)
		return;

	const TabletModel* model = find_model(device.ProductID());
	if (model != nullptr)
		*name = const_cast<char*>(model->name);
}
