// BInputServerDevice: the base of an input server device add-on's device.
#pragma once

#include <SupportDefs.h>

class BMessage;

enum input_device_type {
	B_POINTING_DEVICE = 0,
	B_KEYBOARD_DEVICE = 1,
	B_UNDEFINED_DEVICE = 2,
};

enum input_device_notification {
	B_KEY_MAP_CHANGED = 1,
	B_KEY_LOCKS_CHANGED = 2,
	B_KEY_REPEAT_DELAY_CHANGED = 3,
	B_KEY_REPEAT_RATE_CHANGED = 4,
	B_MOUSE_TYPE_CHANGED = 5,
	B_MOUSE_MAP_CHANGED = 6,
	B_MOUSE_SPEED_CHANGED = 7,
	B_CLICK_SPEED_CHANGED = 8,
	B_MOUSE_ACCELERATION_CHANGED = 9,
};

struct input_device_ref {
	char* name;
	input_device_type type;
	void* cookie;
};

class BInputServerDevice {
public:
	BInputServerDevice();
	virtual ~BInputServerDevice();

	// The hooks, in this order in the virtual table.
	virtual status_t InitCheck();
	virtual status_t SystemShuttingDown(); // base: B_OK
	virtual status_t Start(const char* device, void* cookie);
	virtual status_t Stop(const char* device, void* cookie);
	// base: B_OK, whatever the code
	virtual status_t Control(const char* device, void* cookie, uint32 code, BMessage* message);

	// Hands the null-terminated array to the host (which copies what it keeps) and returns
	// its answer; B_NO_INIT without a host, B_BAD_VALUE for null.
	status_t RegisterDevices(input_device_ref** devices);
	status_t UnregisterDevices(input_device_ref** devices);
	// Takes the heap message; callable from several threads at once. The host may block the
	// caller while its output is busy, but never waits for a looper or a polling thread.
	// Without a host the message is deleted (B_NO_INIT); null gives B_BAD_VALUE.
	status_t EnqueueMessage(BMessage* message);

private:
	virtual void _ReservedInputServerDevice1();
	virtual void _ReservedInputServerDevice2();
	virtual void _ReservedInputServerDevice3();
	virtual void _ReservedInputServerDevice4();

	uint32 _reserved[4];
};
