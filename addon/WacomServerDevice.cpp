// WacomServerDevice: the input device that the input server creates from the add-on.
//
// Locking: fTablets and fActive are touched by the input server's thread (the hooks and the
// destructor) and by the roster's looper thread (DeviceAdded, DeviceRemoved, which always run
// with the looper locked). The hooks therefore take the looper's lock around their walks of the
// list and their writes of fActive; while the roster is stopped there is no looper thread, and
// the hooks' thread is the only one that reaches either (the roster's own Start and Stop call
// back on that thread).
#include "WacomServerDevice.h"

#include <File.h>
#include <InterfaceDefs.h>

#include <new>

#include "WacomTablet.h"

namespace {

char kDeviceName[] = "Wacom USB Tablet";

} // namespace

WacomServerDevice::WacomServerDevice() : TabletMaster(), USBRoster(), fTablets(1), fActive(false)
{
	_ReadClickSpeed();
}

WacomServerDevice::~WacomServerDevice()
{
	// The looper stays locked from here on: the USBRoster base destructor dismantles a
	// running roster with the lock still held, so no notice can reach DeviceAdded or
	// DeviceRemoved of this half-destroyed object.
	LockLooper();
	_StopAll();
	while (WacomTablet* tablet = static_cast<WacomTablet*>(fTablets.RemoveItem(int32(0))))
		delete tablet;
}

status_t WacomServerDevice::InitCheck()
{
	input_device_ref device = {kDeviceName, B_POINTING_DEVICE, this};
	input_device_ref* devices[2] = {&device, nullptr};
	RegisterDevices(devices);
	return B_OK;
}

status_t WacomServerDevice::SystemShuttingDown()
{
	bool locked = LockLooper();
	_StopAll();
	if (locked)
		UnlockLooper();
	return BInputServerDevice::SystemShuttingDown();
}

status_t WacomServerDevice::Start(const char*, void*)
{
	bool locked = LockLooper();
	fActive = true;
	for (int32 i = 0; i < fTablets.CountItems(); i++)
		static_cast<WacomTablet*>(fTablets.ItemAt(i))->Start();
	if (locked)
		UnlockLooper();
	USBRoster::Start();
	return B_OK;
}

status_t WacomServerDevice::Stop(const char*, void*)
{
	bool locked = LockLooper();
	fActive = false;
	_StopAll();
	if (locked)
		UnlockLooper();
	USBRoster::Stop();
	return B_OK;
}

status_t WacomServerDevice::Control(const char* device, void* cookie, uint32 code, BMessage* message)
{
	if (code == B_CLICK_SPEED_CHANGED)
		_ReadClickSpeed();
	else
		BInputServerDevice::Control(device, cookie, code, message);
	return B_OK;
}

status_t WacomServerDevice::DeviceAdded(USBDevice* device)
{
	WacomTablet* tablet = new (std::nothrow) WacomTablet(this);
	if (tablet == nullptr)
		return B_NO_MEMORY;
	if (tablet->SetTo(device) < B_OK) {
		delete tablet;
		return B_BAD_VALUE;
	}
	if (!fTablets.AddItem(tablet)) {
		delete tablet;
		return B_NO_MEMORY;
	}
	if (fActive)
		tablet->Start();
	return B_OK;
}

void WacomServerDevice::DeviceRemoved(USBDevice* device)
{
	for (int32 i = 0; i < fTablets.CountItems(); i++) {
		WacomTablet* tablet = static_cast<WacomTablet*>(fTablets.ItemAt(i));
		if (tablet->Device() == device) {
			if (fTablets.RemoveItem(tablet))
				delete tablet;
			return;
		}
	}
}

void WacomServerDevice::DumpLogString(const char* path)
{
	if (fLog.IsEmpty())
		return;
	BFile file(path, B_WRITE_ONLY | B_CREATE_FILE | B_ERASE_FILE);
	if (file.InitCheck() != B_OK)
		return;
	file.Write(fLog.String(), size_t(fLog.Length()));
	fLog = "";
}

void WacomServerDevice::LogDataBytes(unsigned char* data, int length)
{
	// Bytes come in pairs; a lone last byte of an odd length is logged on its own rather
	// than read past the end.
	for (int i = 0; data != nullptr && i < length; i += 2) {
		fLog << uint32(data[i]);
		if (i + 1 < length)
			fLog << " " << uint32(data[i + 1]);
		fLog << "  ";
	}
	fLog << "\n";
}

// Called with the looper locked whenever the roster runs.
void WacomServerDevice::_StopAll()
{
	for (int32 i = 0; i < fTablets.CountItems(); i++)
		static_cast<WacomTablet*>(fTablets.ItemAt(i))->Stop();
}

void WacomServerDevice::_ReadClickSpeed()
{
	bigtime_t interval = kDefaultClickSpeed;
	if (get_click_speed(&interval) < B_OK)
		interval = kDefaultClickSpeed;
	SetClickSpeed(interval);
}
