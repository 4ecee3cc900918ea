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
#include <stdexcept>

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

// The decimals of the floats a thread wrote last (size 0: an empty slot). Plain data: a
// thread's copy costs nothing to make.
struct RecentFloat {
	uint32 bits;
	uint8 size;
	char text[24];
};
constexpr size_t kRecentFloats = 8;
struct RecentFloats {
	RecentFloat floats[kRecentFloats];
	size_t next;
};
thread_local RecentFloats tRecentFloats;

// Builds one line at the end of a buffer: room is made ahead of each piece and the piece is
// written in place, so that a line costs one size check per piece rather than one per byte.
// The room is what the buffer holds already (its inline room, at first) and grows only when a
// piece does not fit, so that a line that fits a buffer on the stack stays there: a live line
// costs no trip to the heap.
class Line {
public:
	explicit Line(fmt::memory_buffer& out) : fOut(out), fSize(out.size()), fRecent(tRecentFloats)
	{
		fOut.resize(fOut.capacity());
	}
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

	// The first size bytes of a block kept for copying: the whole block is copied, in a few
	// moves of fixed size (a copy of a size known only when running is a loop that costs more
	// than the few bytes it moves), and the line grows by size. Near the end of the room only
	// the size bytes are copied: the rest of the block is no reason to grow it.
	template <size_t N>
	[[gnu::always_inline]] void PutBlock(const char (&block)[N], size_t size)
	{
		if (fSize + N > fOut.size()) [[unlikely]] {
			Put(block, size);
			return;
		}
		memcpy(fOut.data() + fSize, block, N);
		fSize += size;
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

	// The line's length so far, and its bytes from an offset on (valid until the next piece).
	size_t Size() const { return fSize; }
	const char* At(size_t offset) const { return fOut.data() + offset; }

	template <typename Integer>
	void Number(Integer value)
	{
		_Room(24);
		char* at = fOut.data() + fSize;
		fSize += size_t(std::to_chars(at, at + 24, value).ptr - at);
	}

	// The shortest decimal that reads back as the same 32-bit float. A message repeats its
	// floats (the position is both "x" and "be:tablet_x"), and so do messages in a row (a pen
	// that moves along one axis, a pressure that holds), so the last few are kept, by their
	// bits, and copied when they come again.
	void Float(float value, bool json)
	{
		if (json && !std::isfinite(value)) {
			Literal("null");
			return;
		}
		uint32 bits;
		memcpy(&bits, &value, sizeof(bits));
		for (const RecentFloat& recent : fRecent.floats) {
			if (recent.size > 0 && recent.bits == bits) {
				PutBlock(recent.text, recent.size);
				return;
			}
		}
		RecentFloat& slot = fRecent.floats[fRecent.next++ % kRecentFloats];
		char* end = std::to_chars(slot.text, slot.text + sizeof(slot.text), value).ptr;
		slot.bits = bits;
		slot.size = uint8(end - slot.text);
		PutBlock(slot.text, slot.size);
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

	fmt::memory_buffer& fOut;
	size_t fSize; // the line's end; fOut's size is only room until the destructor
	RecentFloats& fRecent;
};

// What lines repeat from message to message, kept by each thread that formats: the start of a
// line (its what code and its device) and, for each position in a message, the part of a field
// that its name and type make ('["x","float",' in json, ' x=' in text). A message of the same
// shape as the last one on the thread copies these instead of escaping its names again. Plain
// data (no constructor, no destructor): a thread's copy costs nothing to make.
struct CachedHead {
	bool valid;
	bool json;
	uint8 deviceSize;
	uint8 size;
	uint32 what;
	char device[64];
	char text[192];
};

struct CachedPrefix {
	bool valid;
	bool json;
	uint8 nameSize;
	uint8 size;
	type_code type;
	char name[48];
	char text[96];
};

constexpr int32 kCachedFields = 16;

struct FormatCache {
	CachedHead head;
	CachedPrefix fields[kCachedFields];
};

thread_local FormatCache tFormatCache;

// Whether two runs of size bytes are the same, in a few loads of fixed size that stay within
// both runs (field names are short: a call of memcmp costs more than the compare).
inline bool same_bytes(const char* a, const char* b, size_t size)
{
	auto load8 = [](const char* p) {
		uint64 v;
		memcpy(&v, p, sizeof(v));
		return v;
	};
	auto load4 = [](const char* p) {
		uint32 v;
		memcpy(&v, p, sizeof(v));
		return v;
	};
	if (size > 32)
		return memcmp(a, b, size) == 0;
	if (size > 16)
		return ((load8(a) ^ load8(b)) | (load8(a + 8) ^ load8(b + 8)) |
		        (load8(a + size - 16) ^ load8(b + size - 16)) |
		        (load8(a + size - 8) ^ load8(b + size - 8))) == 0;
	if (size >= 8)
		return ((load8(a) ^ load8(b)) | (load8(a + size - 8) ^ load8(b + size - 8))) == 0;
	if (size >= 4)
		return ((load4(a) ^ load4(b)) | (load4(a + size - 4) ^ load4(b + size - 4))) == 0;
	if (size == 0)
		return true;
	return a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1];
}

// The json name of a field type that lines show, or null (the field then shows its code).
const char* json_type_name(type_code type)
{
	switch (type) {
	case B_INT32_TYPE:
		return "\"int32\",";
	case B_INT64_TYPE:
		return "\"int64\",";
	case B_FLOAT_TYPE:
		return "\"float\",";
	case B_STRING_TYPE:
		return "\"string\",";
	default:
		return nullptr;
	}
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
	Line line(out);
	FormatCache& cache = tFormatCache;

	CachedHead& head = cache.head;
	if (head.valid && head.what == message.what && head.json == json &&
	    (!json ||
	     (head.deviceSize == device.size() && same_bytes(head.device, device.data(), device.size())))) {
		line.PutBlock(head.text, head.size);
	} else {
		size_t begin = line.Size();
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
		size_t size = line.Size() - begin;
		head.valid = size <= sizeof(head.text) && (!json || device.size() <= sizeof(head.device));
		if (head.valid) {
			head.what = message.what;
			head.json = json;
			head.deviceSize = json ? uint8(device.size()) : 0;
			if (json && !device.empty())
				memcpy(head.device, device.data(), device.size());
			head.size = uint8(size);
			memcpy(head.text, line.At(begin), size);
		}
	}

	int32 count = message.CountFields();
	for (int32 i = 0; i < count; i++) {
		BMessage::Field field;
		if (message.FieldAt(i, &field) != B_OK)
			continue;
		CachedPrefix* slot = i < kCachedFields ? &cache.fields[i] : nullptr;
		if (slot != nullptr && slot->valid && slot->type == field.type && slot->json == json &&
		    slot->nameSize == field.nameLength && same_bytes(slot->name, field.name, field.nameLength)) {
			line.PutBlock(slot->text, slot->size);
		} else {
			size_t begin = line.Size();
			std::string_view fieldName(field.name, field.nameLength);
			if (json) {
				if (i > 0)
					line.Put(',');
				line.Put('[');
				line.JsonString(fieldName);
				line.Put(',');
				if (const char* typeName = json_type_name(field.type))
					line.Text(typeName);
			} else {
				line.Put(' ');
				line.Put(fieldName.data(), fieldName.size());
				line.Put('=');
			}
			if (slot != nullptr) {
				size_t size = line.Size() - begin;
				slot->valid = size <= sizeof(slot->text) && fieldName.size() <= sizeof(slot->name);
				if (slot->valid) {
					slot->type = field.type;
					slot->json = json;
					slot->nameSize = uint8(fieldName.size());
					memcpy(slot->name, fieldName.data(), fieldName.size());
					slot->size = uint8(size);
					memcpy(slot->text, line.At(begin), size);
				}
			}
		}
		switch (field.type) {
		case B_INT32_TYPE:
			line.Number(field.int32Value);
			break;
		case B_INT64_TYPE:
			line.Number(field.int64Value);
			break;
		case B_FLOAT_TYPE:
			line.Float(field.floatValue, json);
			break;
		case B_STRING_TYPE:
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

namespace {

// What precedes each message of a packed block: its size and its device (a node's path, kept
// for the life of the process). The message is flattened whole, or (kValuesOnly set in size) as
// its values alone when its fields are those of the message before it in the block; a block's
// first message is whole.
struct PackedHead {
	size_t size;
	const std::string* device;
};

constexpr size_t kValuesOnly = size_t{1} << 63;

} // namespace

void MessageWriter::Consume(const BMessage& message)
{
	// A polling thread enqueues: the node of its last transfer is its tablet's.
	const std::string& device = platform::usbraw::current_transfer_node();
	if (fPolicy == Policy::kComplete) {
		std::unique_lock<std::mutex> lock(fLock);
		if (fFailed || fEnded)
			return;
		fTaken++;
		if (fBlock.capacity() < kBlockBytes) {
			fBlock.swap(fSpareBlock);
			fBlock.reserve(kBlockBytes + 4096);
		}
		const bool valuesOnly = fBlockHasLast && message.SameFields(fBlockLast);
		const size_t size = size_t(valuesOnly ? message.ValuesSize() : message.FlattenedSize());
		size_t at = fBlock.size();
		fBlock.resize(at + sizeof(PackedHead) + size);
		PackedHead head = {valuesOnly ? size | kValuesOnly : size, &device};
		memcpy(fBlock.data() + at, &head, sizeof(head));
		if (valuesOnly) {
			message.FlattenValues(fBlock.data() + at + sizeof(head));
		} else {
			message.Flatten(fBlock.data() + at + sizeof(head), ssize_t(size));
			fBlockLast = message;
			// (A copy the heap refused leaves it empty: the next message goes whole.)
			fBlockHasLast = fBlockLast.CountFields() == message.CountFields();
		}
		fBlockLines++;
		if (fBlock.size() < kBlockBytes)
			return;
		_PushBlock();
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
		return;
	}

	// Formatted outside the lock, into a buffer on the stack (a line fits in its inline room;
	// a thread_local buffer would have the C library ask for memory at a thread's first line
	// and abort when there is none).
	fmt::memory_buffer tLine;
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
		const size_t limit = fOutput.WholeWriteLimit();
		if (fQueue.empty() && (limit == 0 || tLine.size() <= limit)) {
			// Nothing was waiting: written here and now from the line's own buffer, when the
			// descriptor takes it; only what it does not take is queued for the writer thread.
			ssize_t written = fOutput.Write(tLine.data(), tLine.size());
			if (written == ssize_t(tLine.size())) {
				fWritten++;
				return;
			}
			if (written < 0 && written != -EAGAIN) {
				fErrno = int(-written);
				_Fail(fErrno, lock);
				return;
			}
			fQueue.push_back(Entry{std::string(tLine.data(), tLine.size()), 1, 0});
			fQueuedLines++;
			fFrontDone = written > 0 ? size_t(written) : 0;
			fWork.notify_one();
			return;
		}
		fQueue.push_back(Entry{std::string(tLine.data(), tLine.size()), 1, 0});
		fQueuedLines++;
		if (fQueue.size() == 1) {
			// Nothing was waiting, and the line is longer than one whole write: written here
			// and now in pieces, as far as the descriptor takes them.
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
	}
}

// With fLock held (kComplete): the block gathered so far joins the queue.
void MessageWriter::_PushBlock()
{
	fQueue.push_back(Entry{std::move(fBlock), fBlockLines, 0, true});
	fQueuedLines += fBlockLines;
	fBlock = std::string();
	fBlockLines = 0;
	fBlockHasLast = false;
}

// With fLock held: makes the lines of a packed block. With lock given (the writer thread under
// kComplete, the only one that touches the front entry then), fLock is let go meanwhile.
void MessageWriter::_Unpack(Entry& entry, std::unique_lock<std::mutex>* lock)
{
	std::string packed = std::move(entry.text);
	entry.packed = false;
	std::string text = std::move(fSpareText);
	if (lock != nullptr)
		lock->unlock();
	fmt::memory_buffer& lines = fLines;
	lines.clear();
	BMessage message;
	for (size_t at = 0; at + sizeof(PackedHead) <= packed.size();) {
		PackedHead head;
		memcpy(&head, packed.data() + at, sizeof(head));
		at += sizeof(head);
		const size_t size = head.size & ~kValuesOnly;
		// Bytes that Flatten wrote: only memory can fail. The values of a message go into the
		// one before it, whose fields they share.
		if ((head.size & kValuesOnly) != 0) {
			if (message.UnflattenValues(packed.data() + at, ssize_t(size)) != B_OK)
				throw std::logic_error("a packed message's values do not fit the message before it");
		} else if (message.Unflatten(packed.data() + at, ssize_t(size)) != B_OK)
			throw std::bad_alloc();
		at += size;
		if (fFormat == Format::kPretty && fPretty != nullptr)
			fPretty->Format(message, *head.device, lines);
		else
			Format(message, fFormat, lines, *head.device);
		lines.push_back('\n');
	}
	text.assign(lines.data(), lines.size());
	if (lock != nullptr)
		lock->lock();
	entry.text = std::move(text);
	packed.clear();
	if (packed.capacity() > fSpareBlock.capacity())
		fSpareBlock = std::move(packed);
}

// With fLock held: writes from the front of the queue until it is empty, the descriptor
// has no room, or the output fails (fErrno then set). With lock given (the writer thread under
// kComplete, the only one that writes or takes entries off the queue then), fLock is let go
// across each write, so that the polling threads queue their lines meanwhile.
MessageWriter::Progress MessageWriter::_WriteSome(std::unique_lock<std::mutex>* lock)
{
	const size_t limit = fOutput.WholeWriteLimit();
	while (!fQueue.empty()) {
		Entry& front = fQueue.front();
		if (front.packed)
			_Unpack(front, lock);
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
		ssize_t written;
		if (lock != nullptr) {
			lock->unlock();
			written = fOutput.Write(data, piece);
			lock->lock();
		} else {
			written = fOutput.Write(data, piece);
		}
		if (written == -EAGAIN)
			return Progress::kBlocked;
		if (written < 0) {
			fErrno = int(-written);
			return Progress::kFailed;
		}
		if (front.dropped == 0) {
			// Counted as they leave: a block may go out in many pieces. The piece that ends
			// the entry holds the lines not counted yet.
			uint64 lines = fFrontDone + size_t(written) == front.text.size()
			                   ? front.lines - fFrontLines
			                   : uint64(std::count(data, data + written, '\n'));
			fFrontLines += lines;
			fWritten += lines;
			fQueuedLines -= lines;
		}
		fFrontDone += size_t(written);
		if (fFrontDone < front.text.size())
			continue;
		if (fPolicy == Policy::kComplete && front.dropped == 0 &&
		    front.text.capacity() > fSpareText.capacity())
			fSpareText = std::move(front.text);
		fQueue.pop_front();
		fFrontDone = 0;
		fFrontLines = 0;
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
	fFrontLines = 0;
	fBlock.clear();
	fBlockLines = 0;
	fBlockHasLast = false;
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
	// No exception may leave a std::thread: out of memory (a drop note or a block's lines
	// cannot be made) fails the writer as a write that fails does, and the run ends with its
	// line; so does any other failure to make a line (EIO).
	try {
		_Drain();
	} catch (const std::bad_alloc&) {
		std::unique_lock<std::mutex> lock(fLock);
		_Fail(ENOMEM, lock);
	} catch (...) {
		std::unique_lock<std::mutex> lock(fLock);
		_Fail(EIO, lock);
	}
}

void MessageWriter::_Drain()
{
	std::unique_lock<std::mutex> lock(fLock);
	while (!fFailed) {
		fWork.wait(lock, [this] { return !fQueue.empty() || fFinishing || fFailed; });
		if (fFailed)
			break;
		Progress progress = _WriteSome(fPolicy == Policy::kComplete ? &lock : nullptr);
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
	if (fPolicy == Policy::kComplete && fBlockLines > 0)
		_PushBlock();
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
		if (fPolicy == Policy::kComplete && fBlockLines > 0)
			_PushBlock();
		fFinishing = true;
		fWork.notify_all();
		if (!fThread.joinable()) {
			// No thread: what the descriptor takes now (a block's lines that cannot be made
			// fail the writer, as on the thread).
			try {
				if (!fEnded && !fFailed && _WriteSome() == Progress::kFailed)
					_Fail(fErrno, lock);
			} catch (const std::bad_alloc&) {
				_Fail(ENOMEM, lock);
			} catch (...) {
				_Fail(EIO, lock);
			}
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
