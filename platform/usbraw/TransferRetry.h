// TransferRetry: what an interrupt IN stream does after each of its transfers, the way the
// kernel's HID driver keeps its input running.
//
// A failed transfer is not an unplug. Only ENODEV and ESHUTDOWN (and the node's removal, which
// the roster sees) end the stream. A stall is cleared (CLEAR_FEATURE ENDPOINT_HALT) and the
// transfer sent again; a report longer than asked (EOVERFLOW) is dropped and the next transfer
// sent at once. A bus error (EPROTO, EILSEQ, ETIME, ETIMEDOUT, and whatever else fails) is
// retried after a delay that grows while the errors go on: 13 ms, then 26, 52, 104, 104 ms ...
// When they have gone on for a second, the device is reset once, and the retries go on. An
// error more than half a second after the last episode's second starts a new episode. A
// transfer that succeeds ends the episode.
//
// Pure: time comes in with each call. Not thread safe; one stream's thread owns it.
#pragma once

#include <SupportDefs.h>

namespace platform::usbraw {

class TransferRetry {
public:
	enum class Action {
		kSubmit,     // send the next transfer now
		kRetryLater, // send it after Decision::delay
		kClearHalt,  // clear the endpoint's halt, then send it
		kReset,      // reset the device, then send it after Decision::delay
		kGone,       // the device is gone: end the stream
	};
	struct Decision {
		Action action;
		bigtime_t delay; // microseconds, for kRetryLater and kReset
	};

	static constexpr bigtime_t kFirstDelay = 13000;
	static constexpr bigtime_t kLongestDelay = 104000;
	static constexpr bigtime_t kResetAfter = 1000000; // errors going on this long reset the device
	static constexpr bigtime_t kNewEpisodeAfter = 500000;

	// A transfer that ended with error (a positive errno value) at now.
	Decision Failed(int error, bigtime_t now);
	// A transfer that delivered its bytes: the episode, if any, is over.
	void Succeeded();
	// A clear-halt request that failed: treated as errors that persist (reset next).
	Decision ClearHaltFailed(bigtime_t now);

	// True while an episode is going on; failures counted in it.
	bool InEpisode() const { return fDelay != 0; }
	uint32 EpisodeFailures() const { return fFailures; }

	static bool IsGone(int error);

private:
	bigtime_t fDelay = 0;      // 0: no episode
	bigtime_t fEpisodeEnd = 0; // the end of the episode's second of retries
	bool fResetDone = false;
	uint32 fFailures = 0;
};

} // namespace platform::usbraw
