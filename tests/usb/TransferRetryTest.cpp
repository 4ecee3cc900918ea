// What an interrupt stream does after each failed transfer, step by step on a made-up clock:
// the growing retry delay of a bus error, the one reset when errors go on for a second, a new
// episode after a quiet half second, stalls and overflows, and the two errors that mean the
// device is gone.
#include <TransferRetry.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

using platform::usbraw::TransferRetry;
using Action = TransferRetry::Action;

namespace {

struct Step {
	bigtime_t at;    // microseconds since the first failure
	int error;       // 0: the transfer succeeded
	Action action;   // what the stream does next (for failures)
	bigtime_t delay; // and after how long
};

TEST(TransferRetryTest, BusErrorsAreRetriedLaterAndLaterAndResetOnce)
{
	const Step steps[] = {
	    {0, EPROTO, Action::kRetryLater, 13000},
	    {13000, EILSEQ, Action::kRetryLater, 26000},
	    {39000, ETIME, Action::kRetryLater, 52000},
	    {91000, ETIMEDOUT, Action::kRetryLater, 104000},
	    {195000, EPROTO, Action::kRetryLater, 104000},
	    {1000000, EPROTO, Action::kRetryLater, 104000}, // a second, not more: no reset yet
	    {1104001, EPROTO, Action::kReset, 104000},
	    {1208001, EPROTO, Action::kRetryLater, 104000}, // reset once per episode
	    {1312001, EIO, Action::kRetryLater, 104000},
	    {1400000, 0, Action::kSubmit, 0},              // a report: the episode is over
	    {1500000, EPROTO, Action::kRetryLater, 13000}, // a new one starts afresh
	    {1513000, EPROTO, Action::kRetryLater, 26000},
	    // Quiet for more than half a second after this episode's second: a new episode.
	    {3013001, EPROTO, Action::kRetryLater, 13000},
	    {4013001, EPROTO, Action::kRetryLater, 26000},
	    {4013002, EPROTO, Action::kReset, 52000},
	};
	TransferRetry retry;
	for (size_t i = 0; i < std::size(steps); i++) {
		const Step& s = steps[i];
		SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at));
		if (s.error == 0) {
			retry.Succeeded();
			EXPECT_FALSE(retry.InEpisode());
			EXPECT_EQ(retry.EpisodeFailures(), 0u);
			continue;
		}
		TransferRetry::Decision d = retry.Failed(s.error, s.at);
		EXPECT_EQ(int(d.action), int(s.action));
		EXPECT_EQ(d.delay, s.delay);
		EXPECT_TRUE(retry.InEpisode());
	}
}

TEST(TransferRetryTest, StallsOverflowsAndTheDeviceGone)
{
	struct Case {
		int error;
		Action action;
	};
	const Case cases[] = {
	    {EPIPE, Action::kClearHalt}, {EOVERFLOW, Action::kSubmit},  {ENODEV, Action::kGone},
	    {ESHUTDOWN, Action::kGone},  {EPROTO, Action::kRetryLater},
	};
	for (const Case& c : cases) {
		TransferRetry retry;
		TransferRetry::Decision d = retry.Failed(c.error, 5000);
		EXPECT_EQ(int(d.action), int(c.action)) << std::generic_category().message(c.error);
	}
	// A halt that cannot be cleared resets the device at once; a second one, in the same
	// episode, is retried as a bus error.
	TransferRetry retry;
	EXPECT_EQ(int(retry.Failed(EPIPE, 0).action), int(Action::kClearHalt));
	TransferRetry::Decision first = retry.ClearHaltFailed(100);
	EXPECT_EQ(int(first.action), int(Action::kReset));
	EXPECT_EQ(first.delay, 13000);
	EXPECT_EQ(int(retry.Failed(EPIPE, 13100).action), int(Action::kClearHalt));
	TransferRetry::Decision second = retry.ClearHaltFailed(13200);
	EXPECT_EQ(int(second.action), int(Action::kRetryLater));
	EXPECT_EQ(second.delay, 26000);
	EXPECT_EQ(retry.EpisodeFailures(), 3u);
}

} // namespace
