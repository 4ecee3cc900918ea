#include "VirtualDeviceReader.h"

#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform::usbdevice {

namespace {

// A line longer than kMaxLineLength makes the file unusable (no line of a well-formed file
// comes near).
constexpr size_t kChunkSize = size_t(64) * 1024;

} // namespace

// What Stop and Interrupt share with the waits of a reader and its reports.
struct VirtualDeviceReader::Control {
	explicit Control(bool stream)
	{
		if (stream)
			wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	}
	~Control()
	{
		if (wakeFd >= 0)
			::close(wakeFd);
	}
	Control(const Control&) = delete;
	Control& operator=(const Control&) = delete;

	void Wake()
	{
		if (wakeFd >= 0) {
			uint64_t one = 1;
			[[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof(one));
		}
	}

	std::atomic<bool> stopped{false};
	std::atomic<bool> interrupted{false};
	int wakeFd = -1;
};

// The lines of a descriptor, one at a time: read in chunks (pread from the start for a regular
// file, poll and read for a stream), a line that spans chunks gathered in one string.
struct VirtualDeviceReader::Lines {
	enum class Result { kLine, kEnd, kStopped, kInterrupted, kFailed };

	Lines(int fd, bool stream, std::shared_ptr<Control> control, std::string name)
	    : fFd(fd), fStream(stream), fControl(std::move(control)), fName(std::move(name))
	{
	}

	// The next line without its newline; valid until the next call.
	Result Next(std::string_view* line, std::string* error)
	{
		if (fPartialDelivered) {
			fPartial.clear();
			fPartialDelivered = false;
		}
		for (;;) {
			if (fControl->stopped.load(std::memory_order_acquire))
				return Result::kStopped;
			if (fBegin < fEnd) {
				const char* start = fChunk.get() + fBegin;
				const char* newline = static_cast<const char*>(std::memchr(start, '\n', fEnd - fBegin));
				if (newline != nullptr) {
					size_t length = size_t(newline - start);
					fBegin += length + 1;
					fLine++;
					if (fPartial.empty()) {
						*line = std::string_view(start, length);
					} else {
						if (!_Gather(start, length, error))
							return Result::kFailed;
						*line = fPartial;
						fPartialDelivered = true;
					}
					return Result::kLine;
				}
				if (!_Gather(start, fEnd - fBegin, error))
					return Result::kFailed;
				fBegin = fEnd = 0;
			}
			if (fEof) {
				if (fPartial.empty()) {
					// Nothing is read after the end: the chunk goes (an open node keeps its
					// reader for as long as it is open, thousands of them at once).
					fChunk.reset();
					return Result::kEnd;
				}
				fLine++;
				*line = fPartial;
				fPartialDelivered = true;
				return Result::kLine;
			}
			Result result = _Fill(error);
			if (result != Result::kLine)
				return result;
		}
	}

	// Appends to the line being gathered; fails when it grows too long.
	bool _Gather(const char* bytes, size_t length, std::string* error)
	{
		if (fPartial.size() + length > kMaxLineLength) {
			*error = fName + ":" + std::to_string(fLine + 1) + ": line longer than " +
			         std::to_string(kMaxLineLength) + " bytes";
			return false;
		}
		fPartial.append(bytes, length);
		return true;
	}

	// Reads the next chunk: kLine when bytes came or the end was met, else why not.
	Result _Fill(std::string* error)
	{
		// Allocated when first needed and left uninitialized: only the bytes read are
		// touched, so a small file costs a page, not the whole chunk.
		if (fChunk == nullptr)
			fChunk.reset(new char[kChunkSize]);
		for (;;) {
			if (fStream) {
				Result waited = _Wait(error);
				if (waited != Result::kLine)
					return waited;
			}
			ssize_t got = fStream ? ::read(fFd, fChunk.get(), kChunkSize)
			                      : ::pread(fFd, fChunk.get(), kChunkSize, fOffset);
			if (got < 0 && (errno == EINTR || errno == EAGAIN))
				continue;
			if (got < 0) {
				*error = fName + ": " + std::generic_category().message(errno);
				return Result::kFailed;
			}
			if (got == 0)
				fEof = true;
			fOffset += got;
			fBegin = 0;
			fEnd = size_t(got);
			return Result::kLine;
		}
	}

	// Until the stream has bytes (or its end), or a stop or an interrupt comes.
	Result _Wait(std::string* error)
	{
		for (;;) {
			pollfd fds[2] = {{fFd, POLLIN, 0}, {fControl->wakeFd, POLLIN, 0}};
			int ready = ::poll(fds, fControl->wakeFd >= 0 ? 2 : 1, -1);
			if (ready < 0 && errno == EINTR)
				continue;
			if (ready < 0) {
				*error = fName + ": " + std::generic_category().message(errno);
				return Result::kFailed;
			}
			if ((fds[1].revents & POLLIN) != 0) {
				uint64_t count;
				[[maybe_unused]] ssize_t got = ::read(fControl->wakeFd, &count, sizeof(count));
				if (fControl->stopped.load(std::memory_order_acquire))
					return Result::kStopped;
				if (fControl->interrupted.exchange(false))
					return Result::kInterrupted;
			}
			if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
				return Result::kLine;
		}
	}

	const int fFd;
	const bool fStream;
	std::shared_ptr<Control> fControl;
	const std::string fName;
	std::unique_ptr<char[]> fChunk; // kChunkSize bytes once reading has begun
	size_t fBegin = 0;
	size_t fEnd = 0;
	off_t fOffset = 0;
	bool fEof = false;
	std::string fPartial;
	bool fPartialDelivered = false;
	int fLine = 0; // lines delivered so far
};

namespace {

// Reports parsed from lines as they are asked for.
class ParsedReportSource : public ReportSource {
public:
	ParsedReportSource(std::unique_ptr<VirtualDeviceReader::Lines> lines,
	                   std::unique_ptr<VirtualDeviceParser> parser,
	                   std::shared_ptr<VirtualDeviceReader::Control> control)
	    : fLines(std::move(lines)), fParser(std::move(parser)), fControl(std::move(control))
	{
	}

	Result Next(UsbReport* report, std::string* error) override
	{
		using Lines = VirtualDeviceReader::Lines;
		for (;;) {
			if (fParser->TakeReport(report))
				return Result::kReport;
			if (fFinal) {
				// The reports made whole before the malformed line are handed on first.
				if (fFailed)
					*error = fError;
				return fFailed ? Result::kFailed : Result::kEnd;
			}
			std::string_view line;
			switch (fLines->Next(&line, error)) {
			case Lines::Result::kLine:
				if (!fParser->Line(line))
					_Fail(fParser->Error());
				break;
			case Lines::Result::kEnd:
				fFinal = true;
				if (!fParser->Finish())
					_Fail(fParser->Error());
				break;
			case Lines::Result::kStopped:
				// Stopped for good: no more reports.
				fFinal = true;
				return Result::kEnd;
			case Lines::Result::kInterrupted:
				return Result::kInterrupted;
			case Lines::Result::kFailed:
				fFinal = true;
				fFailed = true;
				fError = *error;
				break;
			}
		}
	}

	void Interrupt() override
	{
		fControl->interrupted.store(true, std::memory_order_release);
		fControl->Wake();
	}

	// A regular file is read with pread, which waits for no writer.
	bool MayWait() const override { return fLines->fStream; }

private:
	// Ends the reports with reason; the next turn of Next's loop hands on what is ready first.
	void _Fail(const std::string& reason)
	{
		fFinal = true;
		fFailed = true;
		fError = reason;
	}

	std::unique_ptr<VirtualDeviceReader::Lines> fLines;
	std::unique_ptr<VirtualDeviceParser> fParser;
	std::shared_ptr<VirtualDeviceReader::Control> fControl;
	bool fFinal = false;
	bool fFailed = false;
	std::string fError; // why the reports ended, once fFailed
};

} // namespace

VirtualDeviceReader::VirtualDeviceReader(int fd, std::string name)
    : fFd(fd), fName(std::move(name)), fModifiers(std::make_shared<ModifierTimeline>())
{
	struct stat info;
	fStream = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode);
	fControl = std::make_shared<Control>(fStream);
}

VirtualDeviceReader::~VirtualDeviceReader() = default;

bool VirtualDeviceReader::ReadDescription(std::string* error)
{
	using Pass = VirtualDeviceParser::Pass;
	fParser =
	    std::make_unique<VirtualDeviceParser>(fName, fStream ? Pass::kStream : Pass::kDescribe, fModifiers);
	fLines = std::make_unique<Lines>(fFd, fStream, fControl, fName);
	while (!fParser->DescriptionReady()) {
		std::string_view line;
		switch (fLines->Next(&line, error)) {
		case Lines::Result::kLine:
			if (!fParser->Line(line)) {
				*error = fParser->Error();
				return false;
			}
			break;
		case Lines::Result::kEnd:
			if (!fParser->Finish()) {
				*error = fParser->Error();
				return false;
			}
			break;
		case Lines::Result::kStopped:
			*error = fName + ": stopped";
			return false;
		case Lines::Result::kInterrupted:
			break;
		case Lines::Result::kFailed:
			return false;
		}
	}
	return true;
}

const VirtualDeviceDescription& VirtualDeviceReader::Description() const
{
	return fParser->Description();
}

std::unique_ptr<ReportSource> VirtualDeviceReader::Reports()
{
	if (fReportsTaken || fParser == nullptr || !fParser->DescriptionReady())
		return nullptr;
	fReportsTaken = true;
	if (fStream) {
		// The description is copied out first: the parser goes on with the reports.
		auto parser = std::make_unique<VirtualDeviceParser>(*fParser);
		return std::make_unique<ParsedReportSource>(std::move(fLines), std::move(parser), fControl);
	}
	fLines.reset();
	return std::make_unique<ParsedReportSource>(
	    std::make_unique<Lines>(fFd, false, fControl, fName),
	    std::make_unique<VirtualDeviceParser>(fName, VirtualDeviceParser::Pass::kReports), fControl);
}

void VirtualDeviceReader::Stop()
{
	fControl->stopped.store(true, std::memory_order_release);
	fControl->Wake();
}

} // namespace platform::usbdevice
