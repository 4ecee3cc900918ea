// TabletMaster: what a tablet needs of the input device that owns it, and no more: the
// BInputServerDevice its messages are enqueued through, and the double-click interval it counts
// clicks with. The add-on's input device (WacomServerDevice) is one; the tablet knows nothing
// else of it.
//
// Threads: the owner sets the interval on its own thread (the input server's); the tablets'
// polling threads read it at any time, whole, through the kernel kit's atomic functions, and
// may call EnqueueMessage at the same time as each other. Neither call blocks here.
#pragma once

#include <InputServerDevice.h>
#include <SupportDefs.h>

class TabletMaster : public BInputServerDevice {
public:
	// The interval starts at kDefaultClickSpeed.
	TabletMaster();

	// In microseconds.
	bigtime_t ClickSpeed() const;

protected:
	// The interval to use when the system's cannot be read, in microseconds.
	static const bigtime_t kDefaultClickSpeed = 250000;

	void SetClickSpeed(bigtime_t interval);

private:
	bigtime_t fClickSpeed;
};
