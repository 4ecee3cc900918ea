// The interrupt reports of a device, pulled in order from a source: a device does not hold
// them all, so a recording of any length costs the same memory.
//
// Threads: a source is used by one thread at a time (its owner serialises Next); Interrupt
// may be called from any thread at any time. Next blocks only where a source says so (a
// pipe whose writer has not written the next report yet), and Interrupt ends such a wait.
#pragma once

#include <SupportDefs.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::usbdevice {

// One interrupt report: the data of one transfer, available from its time on.
struct UsbReport {
	bigtime_t time = 0;      // microseconds
	bool error = false;      // the transfer fails
	std::vector<uint8> data; // the report's bytes
	int line = 0;            // where it was written (a file's line), 0 when it has no line
};

class ReportSource {
public:
	enum class Result {
		kReport,      // *report is the next one
		kEnd,         // there are no more
		kInterrupted, // Interrupt ended the wait (or came before it); ask again
		kFailed,      // *error says why (a malformed line); the source stays at its end
	};

	virtual ~ReportSource() = default;

	// The next report in order. Blocks only while the source waits for its writer; see above.
	virtual Result Next(UsbReport* report, std::string* error) = 0;
	// Makes a Next that waits (or, when none does, the next one that would wait) return
	// kInterrupted. Thread-safe; never blocks. Sources that never wait ignore it.
	virtual void Interrupt() {}
	// Whether Next may wait (for a writer): false only for sources whose Next never waits, so
	// that a presenter need not make ready to interrupt it.
	virtual bool MayWait() const { return true; }
};

// Reports held in memory (tests, small devices). Never blocks.
class MemoryReportSource : public ReportSource {
public:
	explicit MemoryReportSource(std::vector<UsbReport> reports);
	Result Next(UsbReport* report, std::string* error) override;
	bool MayWait() const override { return false; }

private:
	std::vector<UsbReport> fReports;
	size_t fNext = 0;
};

} // namespace platform::usbdevice
