/*
 * Keeps at most one report pulled from a source until it is taken or dropped, and remembers a met
 * end or failure so that the source is not asked again.
 */
#include "ReportCursor.h"

#include <utility>

namespace platform::usbdevice {

ReportCursor::ReportCursor(std::unique_ptr<ReportSource> source) : fSource(std::move(source)) {}

ReportCursor::State ReportCursor::Fill(std::string* error)
{
	if (fHasPending)
		return State::kPending;
	if (fFinal != State::kPending)
		return fFinal;
	// A missing source counts as one already at its end.
	if (fSource == nullptr) {
		fFinal = State::kEnd;
		return fFinal;
	}
	switch (fSource->Next(&fPending, error)) {
	case ReportSource::Result::kReport:
		fHasPending = true;
		if (!fStarted) {
			fStarted = true;
			fFirstTime = fPending.time;
		}
		return State::kPending;
	case ReportSource::Result::kEnd:
		fFinal = State::kEnd;
		return fFinal;
	case ReportSource::Result::kFailed:
		fFinal = State::kFailed;
		return fFinal;
	case ReportSource::Result::kInterrupted:
		// fFinal is left alone, so the next Fill asks the source again.
		break;
	}
	return State::kInterrupted;
}

UsbReport ReportCursor::Take()
{
	fHasPending = false;
	return std::move(fPending);
}

void ReportCursor::Interrupt()
{
	if (fSource != nullptr)
		fSource->Interrupt();
}

} // namespace platform::usbdevice
