// DeviceTracker: when a replayed node is done although it will never use its reports (a
// polling thread that ended unasked after streaming, a node the roster never opened), and
// the words each failure is said in.
#include "DeviceTracker.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

usb_raw_request configured()
{
	usb_raw_request request = {};
	request.config_set.status = USB_RAW_STATUS_SUCCESS;
	return request;
}

TEST(DeviceTracker, APollingThreadThatEndsUnaskedEndsItsNodeWithWhatItHadDone)
{
	struct Case {
		const char* what;
		bool streamed;
		const char* text;
	};
	const Case cases[] = {
	    {"ended after streaming", true, "rec.vusb: the tablet stopped streaming: its polling thread ended"},
	    {"ended before its first transfer", false,
	     "rec.vusb: the tablet cannot stream: its polling thread found no report endpoint to read and ended"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		int wakes = 0;
		DeviceTracker tracker([&] { wakes++; });
		tracker.Expect("/dev/bus/usb/0/3", "rec.vusb", "/scratch/usb/0/3");
		// On a thread of its own: what a thread has done is the tracker's per-thread state.
		std::thread poller([&] {
			usb_raw_request request = configured();
			tracker.NodeRequest("/dev/bus/usb/0/3", USB_RAW_COMMAND_SET_CONFIGURATION, request, 0);
			tracker.ThreadSpawned(41, "Wacom Graphire USB");
			if (c.streamed)
				tracker.NodeRequest("/dev/bus/usb/0/3", USB_RAW_COMMAND_INTERRUPT_TRANSFER, request, 0);
			EXPECT_FALSE(tracker.AllDone());
			tracker.ThreadEnded(41, "Wacom Graphire USB", false);
		});
		poller.join();
		EXPECT_TRUE(tracker.AllDone());
		EXPECT_EQ(wakes, 1);
		std::vector<DeviceTracker::Failure> failures = tracker.TakeFailures();
		ASSERT_EQ(failures.size(), 1u);
		EXPECT_EQ(failures[0].label, "rec.vusb");
		EXPECT_EQ(failures[0].problem, DeviceTracker::Problem::kCannotStream);
		EXPECT_EQ(failures[0].text, c.text);
	}
}

TEST(DeviceTracker, AThreadEndedByAStopOrAKillIsNoFailure)
{
	for (bool stopping : {true, false}) {
		SCOPED_TRACE(stopping ? "stopping" : "killed");
		DeviceTracker tracker([] {});
		tracker.Expect("/dev/bus/usb/0/4", "rec.vusb");
		std::thread poller([&] {
			usb_raw_request request = configured();
			tracker.NodeRequest("/dev/bus/usb/0/4", USB_RAW_COMMAND_SET_CONFIGURATION, request, 0);
			tracker.ThreadSpawned(42, "poller");
			if (stopping)
				tracker.SetStopping();
			tracker.ThreadEnded(42, "poller", !stopping);
		});
		poller.join();
		EXPECT_FALSE(tracker.AllDone());
		EXPECT_TRUE(tracker.TakeFailures().empty());
	}
}

// Nodes nobody opened: failed once both the node and the whole roster have been quiet for
// the time given; a node that was tried (opened, or failed to open) is the roster's and
// stays as it is.
TEST(DeviceTracker, NodesTheRosterNeverOpenedFailOnceAllIsQuiet)
{
	DeviceTracker tracker([] {});
	tracker.Expect("/dev/bus/usb/0/1", "opened.vusb");
	tracker.Expect("/dev/bus/usb/0/2", "lost.vusb");
	tracker.NodeOpened("/dev/bus/usb/0/1");
	// An open just now: the roster is at work.
	EXPECT_EQ(tracker.FailUnseen(std::chrono::hours(1)), 0u);
	EXPECT_FALSE(tracker.Done("/dev/bus/usb/0/2"));

	EXPECT_EQ(tracker.FailUnseen(std::chrono::steady_clock::duration::zero()), 1u);
	EXPECT_TRUE(tracker.Done("/dev/bus/usb/0/2"));
	EXPECT_FALSE(tracker.Done("/dev/bus/usb/0/1"));
	std::vector<DeviceTracker::Failure> failures = tracker.TakeFailures();
	ASSERT_EQ(failures.size(), 1u);
	EXPECT_EQ(failures[0].text,
	          "lost.vusb: the tablet is not served: the USB roster never took it (out of memory?)");
	// Said once.
	EXPECT_EQ(tracker.FailUnseen(std::chrono::steady_clock::duration::zero()), 0u);
}

// A node the roster opens (and fails) before the plug call returns: expected first, so the
// failure is the node's (the replay would wait for it for ever otherwise).
TEST(DeviceTracker, AnOpenFailureOfAnExpectedNodeIsSaidInTheFilesName)
{
	DeviceTracker tracker([] {});
	tracker.Expect("/dev/bus/usb/0/7", "tablet.vusb", "/scratch/usb/0/7");
	tracker.NodeOpenFailed("/dev/bus/usb/0/7", "Cannot allocate memory");
	EXPECT_TRUE(tracker.AllDone());
	std::vector<DeviceTracker::Failure> failures = tracker.TakeFailures();
	ASSERT_EQ(failures.size(), 1u);
	EXPECT_EQ(failures[0].text, "tablet.vusb: cannot be opened: out of memory");
	tracker.Forget("/dev/bus/usb/0/7");
	EXPECT_FALSE(tracker.Done("/dev/bus/usb/0/7"));
}

// Transfers that fail while the device is plugged are said once for the node when they
// persist: a good transfer starts the count again, an unplug or a stop counts for nothing.
TEST(DeviceTracker, TransfersThatKeepFailingAreSaidOncePerNode)
{
	DeviceTracker tracker([] {});
	tracker.Expect("/dev/bus/usb/0/5", "flaky\x1b.vusb");
	auto transfer = [&](status_t status) {
		usb_raw_request request = {};
		request.transfer.status = status;
		tracker.NodeRequest("/dev/bus/usb/0/5", USB_RAW_COMMAND_INTERRUPT_TRANSFER, request, 0);
	};
	std::string said;
	std::thread poller([&] {
		testing::internal::CaptureStderr();
		for (int i = 0; i < DeviceTracker::kPersistentFailures - 1; i++)
			transfer(USB_RAW_STATUS_CRC_ERROR);
		transfer(USB_RAW_STATUS_SUCCESS);
		for (int i = 0; i < DeviceTracker::kPersistentFailures - 1; i++)
			transfer(i % 2 ? USB_RAW_STATUS_STALLED : USB_RAW_STATUS_TIMEOUT);
		transfer(USB_RAW_STATUS_DISCONNECTED);
		transfer(USB_RAW_STATUS_ABORTED);
		std::string before = testing::internal::GetCapturedStderr();
		EXPECT_EQ(before, "") << "said before ten failures in a row";
		testing::internal::CaptureStderr();
		// The tenth in a row, then many more: said once.
		for (int i = 0; i < 3 * DeviceTracker::kPersistentFailures; i++)
			transfer(USB_RAW_STATUS_FAILED);
		transfer(USB_RAW_STATUS_SUCCESS);
		for (int i = 0; i < DeviceTracker::kPersistentFailures; i++)
			transfer(USB_RAW_STATUS_FAILED);
		said = testing::internal::GetCapturedStderr();
	});
	poller.join();
	EXPECT_EQ(said,
	          "input-host: flaky\\x1b.vusb: its transfers keep failing (10 in a row); it is still asked "
	          "for reports\n");
	EXPECT_FALSE(tracker.AllDone());
	EXPECT_TRUE(tracker.TakeFailures().empty());
}

} // namespace
