#include "RecordingWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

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
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0) {
		*error =
		    fmt::format("cannot write the recording {}: {}", path, std::generic_category().message(errno));
		return false;
	}
	std::lock_guard<std::mutex> lock(fLock);
	fFD = fd;
	fPath = path;
	return true;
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
	}
}

// Called with fLock held. One write of whole lines; a short write (a full disk) is finished
// or counted as failed, and after a failure nothing more is written.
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
			fErrno = written < 0 ? errno : ENOSPC;
			return false;
		}
		data += written;
		left -= size_t(written);
	}
	return true;
}
