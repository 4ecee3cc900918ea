/*
 * Keeps text in one heap buffer that at least doubles as it grows, with a shared static byte
 * standing in for the buffer while nothing has been allocated. Copies, assignments and the stream
 * operators all end in the counted Append, which alone adds bytes and asks _Reserve for room. Once
 * a buffer is allocated, fLength stays below fCapacity, so the terminator has a place.
 */
#include "String.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Shared by all unallocated strings, so it must not be written, freed or passed to realloc.
// Truncate leaves it alone because it writes only when the length shrinks.
char sEmpty[1] = {'\0'};
}

BString::BString() : fData(sEmpty), fLength(0), fCapacity(0) {}

BString::BString(const char* text) : BString()
{
	SetTo(text);
}

BString::BString(const BString& other) : BString()
{
	Append(other.fData, other.fLength);
}

BString& BString::operator=(const BString& other)
{
	if (this != &other) {
		Truncate(0);
		Append(other.fData, other.fLength);
	}
	return *this;
}

BString& BString::operator=(const char* text)
{
	return SetTo(text);
}

BString::~BString()
{
	if (fData != sEmpty)
		free(fData);
}

const char* BString::String() const
{
	return fData;
}

int32 BString::Length() const
{
	return fLength;
}

bool BString::IsEmpty() const
{
	return fLength == 0;
}

BString& BString::SetTo(const char* text)
{
	// Truncating first would wipe the very text to be copied when a string is set to its own
	// buffer.
	if (text == fData)
		return *this;
	Truncate(0);
	return Append(text);
}

BString& BString::Truncate(int32 newLength)
{
	if (newLength < 0)
		newLength = 0;
	if (newLength < fLength) {
		fLength = newLength;
		fData[fLength] = '\0';
	}
	return *this;
}

// Room for length bytes plus the terminator; false (string unchanged) when memory runs out.
bool BString::_Reserve(int32 length)
{
	if (length < fCapacity)
		return true;
	// Starts at 32 bytes and doubles until the terminator fits too: length 100 from capacity 32
	// goes through 64 to 128.
	int64 capacity = fCapacity < 32 ? 32 : int64(fCapacity) * 2;
	while (capacity <= length)
		capacity *= 2;
	if (capacity > INT32_MAX)
		capacity = INT32_MAX;
	if (capacity <= length)
		return false;
	char* data = static_cast<char*>(realloc(fData == sEmpty ? nullptr : fData, size_t(capacity)));
	if (data == nullptr)
		return false;
	if (fData == sEmpty)
		data[0] = '\0';
	fData = data;
	fCapacity = int32(capacity);
	return true;
}

BString& BString::Append(const char* text)
{
	if (text == nullptr)
		return *this;
	size_t length = strlen(text);
	// An oversized length is clamped so that the cast cannot wrap; the counted Append then refuses
	// it whole.
	return Append(text, length > size_t(INT32_MAX) ? INT32_MAX : int32(length));
}

BString& BString::Append(const char* text, int32 length)
{
	if (text == nullptr || length <= 0)
		return *this;
	// Stop at a terminator inside the given length.
	const void* end = memchr(text, '\0', size_t(length));
	if (end != nullptr)
		length = int32(static_cast<const char*>(end) - text);
	if (length == 0 || length > INT32_MAX - 1 - fLength)
		return *this;
	// The text may lie inside this string's own buffer, which _Reserve may move.
	ptrdiff_t inside = -1;
	if (fData != sEmpty && text >= fData && text < fData + fLength)
		inside = text - fData;
	if (!_Reserve(fLength + length))
		return *this;
	if (inside >= 0)
		text = fData + inside;
	memmove(fData + fLength, text, size_t(length));
	fLength += length;
	fData[fLength] = '\0';
	return *this;
}

BString& BString::operator+=(const char* text)
{
	return Append(text);
}

BString& BString::operator<<(const char* text)
{
	return Append(text);
}

BString& BString::operator<<(const BString& text)
{
	return Append(text.fData, text.fLength);
}

BString& BString::operator<<(char c)
{
	// Appending '\0' changes nothing, since Append stops at a terminator.
	return Append(&c, 1);
}

BString& BString::operator<<(int32 value)
{
	return *this << int64(value);
}

BString& BString::operator<<(uint32 value)
{
	return *this << uint64(value);
}

BString& BString::operator<<(int64 value)
{
	// The longest value, "-9223372036854775808", takes 20 characters and a terminator.
	char buffer[24];
	snprintf(buffer, sizeof(buffer), "%" PRId64, value);
	return Append(buffer);
}

BString& BString::operator<<(uint64 value)
{
	char buffer[24];
	snprintf(buffer, sizeof(buffer), "%" PRIu64, value);
	return Append(buffer);
}

bool BString::operator==(const char* text) const
{
	return strcmp(fData, text == nullptr ? "" : text) == 0;
}
