// The virtual device file format (docs/virtual-devices.md), read line by line: what describes
// the device (its ids or descriptors, strings, faults) and its reports, in file order.
//
// Beyond the format document: several U: lines are one U: line in file order, and the
// descriptors are walked by UsbDescriptorTree (its rules; a walk that stops early is an
// error of the U: line). The first well-formed R: line ("R: <length> <hex bytes>", continued
// by lines of hex bytes) is the device's HID report descriptor; an R: line that is not well
// formed is ignored, as lines of HID recordings that describe nothing here always were. A
// device without one gets a report descriptor made to fit its reports (HidReportDescriptor.h).
//
// One parser reads one file once, in one of four passes:
// - kWhole: the description and every report, held (small files, tests, fuzzers);
// - kDescribe: the first pass over a regular file: every line is checked and the description
//   made; reports are checked and measured (the longest one sizes descriptors built from I:)
//   but not kept, so the pass costs the same memory whatever the file's length;
// - kReports: the second pass over the same file: only the reports are read (the other lines
//   were checked by the first pass and are skipped);
// - kStream: one pass over a pipe: the lines before the first E: line describe the device,
//   which is ready once that first report is complete; from then on reports and M: lines are
//   read as they come (a report is ready with its last byte, not at the line after it), and any
//   other line that describes the device is an error.
// A malformed line stops the parser: Error() is "<file>:<line>: <reason>".
//
// Pure: no threads, no locks, nothing blocks; the M: lines go to the given timeline (which
// other threads may read meanwhile).
#pragma once

#include <SupportDefs.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ModifierTimeline.h"
#include "ReportSource.h"
#include "UsbDeviceDescription.h"

namespace platform::usbdevice {

// Limits that keep a hostile file cheap: a line is at most kMaxLineLength bytes, an E: report
// at most kMaxReportLength bytes, the U: lines at most kMaxDescriptorBytes together, and at
// most kMaxModifierLines M: lines.
constexpr size_t kMaxLineLength = size_t(64) * 1024 * 1024;
constexpr size_t kMaxReportLength = 65535;
constexpr size_t kMaxDescriptorBytes = size_t(64) * 1024 * 1024;
constexpr size_t kMaxModifierLines = 5000000;

// What a file describes apart from its reports.
struct VirtualDeviceDescription : UsbDeviceDescription {
	std::string name;
	bool hasIds = false; // an I: line was given
	uint16 bus = 0;
	uint16 vendor = 0;
	uint16 product = 0;
	bool hasRawDescriptors = false; // U: lines were given
	std::vector<uint8> rawDescriptors;
	std::vector<VirtualModifiers> modifiers; // in time order (kWhole and kDescribe, after Finish)
};

class VirtualDeviceParser {
public:
	enum class Pass { kWhole, kDescribe, kReports, kStream };

	// fileName is used in messages only. modifiers receives the M: lines (null: the parser's
	// own timeline).
	VirtualDeviceParser(std::string fileName, Pass pass,
	                    std::shared_ptr<ModifierTimeline> modifiers = nullptr);

	// One line of the file, without its newline. False once the file is found malformed.
	bool Line(std::string_view line);
	// The end of the file. False when the file is malformed.
	bool Finish();
	// "<file>:<line>: <reason>" once Line or Finish returned false.
	const std::string& Error() const { return fError; }

	// Whether the description is complete: after Finish (kWhole, kDescribe), or once the first
	// report is (kStream).
	bool DescriptionReady() const { return fDescribed; }
	VirtualDeviceDescription& Description() { return fDescription; }
	// The longest report read so far.
	size_t LongestReport() const { return fLongest; }

	// The reports completed so far and not taken, in order (none in kDescribe).
	bool TakeReport(UsbReport* report);
	std::vector<UsbReport> TakeAllReports();

private:
	enum Open { kNone, kReport, kRecordingData };

	bool _Fail(int line, const std::string& reason);
	bool _Statement(char letter, std::string_view rest);
	bool _Continuation(std::string_view line);
	bool _CloseReport();
	// kStream: closes the open report once all its bytes are read.
	bool _CloseIfWhole();
	bool _Identity(const std::vector<std::string_view>& tokens);
	bool _String(std::string_view rest);
	bool _Descriptors(const std::vector<std::string_view>& tokens);
	bool _Report(const std::vector<std::string_view>& tokens);
	// The common E: line ("<time> <length> <byte> ..." with single spaces) read without
	// splitting it: the same checks and the same report as _Report for the lines that pass
	// them all; false for any other line, which _Report then reads and says what is wrong with.
	bool _QuickReport(std::string_view rest);
	bool _Modifiers(const std::vector<std::string_view>& tokens);
	bool _Fault(const std::vector<std::string_view>& tokens);
	bool _RecordingData(const std::vector<std::string_view>& tokens);
	void _CloseRecordingData();
	bool _Describe(int line);
	bool _BuildFromRaw();
	void _BuildFromIdentity();
	std::vector<uint8> _ReportDescriptor(uint16 product) const;

	const std::string fFileName;
	const Pass fPass;
	std::shared_ptr<ModifierTimeline> fModifiers;
	VirtualDeviceDescription fDescription;
	std::string fError;
	bool fFailed = false;
	bool fDescribed = false;
	bool fSawReport = false; // an E: line was read (kStream: the description is closed)
	int fLine = 0;
	size_t fModifierLines = 0;
	size_t fLongest = 0;

	Open fOpen = kNone;
	UsbReport fReport;         // the open E: line
	size_t fReportLength = 0;  // its announced length
	size_t fReportBytes = 0;   // the bytes read for it so far
	bool fClosedWhole = false; // kStream: the last E: line was closed with its last byte
	int fReportFirst = -1;     // its first byte, -1 before it is read
	// The longest report beginning with each first byte (0: none began with it; a report with a
	// first byte has at least that byte).
	size_t fLongestById[256] = {};
	int fRawLine = 0;
	// The R: line being read: its announced length and its bytes, while it is well formed.
	bool fRecordingValid = false;
	size_t fRecordingLength = 0;
	std::vector<uint8> fRecordingBytes;
	std::deque<UsbReport> fReady;
	std::vector<uint8> fSpare;             // the buffer of a report taken, for the next report's bytes
	std::vector<std::string_view> fTokens; // the line being read, split (kept: no allocation per line)
};

// Encodes UTF-8 text with \uXXXX escapes as UTF-16 code units (as S: lines are read). False
// with *reason set for invalid UTF-8 or a bad escape.
bool decode_string_text(std::string_view text, std::vector<uint16>* units, std::string* reason);

} // namespace platform::usbdevice
