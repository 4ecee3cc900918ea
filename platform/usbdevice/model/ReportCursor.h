// A device's reports in order, with the next one kept once it has been pulled: a presenter
// looks at it to learn when it is due and takes it when it delivers it. The first report
// pulled fixes the time origin: report k is due (time k - time of the first report) after
// the presenter's start.
//
// Threads: not thread-safe; the presenter serialises every call but Interrupt, which any
// thread may call (it is passed to the source). Fill blocks as the source's Next does.
#pragma once

#include <memory>
#include <string>

#include "ReportSource.h"

namespace platform::usbdevice {

class ReportCursor {
public:
	explicit ReportCursor(std::unique_ptr<ReportSource> source);

	enum class State { kPending, kEnd, kInterrupted, kFailed };
	// Makes the next report pending: at once when one is, else pulled from the source. kEnd
	// and kFailed stay (*error is set once, when the failure is met).
	State Fill(std::string* error);
	bool HasPending() const { return fHasPending; }
	const UsbReport& Pending() const { return fPending; }
	// Takes the pending report (HasPending must be true).
	UsbReport Take();
	// Lets the pending report go, once read through Pending (HasPending must be true): its
	// buffer is kept for the next one, which the source then fills without an allocation.
	void Drop() { fHasPending = false; }

	// Whether a report has been pulled, and the time of the first one.
	bool Started() const { return fStarted; }
	bigtime_t FirstTime() const { return fFirstTime; }

	void Interrupt();
	// Whether Fill may wait for the source (see ReportSource::MayWait).
	bool MayWait() const { return fSource != nullptr && fSource->MayWait(); }

private:
	std::unique_ptr<ReportSource> fSource;
	UsbReport fPending;
	bool fHasPending = false;
	bool fStarted = false;
	bigtime_t fFirstTime = 0;
	State fFinal = State::kPending; // kEnd or kFailed once met
};

} // namespace platform::usbdevice
