// Reaches the private state of a WacomTablet for tests: a snapshot of every field and the few
// writes that put a tablet into a state without its thread.
#pragma once

#include <WacomTablet.h>

struct TabletState {
	bool polling;
	thread_id threadID;
	USBDevice* device;
	uint32 dataMode;
	float maxX, maxY;
	int32 dataBytes;
	float posX, posY;
	float fakeMouseX, fakeMouseY;
	uint32 buttons;
	float pressure;
	uint32 modifiers;
	bool eraser;
	float tiltX, tiltY;
	float wheelX, wheelY;
	bigtime_t lastClickTime;
	int32 clicks;
	bool hasContact;
	float jitterX, jitterY;

	bool operator==(const TabletState&) const = default;
};

struct WacomTabletTestAccess {
	static TabletState State(const WacomTablet& t)
	{
		return {t.fPolling != 0, t.fThreadID,      t.fDevice, t.fDataMode,   t.fMaxX,       t.fMaxY,
		        t.fDataBytes,    t.fPosX,          t.fPosY,   t.fFakeMouseX, t.fFakeMouseY, t.fButtons,
		        t.fPressure,     t.fModifiers,     t.fEraser, t.fTiltX,      t.fTiltY,      t.fWheelX,
		        t.fWheelY,       t.fLastClickTime, t.fClicks, t.fHasContact, t.fJitterX,    t.fJitterY};
	}

	// SetStatus works only while the tablet polls; tests of it run without a thread.
	static void SetPolling(WacomTablet& t, bool polling) { atomic_set(&t.fPolling, polling ? 1 : 0); }
	static void SetFakeMouse(WacomTablet& t, float x, float y)
	{
		t.fFakeMouseX = x;
		t.fFakeMouseY = y;
	}
	// The two fields that may be read while the thread runs.
	static bool Polling(WacomTablet& t) { return atomic_get(&t.fPolling) != 0; }
	static thread_id ThreadID(const WacomTablet& t) { return t.fThreadID; }
	static bool HasContact(const WacomTablet& t) { return t.fHasContact; }
	static void GetName(const WacomTablet& t, USBDevice& device, char** name) { t._GetName(device, name); }
};
