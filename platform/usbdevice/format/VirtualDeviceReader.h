// Reads one virtual device file from an open descriptor, without holding its reports:
// - a regular file in two passes: ReadDescription reads it whole and checks every line (a
//   malformed line anywhere makes the file unusable, reported as "<file>:<line>: <reason>"),
//   keeping the description and the M: lines; Reports() then reads it again from its start
//   and yields the reports one by one as they are asked for;
// - anything else (a FIFO, a pipe, standard input) in one pass, as it comes: ReadDescription
//   reads up to the first complete report, and Reports() goes on from there. A malformed line
//   met later ends the reports with that line's error (Next gives kFailed), since what came
//   before it has been delivered already; M: lines count from when they are read.
// Memory stays the same whatever the file's length: one line and one report at a time.
//
// Threads: ReadDescription and the reports' Next are called by one thread at a time (the
// reader's owner). They block only for a pipe whose writer has not written enough yet (and
// for the disk); Stop ends such a wait, and every later one, for good, and the source's
// Interrupt ends one wait. Stop and Interrupt may be called from any thread, also from a
// signal handler (they set a flag and write to an eventfd), and never block.
#pragma once

#include <memory>
#include <string>

#include "ModifierTimeline.h"
#include "ReportSource.h"
#include "VirtualDeviceParser.h"

namespace platform::usbdevice {

class VirtualDeviceReader {
public:
	// fd is open for reading and is not taken: it must stay open for as long as the reader
	// and its reports are used. name names the file in messages.
	VirtualDeviceReader(int fd, std::string name);
	~VirtualDeviceReader();
	VirtualDeviceReader(const VirtualDeviceReader&) = delete;
	VirtualDeviceReader& operator=(const VirtualDeviceReader&) = delete;

	// Whether the descriptor is read as it comes (not a regular file).
	bool IsStream() const { return fStream; }

	// Reads what describes the device (see above). False with *error set when the file is
	// malformed, cannot be read, or the reader was stopped ("<name>: stopped").
	bool ReadDescription(std::string* error);
	// Valid after a ReadDescription that succeeded.
	const VirtualDeviceDescription& Description() const;
	// The M: lines: complete after ReadDescription for a regular file, growing as the reports
	// are read for a stream.
	std::shared_ptr<ModifierTimeline> Modifiers() const { return fModifiers; }
	// The reports, once, after a ReadDescription that succeeded. The source may outlive the
	// reader (not the descriptor).
	std::unique_ptr<ReportSource> Reports();

	void Stop();

	// Inside the reader and its reports only.
	struct Control;
	struct Lines;

private:
	const int fFd;
	const std::string fName;
	bool fStream = false;
	std::shared_ptr<Control> fControl;
	std::shared_ptr<ModifierTimeline> fModifiers;
	std::unique_ptr<VirtualDeviceParser> fParser; // the description's pass
	std::unique_ptr<Lines> fLines;                // a stream's lines, handed on to its reports
	bool fReportsTaken = false;
};

} // namespace platform::usbdevice
