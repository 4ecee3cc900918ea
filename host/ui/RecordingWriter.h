// RecordingWriter: writes a virtual device file (docs/virtual-devices.md) of what one tablet
// did, as it happens (--record): first its name, ids, descriptors (U:), strings (S:) and HID
// report descriptors (R:), then one E: line per report with its time.
//
// The file is opened when the run sets up, but it is emptied only when the head is written
// (the first tablet taken): a run that records nothing leaves a file that was there as it was,
// and takes away the one it made. Then it is written as it goes: each line (the head as one
// block) reaches the file with a write of its own, so a run that is killed or crashes leaves a
// file that holds every line written so far and replays as it stands (no torn line: each write
// is whole lines, and a write that fails part-way, on a full disk, is cut off again). Nothing
// is buffered in the process.
//
// Threads: Begin and the Write calls may come from different threads (the head from the
// thread that learned the device, the reports from its polling thread); one mutex keeps the
// lines whole and in order. Each call blocks for one write of the file only. The failure
// callback is called once, on the thread whose write failed, with the mutex held.
#pragma once

#include <SupportDefs.h>

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RecordingWriter {
public:
	struct Device {
		std::string name;                             // N: (for people)
		uint16 vendor = 0, product = 0;               // I:
		std::vector<uint8> descriptors;               // U: device descriptor, then each configuration block
		std::map<uint32, std::vector<uint8>> strings; // S: index -> whole string descriptor
		std::vector<std::vector<uint8>> reportDescriptors; // R: one per HID interface that gave one
	};

	RecordingWriter() = default;
	~RecordingWriter();
	RecordingWriter(const RecordingWriter&) = delete;
	RecordingWriter& operator=(const RecordingWriter&) = delete;

	// Opens the file for writing, or makes it when there is none, and leaves what it holds
	// until Begin. False with *error set when it cannot be opened or made.
	bool Open(const std::string& path, std::string* error);
	const std::string& Path() const { return fPath; }
	// Whether the open file existed before Open (and is kept as it was when nothing begins).
	bool Existed() const;
	// Whether path names the open file itself (the same file, by any name).
	bool IsFile(const std::string& path) const;
	// Called once, when the first write fails (set before the first Begin or Write).
	void SetOnFailure(std::function<void()> onFailure);

	// The head of the file, which empties it first. Reports written before it are kept and
	// follow it.
	bool Begin(const Device& device);
	// One report delivered at time (microseconds), or a transfer that failed.
	bool WriteReport(bigtime_t time, const uint8* data, size_t length);
	bool WriteError(bigtime_t time);
	bool HasBegun() const;
	uint64 CountReports() const;
	// The errno of the first failed write (0 while none failed).
	int FailureErrno() const;
	// Closes the file; one this writer made and never began is taken away again.
	void Close();

	// The texts, for tests and tools.
	static std::string HeadText(const Device& device);
	static std::string ReportLine(bigtime_t time, const uint8* data, size_t length);
	static std::string ErrorLine(bigtime_t time);
	// A string descriptor's text as an S: line writes it: printable ASCII as it is, every other
	// code unit (and a backslash, and blanks at either end) as \uXXXX.
	static std::string StringText(const std::vector<uint8>& descriptor);

private:
	bool _Write(const std::string& text);
	void _Failed(int error);
	// An E: line, counted, kept until the head is written or written at once.
	bool _WriteReportLine(const std::string& line);

	mutable std::mutex fLock;
	int fFD = -1;
	std::string fPath;
	bool fExisted = false;
	bool fRegular = false; // a regular file: emptied and cut back by size
	off_t fWhole = 0;      // the bytes of the writes that reached the file whole
	bool fBegun = false;
	std::string fPending; // reports that came before the head
	uint64 fReports = 0;
	int fErrno = 0;
	std::function<void()> fOnFailure;
};
