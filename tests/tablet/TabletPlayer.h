// Plays a virtual device file through a tablet bound to it, on the tablet's own polling thread
// under the replay clock, and gives the messages its owner received, in order.
//
// Threads: called on the test's thread, which blocks until the polling thread has handled the
// last report (the raw driver then reports the node exhausted) and has been stopped; the
// polling thread is started and ended inside the call. The host must be installed and the
// replay clock on (platform::set_replay_clock) for the whole call.
#pragma once

#include <Device.h>
#include <WacomTablet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "RecordingObserver.h"
#include "TabletFiles.h"

inline std::vector<BMessage> play_through_tablet(const std::string& file, CapturingInputHost& host,
                                                 TabletMaster* master)
{
	host.ClearMessages();
	{
		RecordingObserver observer;
		TabletFile tabletFile(file);
		USBDevice device(tabletFile.Path());
		EXPECT_EQ(device.InitCheck(), B_OK);
		WacomTablet tablet(master);
		EXPECT_EQ(tablet.SetTo(&device), B_OK);
		EXPECT_EQ(tablet.Start(), B_OK);
		// Once the thread waits past the last report, every report has been handled.
		EXPECT_TRUE(observer.WaitFor(std::string("exhausted ") + tabletFile.Path()));
		tablet.Stop();
	}
	return host.Messages();
}
