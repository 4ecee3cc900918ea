// WacomServerDevice: the add-on's one input device, "Wacom USB Tablet". Toward the input
// server a BInputServerDevice (through TabletMaster, which is what its tablets see of it);
// toward USB discovery a USBRoster that keeps one WacomTablet per supported tablet.
//
// Threads: the input server's thread runs the hooks and the destructor; the roster's looper
// thread (and the threads that start or stop the roster) run DeviceAdded and DeviceRemoved
// with the looper locked; each tablet's polling thread enqueues messages and reads the click
// speed (TabletMaster). The hooks take the looper's lock around their walks of fTablets and
// their writes of fActive, so a device that appears or vanishes meanwhile waits; while the
// roster is stopped there is no looper thread, and the hooks' thread is the only one that
// reaches either.
#pragma once

#include <InputServerDevice.h>
#include <List.h>
#include <String.h>
#include <SupportDefs.h>

#include "Roster.h"
#include "TabletMaster.h"

class WacomTablet;

class WacomServerDevice : public TabletMaster, public USBRoster {
public:
	WacomServerDevice();
	~WacomServerDevice() override;

	status_t InitCheck() override;
	status_t SystemShuttingDown() override;
	status_t Start(const char* device, void* cookie) override;
	status_t Stop(const char* device, void* cookie) override;
	status_t Control(const char* device, void* cookie, uint32 code, BMessage* message) override;

	status_t DeviceAdded(USBDevice* device) override;
	void DeviceRemoved(USBDevice* device) override;

	// Diagnostics that nothing in the add-on calls.
	void DumpLogString(const char* path);
	void LogDataBytes(unsigned char* data, int length);

private:
	friend struct WacomServerDeviceTestAccess;

	void _StopAll();
	void _ReadClickSpeed();

	BList fTablets;
	bool fActive;
	BString fLog;
};

// The add-on's one entry point: a new WacomServerDevice, owned by the caller (null when
// memory runs out). The only symbol the add-on exports.
extern "C" __attribute__((visibility("default"))) BInputServerDevice* instantiate_input_device();
