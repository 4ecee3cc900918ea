#include "MessageWriter.h"

#include <AppDefs.h>
#include <TypeConstants.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

// Lines are collected up to this size before a replay writes them out.
const size_t kBlockSize = size_t{256} * 1024;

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
	void JsonString(const char* text)
	{
		// Measured and checked first, then written whole: a loop that wrote byte by byte
		// through a char pointer, which may alias anything, would reload the line's state for
		// every byte; the check has no branch per byte.
		size_t size = strlen(text);
		if (!_Plain(text, size)) {
			std::string escaped = nlohmann::json(std::string(text))
			                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
			Put(escaped.data(), escaped.size());
			return;
		}
		_Room(size + 2);
		char* at = fOut.data() + fSize;
		at[0] = '"';
		memcpy(at + 1, text, size);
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

MessageWriter::MessageWriter(int fd, enum Format format, bool immediate)
    : fFD(fd), fFormat(format), fImmediate(immediate), fFailed(false), fErrno(0), fCollect(false), fCount(0)
{
	fBuffer.reserve(kBlockSize + 4096);
	fOut.reserve(kBlockSize + 4096);
}

MessageWriter::~MessageWriter()
{
	Flush();
}

void MessageWriter::SetOnFailure(std::function<void()> onFailure)
{
	std::lock_guard<std::mutex> lock(fLock);
	fOnFailure = std::move(onFailure);
}

void MessageWriter::SetCollectSummary(bool collect)
{
	std::lock_guard<std::mutex> lock(fLock);
	fCollect = collect;
}

void MessageWriter::Format(const BMessage& message, enum Format format, fmt::memory_buffer& out)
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
		line.Literal("\",\"fields\":[");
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

void MessageWriter::Write(const BMessage& message)
{
	// Formatted outside the lock, into this thread's own buffer.
	thread_local fmt::memory_buffer tLine;
	tLine.clear();
	Format(message, fFormat, tLine);
	tLine.push_back('\n');

	std::unique_lock<std::mutex> lock(fLock);
	if (fFailed)
		return;
	fBuffer.append(tLine.data(), tLine.data() + tLine.size());
	fCount++;
	if (fCollect)
		_Summarise(message);
	if (!fImmediate && fBuffer.size() < kBlockSize)
		return;
	// A thread that is writing out takes this line too before it stops.
	if (fWriting)
		return;
	if (!_WriteOut(lock)) {
		std::function<void()> onFailure = fOnFailure;
		lock.unlock();
		if (onFailure)
			onFailure();
	}
}

bool MessageWriter::Flush()
{
	std::unique_lock<std::mutex> lock(fLock);
	fWritten.wait(lock, [this] { return !fWriting; });
	if (fFailed)
		return false;
	if (_WriteOut(lock))
		return true;
	std::function<void()> onFailure = fOnFailure;
	lock.unlock();
	if (onFailure)
		onFailure();
	return false;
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

uint64 MessageWriter::Count() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fCount;
}

MessageWriter::Summary MessageWriter::TakeSummary()
{
	std::lock_guard<std::mutex> lock(fLock);
	Summary summary = std::move(fSummary);
	fSummary = Summary();
	return summary;
}

// Called with fLock held (through lock) and no other thread writing out. Writes out the
// collected lines, and those that other threads add meanwhile, with the lock released during
// each write; returns with it held. On failure marks the writer failed and drops what is
// collected.
bool MessageWriter::_WriteOut(std::unique_lock<std::mutex>& lock)
{
	fWriting = true;
	bool ok = true;
	while (ok && fBuffer.size() > 0) {
		std::swap(fBuffer, fOut);
		lock.unlock();
		const char* data = fOut.data();
		size_t left = fOut.size();
		int error = 0;
		while (left > 0) {
			ssize_t written = ::write(fFD, data, left);
			if (written < 0) {
				if (errno == EINTR)
					continue;
				error = errno;
				break;
			}
			data += written;
			left -= size_t(written);
		}
		fOut.clear();
		lock.lock();
		if (error != 0) {
			fFailed = true;
			fErrno = error;
			fBuffer.clear();
			ok = false;
		}
	}
	fWriting = false;
	fWritten.notify_all();
	return ok;
}

// Called with fLock held.
void MessageWriter::_Summarise(const BMessage& message)
{
	fSummary.messages++;
	fSummary.counts[what_name_of(message.what)]++;
	int32 value;
	float number;
	if (message.FindInt32("buttons", &value) == B_OK)
		fSummary.buttonsSeen |= uint32(value);
	if (message.FindInt32("clicks", &value) == B_OK)
		fSummary.maxClicks = std::max(fSummary.maxClicks, value);
	if (message.FindInt32("be:tablet_eraser", &value) == B_OK && value != 0)
		fSummary.eraserSeen = true;
	if (message.FindFloat("be:tablet_pressure", &number) == B_OK)
		fSummary.maxPressure = std::max(fSummary.maxPressure, number);
	if ((message.FindFloat("be:tablet_tilt_x", &number) == B_OK && number != 0.0f) ||
	    (message.FindFloat("be:tablet_tilt_y", &number) == B_OK && number != 0.0f))
		fSummary.tiltSeen = true;
	if (message.FindFloat("be:wheel_delta_y", &number) == B_OK)
		fSummary.wheelSum += std::fabs(number);
	float x, y;
	if (message.FindFloat("x", &x) == B_OK && message.FindFloat("y", &y) == B_OK) {
		if (!fSummary.havePosition) {
			fSummary.minX = fSummary.maxX = x;
			fSummary.minY = fSummary.maxY = y;
			fSummary.havePosition = true;
		}
		fSummary.minX = std::min(fSummary.minX, x);
		fSummary.maxX = std::max(fSummary.maxX, x);
		fSummary.minY = std::min(fSummary.minY, y);
		fSummary.maxY = std::max(fSummary.maxY, y);
	}
}
