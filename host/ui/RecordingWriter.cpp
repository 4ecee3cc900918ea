#include "RecordingWriter.h"

#include <TextEscape.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

namespace {

// Hex bytes, two lower-case digits each, separated by single spaces.
void append_hex(std::string& out, const uint8* data, size_t length)
{
	static const char kDigits[] = "0123456789abcdef";
	for (size_t i = 0; i < length; i++) {
		if (i > 0)
			out.push_back(' ');
		out.push_back(kDigits[data[i] >> 4]);
		out.push_back(kDigits[data[i] & 0xf]);
	}
}

std::string time_text(bigtime_t time)
{
	if (time < 0)
		time = 0;
	return fmt::format("{:06}.{:06}", time / 1000000, time % 1000000);
}

// Bytes a U: or R: line holds before the next one continues it.
const size_t kBytesPerLine = 32;

} // namespace

RecordingWriter::~RecordingWriter()
{
	Close();
}

bool RecordingWriter::Open(const std::string& path, std::string* error)
{
	// Not emptied here: that waits for the head (Begin), so that a run that records nothing
	// leaves the file as it was. A file that is not there is made now, to know that it can be.
	bool existed = true;
	int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0 && errno == ENOENT) {
		existed = false;
		fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		// A link to a file that is not there (or a file made meanwhile): made through the link,
		// and kept, since what was there cannot be told.
		if (fd < 0 && errno == EEXIST) {
			existed = true;
			fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
		}
	}
	struct stat status;
	if (fd < 0 || ::fstat(fd, &status) != 0) {
		int failure = errno;
		*error = fmt::format("cannot write the recording {}: {}", platform::escape_text(path),
		                     std::generic_category().message(failure));
		if (fd >= 0)
			::close(fd);
		return false;
	}
	std::lock_guard<std::mutex> lock(fLock);
	fFD = fd;
	fPath = path;
	fExisted = existed;
	fRegular = S_ISREG(status.st_mode);
	return true;
}

bool RecordingWriter::Existed() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fExisted;
}

bool RecordingWriter::IsFile(const std::string& path) const
{
	std::lock_guard<std::mutex> lock(fLock);
	struct stat open, named;
	return fFD >= 0 && ::fstat(fFD, &open) == 0 && ::stat(path.c_str(), &named) == 0 &&
	       open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void RecordingWriter::SetOnFailure(std::function<void()> onFailure)
{
	std::lock_guard<std::mutex> lock(fLock);
	fOnFailure = std::move(onFailure);
}

std::string RecordingWriter::StringText(const std::vector<uint8>& descriptor)
{
	std::string text;
	size_t length = descriptor.empty() ? 0 : std::min<size_t>(descriptor[0], descriptor.size());
	size_t units = length >= 2 ? (length - 2) / 2 : 0;
	for (size_t i = 0; i < units; i++) {
		uint16 unit = uint16(descriptor[2 + 2 * i] | (descriptor[3 + 2 * i] << 8));
		bool edge = i == 0 || i + 1 == units;
		if (unit >= 0x20 && unit < 0x7f && unit != '\\' && !(edge && unit == ' '))
			text.push_back(char(unit));
		else
			text += fmt::format("\\u{:04x}", unit);
	}
	return text;
}

std::string RecordingWriter::HeadText(const Device& device)
{
	std::string out;
	auto to = std::back_inserter(out);
	// A name with line breaks would end the N: line early.
	std::string name = device.name;
	for (char& c : name) {
		if (c == '\n' || c == '\r')
			c = ' ';
	}
	fmt::format_to(to, "N: {}\n",
	               name.empty() ? fmt::format("USB device {:04x}:{:04x}", device.vendor, device.product)
	                            : name);
	fmt::format_to(to, "I: 3 {:04x} {:04x}\n", device.vendor, device.product);
	for (size_t at = 0; at < device.descriptors.size(); at += kBytesPerLine) {
		out += "U: ";
		append_hex(out, device.descriptors.data() + at,
		           std::min(kBytesPerLine, device.descriptors.size() - at));
		out += '\n';
	}
	for (const auto& [index, descriptor] : device.strings) {
		if (index == 0 || index > 255)
			continue;
		fmt::format_to(to, "S: {} {}\n", index, StringText(descriptor));
	}
	for (const std::vector<uint8>& report : device.reportDescriptors) {
		fmt::format_to(to, "R: {}", report.size());
		for (size_t at = 0; at < report.size(); at += kBytesPerLine) {
			out += at == 0 ? " " : "\n";
			append_hex(out, report.data() + at, std::min(kBytesPerLine, report.size() - at));
		}
		out += '\n';
	}
	return out;
}

std::string RecordingWriter::ReportLine(bigtime_t time, const uint8* data, size_t length)
{
	std::string line = fmt::format("E: {} {}", time_text(time), length);
	if (length > 0) {
		line += ' ';
		append_hex(line, data, length);
	}
	line += '\n';
	return line;
}

std::string RecordingWriter::ErrorLine(bigtime_t time)
{
	return fmt::format("E: {} error\n", time_text(time));
}

bool RecordingWriter::Begin(const Device& device)
{
	std::lock_guard<std::mutex> lock(fLock);
	if (fBegun)
		return fErrno == 0;
	fBegun = true;
	if (fFD >= 0 && fErrno == 0 && fRegular && ::ftruncate(fFD, 0) != 0) {
		_Failed(errno);
		return false;
	}
	std::string text = HeadText(device) + fPending;
	fPending.clear();
	fPending.shrink_to_fit();
	return _Write(text);
}

bool RecordingWriter::WriteReport(bigtime_t time, const uint8* data, size_t length)
{
	return _WriteReportLine(ReportLine(time, data, length));
}

bool RecordingWriter::WriteError(bigtime_t time)
{
	return _WriteReportLine(ErrorLine(time));
}

bool RecordingWriter::_WriteReportLine(const std::string& line)
{
	std::lock_guard<std::mutex> lock(fLock);
	fReports++;
	if (!fBegun) {
		fPending += line;
		return true;
	}
	return _Write(line);
}

bool RecordingWriter::HasBegun() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fBegun;
}

uint64 RecordingWriter::CountReports() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fReports;
}

int RecordingWriter::FailureErrno() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fErrno;
}

void RecordingWriter::Close()
{
	std::lock_guard<std::mutex> lock(fLock);
	if (fFD >= 0) {
		if (::close(fFD) != 0 && fErrno == 0)
			fErrno = errno;
		fFD = -1;
		// Made by Open for a recording that never began: nothing is left of the run.
		if (!fBegun && !fExisted)
			::unlink(fPath.c_str());
	}
}

// Called with fLock held: the first failure is kept and told.
void RecordingWriter::_Failed(int error)
{
	if (fErrno != 0)
		return;
	fErrno = error;
	if (fOnFailure)
		fOnFailure();
}

// Called with fLock held. One write of whole lines; a short write (a full disk) is finished
// or counted as failed, and then what it wrote is cut off again (the file ends with the last
// write that was whole) and nothing more is written.
bool RecordingWriter::_Write(const std::string& text)
{
	if (fFD < 0 || fErrno != 0)
		return false;
	const char* data = text.data();
	size_t left = text.size();
	while (left > 0) {
		ssize_t written = ::write(fFD, data, left);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0) {
			int error = written < 0 ? errno : ENOSPC;
			if (fRegular) {
				// Should the cut fail too, the failed write's own error is the one told.
				int ignored = ::ftruncate(fFD, fWhole);
				(void)ignored;
			}
			_Failed(error);
			return false;
		}
		data += written;
		left -= size_t(written);
	}
	fWhole += off_t(text.size());
	return true;
}
