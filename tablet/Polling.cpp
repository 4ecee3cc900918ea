// The polling thread of a tablet: started and stopped by the owner, it reads one report at a
// time from the tablet's interrupt endpoint and turns it into messages.
#include <Configuration.h>
#include <Device.h>
#include <Endpoint.h>
#include <Interface.h>
#include <InterfaceDefs.h>

#include "WacomTablet.h"

namespace {

// Well above the normal priority (10), so that the pointer follows the pen under load.
const int32 kPollingPriority = 104;
// The pause between two reads, in microseconds.
const bigtime_t kPollingPause = 2500;
// The longest report of any family.
const int32 kMaxReportBytes = 10;

} // namespace

status_t WacomTablet::Start()
{
	if (fDevice == nullptr)
		return B_NO_INIT;
	// A tablet has room for one thread.
	if (fThreadID >= 0)
		return B_BUSY;

	atomic_set(&fPolling, 1);

	char* name = const_cast<char*>("Wacom USB Tablet");
	_GetName(*fDevice, &name);

	fThreadID = spawn_thread(poll_usb_device, name, kPollingPriority, this);
	if (fThreadID < 0)
		return fThreadID;

	resume_thread(fThreadID);
	return B_OK;
}

void WacomTablet::Stop()
{
	atomic_set(&fPolling, 0);
	// kill_thread wakes a pending transfer or pause and returns once the thread has ended, so
	// the thread never touches the tablet or its device afterwards.
	if (fThreadID >= 0)
		kill_thread(fThreadID);
	fThreadID = -1;
}

int32 WacomTablet::poll_usb_device(void* data)
{
	WacomTablet* tablet = static_cast<WacomTablet*>(data);
	USBDevice* device = tablet->fDevice;
	if (device == nullptr)
		return 0;

	// Endpoint 0 of interface 0 of the active configuration; without one there is nothing to
	// read and the thread ends.
	const USBConfiguration* configuration = device->ActiveConfiguration();
	if (configuration == nullptr)
		return 0;
	const USBInterface* interface = configuration->InterfaceAt(0);
	if (interface == nullptr)
		return 0;
	const USBEndpoint* endpoint = interface->EndpointAt(0);
	if (endpoint == nullptr)
		return 0;

	const int32 length = tablet->fDataBytes;
	if (length <= 0 || length > kMaxReportBytes)
		return 0;

	uchar report[kMaxReportBytes];
	while (atomic_get(&tablet->fPolling) != 0) {
		ssize_t transferred = endpoint->InterruptTransfer(report, (size_t)length);
		if (transferred == length) {
			TabletSample sample;
			tablet->ReadData(report, sample);
			if (sample.contact) {
				tablet->SetStatus(sample.mode, sample.buttons, sample.x, sample.y, sample.pressure,
				                  modifiers(), sample.eraser, sample.wheelX, sample.wheelY, sample.tiltX,
				                  sample.tiltY);
			}
			tablet->fHasContact = sample.contact;
		}
		// Failed and short transfers are dropped; an unplugged tablet fails at once, so the
		// pause keeps its thread from spinning.
		snooze(kPollingPause);
	}
	return 0;
}
