// WacomTablet: one attached tablet. Decodes its reports, turns them into pointer messages
// and runs its polling thread.
//
// Threads: SetTo, Start, Stop and deletion come from the owner (the input server's thread or
// the roster's looper thread, never at the same time); the polling thread (priority 104,
// named after the model) is owned by the tablet: it runs from Start to Stop (or deletion) and
// alone writes the message-state fields meanwhile. Stop returns only once the polling thread
// has ended. No lock is taken here: fPolling is read and written with the kernel kit's atomic
// functions, and the owner's click speed is read whole (TabletMaster). ReadData and SetStatus
// run on the polling thread (or a test's thread while no polling thread runs) and never block;
// EnqueueMessage is called with no lock held.
#pragma once

#include <OS.h>
#include <SupportDefs.h>

#include "TabletSample.h"

class TabletMaster;
class USBDevice;

// Report families (fDataMode): the layout of a model's interrupt reports.
enum {
	kWacomUSBFamily = 1, // product id 0: 7-byte reports, little-endian coordinates
	kGraphireFamily = 2, // Graphire, Graphire2: 8 bytes, little-endian; pen, eraser, wheel mouse
	kIntuosFamily = 3,   // Intuos, Intuos2: 10 bytes, big-endian, with tilt
	kPLFamily = 4,       // the PL display tablets: 8 bytes of seven-bit fields
};

class WacomTablet {
public:
	// The master is the input device that owns the tablet (WacomServerDevice); it may be null
	// for a tablet that only decodes.
	explicit WacomTablet(TabletMaster* master);
	// Stops the thread; the device is left to its owner.
	virtual ~WacomTablet();
	WacomTablet(const WacomTablet&) = delete;
	WacomTablet& operator=(const WacomTablet&) = delete;

	// Model recognition and tablet mode. SetTo: B_BAD_VALUE for a null device, the device's
	// status when it is not open, B_BAD_VALUE for another vendor, B_ERROR for a product that
	// is not a supported model, a negative status when configuration 0 is missing or cannot
	// be made current (the model's values are then set, no device is bound); else B_OK,
	// whatever the two mode requests answer. SET_REPORT is addressed to the number of
	// interface 0 of that configuration. Blocks for the control transfers only. The device
	// stays the caller's; it must outlive the tablet's use of it.
	status_t SetTo(USBDevice* device);
	status_t DetectDevice(USBDevice& device);
	status_t InitDevice(USBDevice& device);

	// The device bound by SetTo (null before); read by the owner, on its threads.
	USBDevice* Device() const { return fDevice; }

	void SetDevice(float maxX, float maxY, uint32 dataMode, int32 dataBytes);
	void SetContact(bool contact);

	// Polling thread. Start: B_NO_INIT without a device, B_BUSY while a thread runs, a
	// negative status when the thread cannot be made, else B_OK. Stop may block until the
	// thread ends (kill_thread wakes a pending transfer or pause); it never waits for a
	// report, and no message follows its return. A thread whose active configuration has no
	// interface 0, or whose interface 0 has no endpoint 0, ends at once.
	status_t Start();
	void Stop();

	// Decodes one report of fDataBytes bytes. Depends on the bytes and fDataMode; for the PL
	// family also on fHasContact (the previous report's contact, which the caller records after
	// each report) and on fEraserTool, which it updates: whether the tool in proximity is the
	// eraser. Nothing else of the tablet is read or written.
	void ReadData(const uchar* data, TabletSample& sample);

	// Turns one sample into at most one pointer and one wheel message, enqueued through fMaster
	// (one allocation each; nothing else is allocated). Does nothing while fPolling is clear
	// or without a master.
	void SetStatus(uint32 mode, uint32 buttons, float x, float y, float pressure, uint32 modifiers,
	               int32 eraser, float wheelX, float wheelY, float tiltX, float tiltY);

	static int32 poll_usb_device(void* tablet);

private:
	friend struct WacomTabletTestAccess;

	void _GetName(USBDevice& device, char** name) const;

	TabletMaster* fMaster;
	int32 fPolling; // a flag, 0 or 1

	thread_id fThreadID;
	USBDevice* fDevice;
	uint32 fDataMode;
	float fMaxX;
	float fMaxY;
	int32 fDataBytes;
	float fPosX;
	float fPosY;
	float fFakeMouseX;
	float fFakeMouseY;
	uint32 fButtons;
	float fPressure;
	uint32 fModifiers;
	bool fEraser;
	float fTiltX;
	float fTiltY;
	float fWheelX;
	float fWheelY;
	bigtime_t fLastClickTime;
	int32 fClicks;
	bool fHasContact;
	bool fEraserTool; // PL: the tool in proximity is the eraser
	float fJitterX;
	float fJitterY;
};
