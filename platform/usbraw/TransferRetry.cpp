/*
 * Chooses the next step after a failed transfer from state kept across an episode of failures.
 * Failed and ClearHaltFailed open or extend the episode, and Succeeded ends it; fDelay is 0 while
 * none is open. An episode grants at most one reset.
 */
#include "TransferRetry.h"

#include <algorithm>
#include <cerrno>

namespace platform::usbraw {

bool TransferRetry::IsGone(int error)
{
	return error == ENODEV || error == ESHUTDOWN;
}

TransferRetry::Decision TransferRetry::Failed(int error, bigtime_t now)
{
	if (IsGone(error))
		return {Action::kGone, 0};
	if (error == EPIPE) {
		fFailures++;
		return {Action::kClearHalt, 0};
	}
	if (error == EOVERFLOW)
		return {Action::kSubmit, 0};

	// A failure this late counts as a new episode, with the first delay and a reset available
	// again.
	if (fDelay != 0 && now > fEpisodeEnd + kNewEpisodeAfter)
		Succeeded();
	fFailures++;
	if (fDelay == 0) {
		fDelay = kFirstDelay;
		fEpisodeEnd = now + kResetAfter;
	} else {
		fDelay = std::min(fDelay * 2, kLongestDelay);
	}
	if (now > fEpisodeEnd && !fResetDone) {
		fResetDone = true;
		return {Action::kReset, fDelay};
	}
	return {Action::kRetryLater, fDelay};
}

TransferRetry::Decision TransferRetry::ClearHaltFailed(bigtime_t now)
{
	if (!fResetDone) {
		fResetDone = true;
		if (fDelay == 0) {
			fDelay = kFirstDelay;
			fEpisodeEnd = now;
		}
		return {Action::kReset, fDelay};
	}
	return Failed(EPROTO, now);
}

void TransferRetry::Succeeded()
{
	fDelay = 0;
	fEpisodeEnd = 0;
	fResetDone = false;
	fFailures = 0;
}

} // namespace platform::usbraw
