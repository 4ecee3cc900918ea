// Report decoding and pointer event synthesis over arbitrary report streams.
//
// Input: byte 0 is the product id of a Wacom device; the tablet recognises it through the real
// model table (DetectDevice), which gives the report family, length and extent. A product id
// that no model has makes byte 1 the report family of a tablet with 10-byte reports, so that
// unknown families are decoded too. Then steps until the input ends, each
//   op (1 byte): bit 7 set: control code 8 with a click speed (4 bytes) that the host answers
//                (a failure when bit 6 is set); otherwise a report follows:
//   time (2 bytes): microseconds to move the clock, shifted left by 8 when op bit 6 is set,
//                backwards when op bit 5 is set (the clock never goes below 0);
//   modifiers (4 bytes) when op bit 4 is set;
//   the report: exactly the family's length, in a buffer of exactly that size.
// Each report goes through what the polling thread does: ReadData into a cleared sample, then
// SetStatus when the sample has contact, then the contact flag. The clock is the calling
// thread's own (platform::set_thread_clock); the owner is a real input device that is never
// started, and the input host checks every message before it deletes it.
//
// Checked for every input: the sample of every report stays in the ranges of its fields and is
// the same when decoded twice; each report yields at most one pointer message and one wheel
// message, in that order, stamped with the current time; buttons, pressure and clicks stay in
// range.
//
// Threads: the fuzzer's own only; no polling thread is started, and the input host is called on
// the fuzzer's thread.
#include <AppDefs.h>
#include <Device.h>
#include <InputHost.h>
#include <InterfaceDefs.h>
#include <Message.h>
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <WacomServerDevice.h>
#include <WacomTablet.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "TabletTestAccess.h"

namespace {

const uint16 kWacomVendorID = 0x056A;
const bigtime_t kMaxTime = INT64_MAX;

// Answers just enough for a device to open: the driver version and a device descriptor with
// the product id of the current input. Used by the fuzzer's thread only.
uint16 gProductID = 0;

class ModelNode : public platform::usbraw::Node {
public:
	int Ioctl(uint32 command, usb_raw_request* request) override
	{
		switch (command) {
		case USB_RAW_COMMAND_GET_VERSION:
			request->version.version = USB_RAW_EXPECTED_VERSION;
			return 0;
		case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR: {
			usb_device_descriptor descriptor = {};
			descriptor.length = sizeof(descriptor);
			descriptor.descriptor_type = USB_DESCRIPTOR_DEVICE;
			descriptor.usb_version = 0x0110;
			descriptor.vendor_id = kWacomVendorID;
			descriptor.product_id = gProductID;
			descriptor.num_configurations = 0;
			memcpy(request->device.descriptor, &descriptor, sizeof(descriptor));
			request->device.status = USB_RAW_STATUS_SUCCESS;
			return 0;
		}
		default:
			request->device.status = USB_RAW_STATUS_FAILED;
			return -EINVAL;
		}
	}
};

// Checks and deletes every message. Called on the fuzzer's thread only (no polling thread runs).
class CheckingHost : public platform::InputHost {
public:
	status_t DevicesRegistered(BInputServerDevice*, input_device_ref**) override { return B_OK; }

	status_t MessageEnqueued(BInputServerDevice*, BMessage* message) override
	{
		std::unique_ptr<BMessage> owned(message);
		fMessages++;
		int64 when = -1;
		FUZZ_CHECK(message->FindInt64("when", &when) == B_OK);
		FUZZ_CHECK(when == system_time());
		if (message->what == B_MOUSE_WHEEL_CHANGED) {
			fWheels++;
			float deltaX = 1.0f;
			float deltaY = 0.0f;
			FUZZ_CHECK(message->FindFloat("be:wheel_delta_x", &deltaX) == B_OK && deltaX == 0.0f);
			FUZZ_CHECK(message->FindFloat("be:wheel_delta_y", &deltaY) == B_OK);
			FUZZ_CHECK(deltaY >= -128.0f && deltaY <= 127.0f && deltaY == std::floor(deltaY));
			return B_OK;
		}

		FUZZ_CHECK(message->what == B_MOUSE_DOWN || message->what == B_MOUSE_UP ||
		           message->what == B_MOUSE_MOVED);
		// The pointer message comes before the wheel message of the same report.
		FUZZ_CHECK(fWheels == 0);
		fPointers++;
		int32 buttons = -1;
		FUZZ_CHECK(message->FindInt32("buttons", &buttons) == B_OK && buttons >= 0 && buttons <= 7);
		float x = NAN;
		float y = NAN;
		FUZZ_CHECK(message->FindFloat("x", &x) == B_OK && message->FindFloat("y", &y) == B_OK);
		FUZZ_CHECK(!std::isnan(x) && !std::isnan(y));
		float pressure = 0.0f;
		if (message->FindFloat("be:tablet_pressure", &pressure) == B_OK) {
			FUZZ_CHECK(pressure >= 0.0f && pressure <= 1.0f);
			int32 eraser = -1;
			FUZZ_CHECK(message->FindInt32("be:tablet_eraser", &eraser) == B_OK);
			FUZZ_CHECK(eraser == 0 || eraser == 32);
		} else {
			// The relative cursor never leaves the tablet.
			FUZZ_CHECK(x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f);
		}
		int32 clicks = -1;
		status_t hasClicks = message->FindInt32("clicks", &clicks);
		if (message->what == B_MOUSE_DOWN)
			FUZZ_CHECK(hasClicks == B_OK && clicks >= 1);
		else if (message->what == B_MOUSE_UP)
			FUZZ_CHECK(hasClicks == B_OK && clicks == 0);
		else
			FUZZ_CHECK(hasClicks != B_OK);
		return B_OK;
	}

	status_t ClickSpeed(bigtime_t* interval) override
	{
		if (fClickSpeedStatus >= B_OK)
			*interval = fClickSpeed;
		return fClickSpeedStatus;
	}

	void StartReport()
	{
		fMessages = 0;
		fPointers = 0;
		fWheels = 0;
	}

	int32 fMessages = 0;
	int32 fPointers = 0;
	int32 fWheels = 0;
	bigtime_t fClickSpeed = 500000;
	status_t fClickSpeedStatus = B_OK;
};

CheckingHost* gHost = nullptr;
WacomServerDevice* gMaster = nullptr;

void check_sample(const TabletSample& sample, uint32 dataMode)
{
	FUZZ_CHECK(sample.mode == 0 || sample.mode == 1);
	FUZZ_CHECK(sample.mode == 0 || dataMode == 2);
	FUZZ_CHECK(sample.buttons <= 7);
	FUZZ_CHECK(sample.x >= 0.0f && sample.x <= 65535.0f && sample.x == std::floor(sample.x));
	FUZZ_CHECK(sample.y >= 0.0f && sample.y <= 65535.0f && sample.y == std::floor(sample.y));
	FUZZ_CHECK(sample.pressure >= 0.0f && sample.pressure <= 1.0f);
	FUZZ_CHECK(sample.eraser == 0 || sample.eraser == 32);
	FUZZ_CHECK(sample.wheelX == 0.0f);
	FUZZ_CHECK(sample.wheelY >= -128.0f && sample.wheelY <= 127.0f &&
	           sample.wheelY == std::floor(sample.wheelY));
	FUZZ_CHECK(sample.tiltX >= -1.0f && sample.tiltX <= 0.984375f);
	FUZZ_CHECK(sample.tiltY >= -1.0f && sample.tiltY <= 0.984375f);
	if (dataMode < 1 || dataMode > 4) {
		FUZZ_CHECK(!sample.contact && sample.x == 0.0f && sample.y == 0.0f && sample.buttons == 0 &&
		           sample.pressure == 0.0f);
	}
}

bool same_sample(const TabletSample& a, const TabletSample& b)
{
	return a.contact == b.contact && a.mode == b.mode && a.buttons == b.buttons && a.x == b.x && a.y == b.y &&
	       a.pressure == b.pressure && a.eraser == b.eraser && a.wheelX == b.wheelX && a.wheelY == b.wheelY &&
	       a.tiltX == b.tiltX && a.tiltY == b.tiltY;
}

void set_up()
{
	if (gMaster != nullptr)
		return;
	platform::usbraw::set_node_factory(
	    [](const std::string&, const std::string&, std::string*) { return std::make_unique<ModelNode>(); });
	gHost = new CheckingHost;
	platform::set_input_host(gHost);
	gMaster = new WacomServerDevice;
}

// Moves the clock as the step asks, within 0 to the largest time.
bigtime_t advance(bigtime_t now, uint8 op, FuzzInput& input)
{
	bigtime_t delta = input.U16();
	if ((op & 0x40) != 0)
		delta <<= 8;
	if ((op & 0x20) != 0)
		return now > delta ? now - delta : 0;
	return now > kMaxTime - delta ? kMaxTime : now + delta;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	set_up();
	FuzzInput input(data, size);

	gProductID = input.U8();
	WacomTablet tablet(gMaster);
	{
		USBDevice device("/dev/bus/usb/0/1");
		FUZZ_CHECK(device.InitCheck() == B_OK);
		if (tablet.DetectDevice(device) != B_OK)
			tablet.SetDevice(10206, 7422, input.U8(), 10);
	}
	const TabletState state = WacomTabletTestAccess::State(tablet);
	const int32 length = state.dataBytes;
	FUZZ_CHECK(length >= 7 && length <= 10);
	WacomTabletTestAccess::SetPolling(tablet, true);

	bigtime_t now = 0;
	uint32 modifiers = 0;
	gHost->fClickSpeed = 500000;
	gHost->fClickSpeedStatus = B_OK;
	gMaster->Control(nullptr, nullptr, B_CLICK_SPEED_CHANGED, nullptr);

	while (!input.Empty()) {
		uint8 op = input.U8();
		if ((op & 0x80) != 0) {
			gHost->fClickSpeed = (bigtime_t)(int32)input.U32();
			gHost->fClickSpeedStatus = (op & 0x40) != 0 ? B_ERROR : B_OK;
			gMaster->Control(nullptr, nullptr, B_CLICK_SPEED_CHANGED, nullptr);
			FUZZ_CHECK(gMaster->ClickSpeed() ==
			           (gHost->fClickSpeedStatus == B_OK ? gHost->fClickSpeed : 250000));
			continue;
		}
		now = advance(now, op, input);
		platform::set_thread_clock(now);
		if ((op & 0x10) != 0)
			modifiers = input.U32();
		if (input.Remaining() < (size_t)length)
			break;

		// Exactly the report's length, so that a read past it is caught.
		std::unique_ptr<uchar[]> report(new uchar[length]);
		input.Take(report.get(), length);

		TabletSample sample;
		tablet.ReadData(report.get(), sample);
		check_sample(sample, state.dataMode);
		TabletSample again;
		tablet.ReadData(report.get(), again);
		FUZZ_CHECK(same_sample(sample, again));

		gHost->StartReport();
		if (sample.contact) {
			tablet.SetStatus(sample.mode, sample.buttons, sample.x, sample.y, sample.pressure, modifiers,
			                 sample.eraser, sample.wheelX, sample.wheelY, sample.tiltX, sample.tiltY);
		}
		FUZZ_CHECK(gHost->fPointers <= 1 && gHost->fWheels <= 1);
		tablet.SetContact(sample.contact);
	}

	WacomTabletTestAccess::SetPolling(tablet, false);
	platform::clear_thread_clock();
	return 0;
}
