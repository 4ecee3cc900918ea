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

// 1 for the bytes that a JSON string cannot hold as they stand (control characters, the quote
// and the backslash) and those that are not plain ASCII.
struct EscapeTable {
	uint8 bytes[256];
	constexpr EscapeTable() : bytes()
	{
		for (int c = 0; c < 256; c++)
			bytes[c] = (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') ? 1 : 0;
	}
};
constexpr EscapeTable kNeedsEscape;

// Builds one line at the end of a buffer: room is made ahead of each piece and the piece is
// written in place, so that a line costs one size check per piece rather than one per byte.
class Line {
public:
	explicit Line(fmt::memory_buffer& out) : fOut(out), fSize(out.size()) { _Room(512); }
	~Line() { fOut.resize(fSize); }
	Line(const Line&) = delete;
	Line& operator=(const Line&) = delete;

	void Put(char c)
	{
		_Room(1);
		fOut.data()[fSize++] = c;
	}

	[[gnu::always_inline]] void Put(const char* text, size_t size)
	{
		_Room(size);
		memcpy(fOut.data() + fSize, text, size);
		fSize += size;
	}

	template <size_t N>
	void Literal(const char (&text)[N])
	{
		Put(text, N - 1);
	}

	// A JSON string literal. Plain printable ASCII is copied as it stands; anything else is
	// left to the JSON library's escaping (invalid UTF-8 is replaced rather than refused).
	void JsonString(const char* text) { JsonString(std::string_view(text)); }

	void JsonString(std::string_view view)
	{
		// Measured and checked first, then written whole: a loop that wrote byte by byte
		// through a char pointer, which may alias anything, would reload the line's state for
		// every byte; the check has no branch per byte.
		const char* text = view.data();
		size_t size = view.size();
		if (!_Plain(text, size)) {
			std::string escaped = nlohmann::json(std::string(view))
			                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
			Put(escaped.data(), escaped.size());
			return;
		}
		_Room(size + 2);
		char* at = fOut.data() + fSize;
		at[0] = '"';
		memcpy(at + 1, text, size); // NOLINT(bugprone-not-null-terminated-result): a piece of a line
		at[size + 1] = '"';
		fSize += size + 2;
	}

	void Text(const char* text) { Put(text, strlen(text)); }

	template <typename Integer>
	void Number(Integer value)
	{
		_Room(24);
		char* at = fOut.data() + fSize;
		fSize += size_t(std::to_chars(at, at + 24, value).ptr - at);
	}

	// The shortest decimal that reads back as the same 32-bit float. A message repeats its
	// floats (the position is both "x" and "be:tablet_x"), so the last few are kept, by their
	// bits, and copied when they come again.
	void Float(float value, bool json)
	{
		if (json && !std::isfinite(value)) {
			Literal("null");
			return;
		}
		uint32 bits;
		memcpy(&bits, &value, sizeof(bits));
		for (const Recent& recent : fRecent) {
			if (recent.size > 0 && recent.bits == bits) {
				Put(recent.text, recent.size);
				return;
			}
		}
		Recent& slot = fRecent[fNext++ % kRecent];
		char* end = std::to_chars(slot.text, slot.text + sizeof(slot.text), value).ptr;
		slot.bits = bits;
		slot.size = uint8(end - slot.text);
		Put(slot.text, slot.size);
	}

private:
	// True when none of the bytes needs escaping in a JSON string. Eight bytes at a time: a
	// byte below 0x20 or above 0x7e, a quote or a backslash sets the top bit of its lane.
	static bool _Plain(const char* text, size_t size)
	{
		constexpr uint64 kOnes = 0x0101010101010101ULL;
		constexpr uint64 kHigh = 0x8080808080808080ULL;
		size_t i = 0;
		for (; i + 8 <= size; i += 8) {
			uint64 word;
			memcpy(&word, text + i, sizeof(word));
			uint64 below = word - kOnes * 0x20;          // lanes below 0x20 borrow into bit 7
			uint64 above = word + kOnes * (0x80 - 0x7f); // lanes of 0x7f and more reach bit 7
			uint64 quote = word ^ (kOnes * '"');
			uint64 slash = word ^ (kOnes * '\\');
			uint64 isQuote = (quote - kOnes) & ~quote; // a zero lane: the byte was a quote
			uint64 isSlash = (slash - kOnes) & ~slash;
			if (((below | above | isQuote | isSlash | word) & kHigh) != 0)
				return _PlainBytes(text + i, size - i);
		}
		return _PlainBytes(text + i, size - i);
	}

	static bool _PlainBytes(const char* text, size_t size)
	{
		uint8 needsEscape = 0;
		for (size_t i = 0; i < size; i++)
			needsEscape |= kNeedsEscape.bytes[static_cast<unsigned char>(text[i])];
		return needsEscape == 0;
	}

	void _Room(size_t size)
	{
		if (fSize + size > fOut.size())
			fOut.resize(std::max(fSize + size, 2 * fOut.size()));
	}

	struct Recent {
		uint32 bits = 0;
		uint8 size = 0;
		char text[23];
	};
	static constexpr size_t kRecent = 4;

	fmt::memory_buffer& fOut;
	size_t fSize; // the line's end; fOut's size is only room until the destructor
	Recent fRecent[kRecent];
	size_t fNext = 0;
};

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
	Line line(out);
	const char* name = known_what_name(message.what);
	char hexName[16];
	if (name == nullptr) {
		*fmt::format_to_n(hexName, sizeof(hexName) - 1, "0x{:08X}", message.what).out = '\0';
		name = hexName;
	}
	if (json) {
		line.Literal("{\"what\":\"");
		line.Text(name);
		line.Literal("\",\"device\":");
		if (device.empty())
			line.Literal("null");
		else
			line.JsonString(device);
		line.Literal(",\"fields\":[");
	} else {
		line.Text(name);
	}

	int32 count = message.CountFields();
	for (int32 i = 0; i < count; i++) {
		BMessage::Field field;
		if (message.FieldAt(i, &field) != B_OK)
			continue;
		const char* fieldName = field.name != nullptr ? field.name : "";
		if (json) {
			if (i > 0)
				line.Put(',');
			line.Put('[');
			line.JsonString(fieldName);
			line.Put(',');
		} else {
			line.Put(' ');
			line.Text(fieldName);
			line.Put('=');
		}
		switch (field.type) {
		case B_INT32_TYPE:
			if (json)
				line.Literal("\"int32\",");
			line.Number(field.int32Value);
			break;
		case B_INT64_TYPE:
			if (json)
				line.Literal("\"int64\",");
			line.Number(field.int64Value);
			break;
		case B_FLOAT_TYPE:
			if (json)
				line.Literal("\"float\",");
			line.Float(field.floatValue, json);
			break;
		case B_STRING_TYPE:
			if (json)
				line.Literal("\"string\",");
			line.JsonString(field.stringValue != nullptr ? field.stringValue : "");
			break;
		default: {
			// No other type is ever added; show its code rather than drop the field.
			char code[32];
			char* end = json ? fmt::format_to_n(code, sizeof(code), "\"0x{:08X}\",null", field.type).out
			                 : fmt::format_to_n(code, sizeof(code), "<type 0x{:08X}>", field.type).out;
			line.Put(code, size_t(end - code));
			break;
		}
		}
		if (json)
			line.Put(']');
	}
	if (json)
		line.Literal("]}");
}

void MessageWriter::Consume(const BMessage& message)
{
	// Formatted outside the lock, into a buffer on the stack (a line fits in its inline room;
	// a thread_local buffer would have the C library ask for memory at a thread's first line
	// and abort when there is none).
	fmt::memory_buffer tLine;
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
	// No exception may leave a std::thread: out of memory (a drop note cannot be made) fails
	// the writer as a write that fails does, and the run ends with its line.
	try {
		_Drain();
	} catch (const std::bad_alloc&) {
		std::unique_lock<std::mutex> lock(fLock);
		_Fail(ENOMEM, lock);
	}
}

void MessageWriter::_Drain()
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
