#include "MessageWriter.h"

#include <AppDefs.h>
#include <ReplayClock.h>
#include <TypeConstants.h>
#include <UsbRawDriver.h>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "OutputChannel.h"
#include "PrettyFormatter.h"

namespace {

const char* known_what_name(uint32 what)
{
	switch (what) {
	case B_MOUSE_DOWN:
		return "B_MOUSE_DOWN";
	case B_MOUSE_UP:
		return "B_MOUSE_UP";
	case B_MOUSE_MOVED:
		return "B_MOUSE_MOVED";
	case B_MOUSE_WHEEL_CHANGED:
		return "B_MOUSE_WHEEL_CHANGED";
	default:
		return nullptr;
	}
}

void append(fmt::memory_buffer& out, const char* text)
{
	out.append(text, text + strlen(text));
}

// A JSON string literal; plain printable ASCII is copied, anything else is left to the JSON
// library's escaping (invalid UTF-8 is replaced rather than refused).
void append_json_string(fmt::memory_buffer& out, const char* text)
{
	bool plain = true;
	for (const char* c = text; *c != '\0'; c++) {
		unsigned char u = static_cast<unsigned char>(*c);
		if (u < 0x20 || u >= 0x7f || u == '"' || u == '\\') {
			plain = false;
			break;
		}
	}
	if (plain) {
		out.push_back('"');
		append(out, text);
		out.push_back('"');
		return;
	}
	std::string escaped =
	    nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
	out.append(escaped.data(), escaped.data() + escaped.size());
}

// The shortest decimal that reads back as the same 32-bit float.
void append_float(fmt::memory_buffer& out, float value, bool json)
{
	if (json && !std::isfinite(value)) {
		append(out, "null");
		return;
	}
	char text[32];
	std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
	out.append(text, result.ptr);
}

template <typename Integer>
void append_integer(fmt::memory_buffer& out, Integer value)
{
	char text[24];
	std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
	out.append(text, result.ptr);
}

} // namespace

std::string what_name_of(uint32 what)
{
	if (const char* name = known_what_name(what))
		return name;
	return fmt::format("0x{:08X}", what);
}

MessageWriter::MessageWriter(OutputChannel& output, enum Format format, Policy policy, size_t queueLimit,
                             PrettyFormatter* pretty)
    : fOutput(output), fFormat(format), fPretty(pretty), fPolicy(policy),
      fQueueLimit(queueLimit != 0 ? queueLimit
                                  : (policy == Policy::kLatest ? kDefaultQueueLines : kDefaultQueueBlocks)),
      fWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
	if (fPolicy == Policy::kComplete)
		fBlock.reserve(kBlockBytes + 4096);
}

MessageWriter::~MessageWriter()
{
	Finish();
	if (fWake >= 0)
		close(fWake);
}

bool MessageWriter::Start()
{
	if (fWake < 0)
		return false;
	try {
		fThread = std::thread([this] { _Run(); });
	} catch (const std::system_error& failure) {
		errno = failure.code().value();
		return false;
	}
	return true;
}

void MessageWriter::SetOnFailure(std::function<void()> onFailure)
{
	std::lock_guard<std::mutex> lock(fLock);
	fOnFailure = std::move(onFailure);
}

std::string MessageWriter::DropLine(uint64 count, enum Format format)
{
	if (format == Format::kJson)
		return fmt::format("{{\"what\":\"DROPPED\",\"count\":{}}}\n", count);
	return fmt::format("DROPPED count={}\n", count);
}

void MessageWriter::Format(const BMessage& message, enum Format format, fmt::memory_buffer& out,
                           std::string_view device)
{
	bool json = format == Format::kJson;
	const char* name = known_what_name(message.what);
	char hexName[16];
	if (name == nullptr) {
		*fmt::format_to_n(hexName, sizeof(hexName) - 1, "0x{:08X}", message.what).out = '\0';
		name = hexName;
	}
	if (json) {
		append(out, "{\"what\":\"");
		append(out, name);
		append(out, "\",\"device\":");
		if (device.empty())
			append(out, "null");
		else
			append_json_string(out, std::string(device).c_str());
		append(out, ",\"fields\":[");
	} else {
		append(out, name);
	}

	int32 count = message.CountFields();
	for (int32 i = 0; i < count; i++) {
		BMessage::Field field;
		if (message.FieldAt(i, &field) != B_OK)
			continue;
		const char* fieldName = field.name != nullptr ? field.name : "";
		if (json) {
			if (i > 0)
				out.push_back(',');
			out.push_back('[');
			append_json_string(out, fieldName);
			out.push_back(',');
		} else {
			out.push_back(' ');
			append(out, fieldName);
			out.push_back('=');
		}
		switch (field.type) {
		case B_INT32_TYPE:
			if (json)
				append(out, "\"int32\",");
			append_integer(out, field.int32Value);
			break;
		case B_INT64_TYPE:
			if (json)
				append(out, "\"int64\",");
			append_integer(out, field.int64Value);
			break;
		case B_FLOAT_TYPE:
			if (json)
				append(out, "\"float\",");
			append_float(out, field.floatValue, json);
			break;
		case B_STRING_TYPE:
			if (json)
				append(out, "\"string\",");
			append_json_string(out, field.stringValue != nullptr ? field.stringValue : "");
			break;
		default:
			// No other type is ever added; show its code rather than drop the field.
			if (json) {
				append(out, "\"0x");
				fmt::format_to(std::back_inserter(out), "{:08X}", field.type);
				append(out, "\",null");
			} else {
				fmt::format_to(std::back_inserter(out), "<type 0x{:08X}>", field.type);
			}
			break;
		}
		if (json)
			out.push_back(']');
	}
	if (json)
		append(out, "]}");
}

void MessageWriter::Consume(const BMessage& message)
{
	// Formatted outside the lock, into this thread's own buffer.
	thread_local fmt::memory_buffer tLine;
	tLine.clear();
	// A polling thread enqueues: the node of its last transfer is its tablet's.
	const std::string& device = platform::usbraw::current_transfer_node();
	if (fFormat == Format::kPretty && fPretty != nullptr)
		fPretty->Format(message, device, tLine);
	else
		Format(message, fFormat, tLine, device);
	tLine.push_back('\n');

	std::unique_lock<std::mutex> lock(fLock);
	if (fFailed || fEnded)
		return;
	fTaken++;
	if (fPolicy == Policy::kLatest) {
		fQueue.push_back(Entry{std::string(tLine.data(), tLine.size()), 1, 0});
		fQueuedLines++;
		if (fQueue.size() == 1) {
			// Nothing was waiting: written here and now, when the descriptor takes it.
			Progress progress = _WriteSome();
			if (progress == Progress::kFailed) {
				_Fail(fErrno, lock);
				return;
			}
			if (progress == Progress::kBlocked)
				fWork.notify_one();
			return;
		}
		while (fQueuedLines > fQueueLimit && _DropOldest()) {
		}
		return;
	}

	fBlock.append(tLine.data(), tLine.size());
	fBlockLines++;
	if (fBlock.size() < kBlockBytes)
		return;
	fQueue.push_back(Entry{std::move(fBlock), fBlockLines, 0});
	fQueuedLines += fBlockLines;
	fBlock = std::string();
	fBlock.reserve(kBlockBytes + 4096);
	fBlockLines = 0;
	fWork.notify_one();
	if (fQueue.size() <= fQueueLimit)
		return;
	// The reader is behind: wait for room, as long as nothing ends the wait. kill_thread
	// wakes the wait through the waker.
	// The waker is made and destroyed without fLock held, which its function takes.
	lock.unlock();
	platform::KillWaker waker([this] {
		std::lock_guard<std::mutex> guard(fLock);
		fChanged.notify_all();
	});
	std::unique_lock<std::mutex> again(fLock);
	fChanged.wait(again, [this] {
		return fQueue.size() <= fQueueLimit || fInterrupted || fFailed || fEnded ||
		       platform::kill_requested();
	});
}

// With fLock held: writes from the front of the queue until it is empty, the descriptor
// has no room, or the output fails (fErrno then set).
MessageWriter::Progress MessageWriter::_WriteSome()
{
	const size_t limit = fOutput.WholeWriteLimit();
	while (!fQueue.empty()) {
		Entry& front = fQueue.front();
		if (front.dropped > 0 && front.text.empty())
			front.text = DropLine(front.dropped, fFormat);
		const char* data = front.text.data() + fFrontDone;
		size_t left = front.text.size() - fFrontDone;
		size_t piece = left;
		if (limit > 0 && piece > limit) {
			// Whole lines that fit; a longer line goes in pieces.
			const char* end = static_cast<const char*>(memrchr(data, '\n', limit));
			piece = end != nullptr ? size_t(end - data) + 1 : limit;
		}
		ssize_t written = fOutput.Write(data, piece);
		if (written == -EAGAIN)
			return Progress::kBlocked;
		if (written < 0) {
			fErrno = int(-written);
			return Progress::kFailed;
		}
		if (front.dropped == 0) {
			// Counted as they leave: a block may go out in many pieces.
			uint64 lines = uint64(std::count(data, data + written, '\n'));
			fWritten += lines;
			fQueuedLines -= lines;
		}
		fFrontDone += size_t(written);
		if (fFrontDone < front.text.size())
			continue;
		fQueue.pop_front();
		fFrontDone = 0;
		fChanged.notify_all();
	}
	return Progress::kEmpty;
}

// With fLock held (kLatest): drops the oldest line that has not begun to be written, and
// counts it in the drop note that stands in its place. False when there is none.
bool MessageWriter::_DropOldest()
{
	size_t at = fFrontDone > 0 ? 1 : 0;
	while (at < fQueue.size() && fQueue[at].dropped > 0)
		at++;
	if (at >= fQueue.size())
		return false;
	uint64 lines = fQueue[at].lines;
	fQueue.erase(fQueue.begin() + std::ptrdiff_t(at));
	fQueuedLines -= lines;
	fDropped += lines;
	bool noteBefore = at > 0 && fQueue[at - 1].dropped > 0 && !(at - 1 == 0 && fFrontDone > 0);
	if (noteBefore) {
		fQueue[at - 1].dropped += lines;
		fQueue[at - 1].text.clear(); // written with the new count when its turn comes
	} else {
		fQueue.insert(fQueue.begin() + std::ptrdiff_t(at), Entry{std::string(), 0, lines});
	}
	return true;
}

// With fLock held through lock: the output failed; everything queued is let go.
void MessageWriter::_Fail(int error, std::unique_lock<std::mutex>& lock)
{
	if (fFailed)
		return;
	fFailed = true;
	fErrno = error;
	fQueue.clear();
	fQueuedLines = 0;
	fFrontDone = 0;
	fBlock.clear();
	fBlockLines = 0;
	fChanged.notify_all();
	fWork.notify_all();
	std::function<void()> onFailure = fOnFailure;
	lock.unlock();
	_Wake();
	if (onFailure)
		onFailure();
	lock.lock();
}

void MessageWriter::_Wake()
{
	uint64_t one = 1;
	if (write(fWake, &one, sizeof(one)) < 0) {
		// The counter cannot overflow: the thread reads it at every wake.
	}
}

void MessageWriter::_Run()
{
	std::unique_lock<std::mutex> lock(fLock);
	while (!fFailed) {
		fWork.wait(lock, [this] { return !fQueue.empty() || fFinishing || fFailed; });
		if (fFailed)
			break;
		Progress progress = _WriteSome();
		if (progress == Progress::kFailed) {
			_Fail(fErrno, lock);
			break;
		}
		if (progress == Progress::kEmpty) {
			if (fFinishing)
				break;
			continue;
		}
		// No room: wait until the descriptor has some, or something ends the wait.
		int timeout = -1;
		if (fInterrupted) {
			if (!fFinishing) {
				// Waits for the end, which gives the grace.
				timeout = 5;
			} else {
				bigtime_t left = fInterruptTime + kStopGrace - platform::monotonic_time();
				if (left <= 0)
					break;
				timeout = int((left + 999) / 1000);
			}
		}
		lock.unlock();
		pollfd fds[2] = {{fOutput.FD(), POLLOUT, 0}, {fWake, POLLIN, 0}};
		int ready = poll(fds, 2, timeout);
		if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
			uint64_t value;
			if (read(fWake, &value, sizeof(value)) < 0) {
				// Nothing to read: another wake took it.
			}
		}
		lock.lock();
		if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)) != 0 && (fds[0].revents & POLLOUT) == 0) {
			// The reader is gone: the next write says how.
			continue;
		}
	}
	fEnded = true;
	fChanged.notify_all();
}

bool MessageWriter::Drain()
{
	std::unique_lock<std::mutex> lock(fLock);
	if (fPolicy == Policy::kComplete && fBlockLines > 0) {
		fQueue.push_back(Entry{std::move(fBlock), fBlockLines, 0});
		fQueuedLines += fBlockLines;
		fBlock = std::string();
		fBlockLines = 0;
	}
	fWork.notify_one();
	fChanged.wait(lock, [this] { return fQueue.empty() || fInterrupted || fFailed || fEnded; });
	return fQueue.empty() && !fFailed;
}

void MessageWriter::Interrupt()
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (!fInterrupted) {
			fInterrupted = true;
			fInterruptTime = platform::monotonic_time();
		}
		fChanged.notify_all();
		fWork.notify_all();
	}
	_Wake();
}

void MessageWriter::Finish()
{
	{
		std::unique_lock<std::mutex> lock(fLock);
		if (fPolicy == Policy::kComplete && fBlockLines > 0) {
			fQueue.push_back(Entry{std::move(fBlock), fBlockLines, 0});
			fQueuedLines += fBlockLines;
			fBlock = std::string();
			fBlockLines = 0;
		}
		fFinishing = true;
		fWork.notify_all();
		if (!fThread.joinable()) {
			// No thread: what the descriptor takes now.
			if (!fEnded && !fFailed && _WriteSome() == Progress::kFailed)
				_Fail(fErrno, lock);
			fEnded = true;
		}
	}
	_Wake();
	if (fThread.joinable() && fThread.get_id() != std::this_thread::get_id())
		fThread.join();
}

bool MessageWriter::Failed() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fFailed;
}

int MessageWriter::FailureErrno() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fErrno;
}

uint64 MessageWriter::Written() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fWritten;
}

uint64 MessageWriter::Dropped() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fDropped;
}

uint64 MessageWriter::Unwritten() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fTaken - fWritten - fDropped;
}
