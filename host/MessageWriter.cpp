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

#include "PrettyFormatter.h"

namespace {

// Lines are collected up to this size before a replay writes them out.
const size_t kBlockSize = 256 * 1024;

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

MessageWriter::MessageWriter(int fd, enum Format format, bool immediate, PrettyFormatter* pretty)
    : fFD(fd), fFormat(format), fPretty(pretty), fImmediate(immediate), fFailed(false), fErrno(0),
      fCollect(false), fCount(0)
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

void MessageWriter::Write(const BMessage& message, std::string_view device)
{
	// Formatted outside the lock, into this thread's own buffer.
	thread_local fmt::memory_buffer tLine;
	tLine.clear();
	if (fFormat == Format::kPretty && fPretty != nullptr)
		fPretty->Format(message, device, tLine);
	else
		Format(message, fFormat, tLine, device);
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
