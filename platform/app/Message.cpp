#include "Message.h"

#include <cstring>
#include <new>

#define ALWAYS_INLINE inline __attribute__((always_inline))
#define NEVER_INLINE __attribute__((noinline, cold))

namespace {

constexpr int32 kMaxText = 0xffff; // offsets into the text are 16 bits

// Copies size bytes (at least one) with overlapping fixed-size moves, which the compiler
// turns into plain loads and stores; longer runs go to memcpy.
ALWAYS_INLINE void copy_short(char* to, const char* from, size_t size)
{
	if (size >= 16) {
		if (size > 32) {
			memcpy(to, from, size);
			return;
		}
		memcpy(to, from, 16);
		memcpy(to + size - 16, from + size - 16, 16);
	} else if (size >= 8) {
		memcpy(to, from, 8);
		memcpy(to + size - 8, from + size - 8, 8);
	} else if (size >= 4) {
		memcpy(to, from, 4);
		memcpy(to + size - 4, from + size - 4, 4);
	} else {
		to[0] = from[0];
		to[size / 2] = from[size / 2];
		to[size - 1] = from[size - 1];
	}
}

} // namespace

BMessage::BMessage() : BMessage(0) {}

BMessage::BMessage(uint32 what_)
    : what(what_), fEntries(fInlineEntries), fText(fInlineText), fCount(0), fEntryCapacity(kInlineFields),
      fTextLength(0), fTextCapacity(kInlineBytes)
{
}

BMessage::BMessage(const BMessage& other) : BMessage(other.what)
{
	_CopyFrom(other);
}

BMessage& BMessage::operator=(const BMessage& other)
{
	if (this != &other) {
		MakeEmpty();
		what = other.what;
		_CopyFrom(other);
	}
	return *this;
}

BMessage::~BMessage()
{
	if (fEntries != fInlineEntries || fText != fInlineText)
		_Free();
}

// Copies the fields of other into this empty message, using the inline storage where they
// fit. When the heap refuses, the message stays empty.
void BMessage::_CopyFrom(const BMessage& other)
{
	_Fill(other.fEntries, other.fCount, other.fText, other.fTextLength);
}

// Puts count entries and their text into this empty message (inline where they fit). False,
// and the message still empty, when the heap refuses.
bool BMessage::_Fill(const void* entries, int32 count, const char* text, int32 textLength)
{
	if (count > fEntryCapacity) {
		Entry* grown = new (std::nothrow) Entry[count];
		if (grown == nullptr)
			return false;
		fEntries = grown;
		fEntryCapacity = count;
	}
	if (textLength > fTextCapacity) {
		char* grown = new (std::nothrow) char[textLength];
		if (grown == nullptr) {
			_Free();
			return false;
		}
		fText = grown;
		fTextCapacity = textLength;
	}
	memcpy(fEntries, entries, sizeof(Entry) * size_t(count));
	memcpy(fText, text, size_t(textLength));
	fCount = count;
	fTextLength = textLength;
	return true;
}

void BMessage::_Free()
{
	if (fEntries != fInlineEntries)
		delete[] fEntries;
	if (fText != fInlineText)
		delete[] fText;
	fEntries = fInlineEntries;
	fText = fInlineText;
	fEntryCapacity = kInlineFields;
	fTextCapacity = kInlineBytes;
	fCount = 0;
	fTextLength = 0;
}

void BMessage::MakeEmpty()
{
	_Free();
}

// Writes a field that is known to fit: the entry, then the name and the string with their
// nulls. Field names are short, so they are copied with a few fixed-size moves rather than a
// call; nothing outside the name's own bytes is read.
ALWAYS_INLINE void BMessage::_Append(const char* name, size_t nameSize, type_code type, Value value,
                                     const char* string, size_t stringSize)
{
	int32 length = fTextLength;
	char* text = fText + length;
	Entry& entry = fEntries[fCount];
	entry.type = type;
	entry.nameOffset = uint16(length);
	entry.stringOffset = uint16(stringSize != 0 ? size_t(length) + nameSize : 0);
	entry.value = value;
	fTextLength = length + int32(nameSize + stringSize);
	fCount++;
	if (stringSize != 0)
		memcpy(text + nameSize, string, stringSize);
	copy_short(text, name, nameSize);
}

// The fast side of the Add calls: a field that fits the room left is appended at once.
status_t BMessage::_AddValue(const char* name, size_t nameSize, type_code type, Value value)
{
	// The text never grows past kMaxText, so what fits also keeps the offsets in 16 bits.
	if (fCount < fEntryCapacity && nameSize <= size_t(fTextCapacity - fTextLength)) [[likely]] {
		_Append(name, nameSize, type, value, nullptr, 0);
		return B_OK;
	}
	return _AddGrowing(name, nameSize, type, value, nullptr, 0);
}

status_t BMessage::_AddString(const char* name, size_t nameSize, const char* string)
{
	size_t stringSize = strlen(string) + 1;
	Value value;
	value.bits = 0;
	if (fCount < fEntryCapacity && nameSize + stringSize <= size_t(fTextCapacity - fTextLength)) [[likely]] {
		_Append(name, nameSize, B_STRING_TYPE, value, string, stringSize);
		return B_OK;
	}
	return _AddGrowing(name, nameSize, B_STRING_TYPE, value, string, stringSize);
}

// The slow side of _AddValue and _AddString: makes room on the heap, then appends. On B_NO_MEMORY the message
// is unchanged.
NEVER_INLINE status_t BMessage::_AddGrowing(const char* name, size_t nameSize, type_code type, Value value,
                                            const char* string, size_t stringSize)
{
	if (nameSize + stringSize > size_t(kMaxText - fTextLength))
		return B_NO_MEMORY;
	int32 textNeeded = fTextLength + int32(nameSize + stringSize);

	if (fCount == fEntryCapacity) {
		if (fCount > INT32_MAX / 2)
			return B_NO_MEMORY;
		int32 capacity = fEntryCapacity * 2;
		Entry* entries = new (std::nothrow) Entry[capacity];
		if (entries == nullptr)
			return B_NO_MEMORY;
		memcpy(entries, fEntries, sizeof(Entry) * size_t(fCount));
		if (fEntries != fInlineEntries)
			delete[] fEntries;
		fEntries = entries;
		fEntryCapacity = capacity;
	}
	if (textNeeded > fTextCapacity) {
		int32 capacity = fTextCapacity * 2;
		while (capacity < textNeeded)
			capacity *= 2;
		if (capacity > kMaxText)
			capacity = kMaxText;
		char* text = new (std::nothrow) char[capacity];
		if (text == nullptr)
			return B_NO_MEMORY;
		memcpy(text, fText, size_t(fTextLength));
		// The name or the string may be one found in this message: the old text is freed
		// only once they are copied.
		char* oldText = fText;
		fText = text;
		fTextCapacity = capacity;
		_Append(name, nameSize, type, value, string, stringSize);
		if (oldText != fInlineText)
			delete[] oldText;
		return B_OK;
	}
	_Append(name, nameSize, type, value, string, stringSize);
	return B_OK;
}

const char* BMessage::_Text(uint16 offset) const
{
	return fText + offset;
}

const BMessage::Entry* BMessage::_Find(const char* name, type_code type, status_t* status) const
{
	if (name == nullptr) {
		*status = B_BAD_VALUE;
		return nullptr;
	}
	for (int32 i = 0; i < fCount; i++) {
		if (strcmp(_Text(fEntries[i].nameOffset), name) != 0)
			continue;
		if (fEntries[i].type != type) {
			*status = B_BAD_TYPE;
			return nullptr;
		}
		*status = B_OK;
		return &fEntries[i];
	}
	*status = B_NAME_NOT_FOUND;
	return nullptr;
}

status_t BMessage::FindInt32(const char* name, int32* value) const
{
	if (value == nullptr)
		return B_BAD_VALUE;
	status_t status;
	const Entry* entry = _Find(name, B_INT32_TYPE, &status);
	if (entry != nullptr)
		*value = entry->value.i32;
	return status;
}

status_t BMessage::FindInt64(const char* name, int64* value) const
{
	if (value == nullptr)
		return B_BAD_VALUE;
	status_t status;
	const Entry* entry = _Find(name, B_INT64_TYPE, &status);
	if (entry != nullptr)
		*value = entry->value.i64;
	return status;
}

status_t BMessage::FindFloat(const char* name, float* value) const
{
	if (value == nullptr)
		return B_BAD_VALUE;
	status_t status;
	const Entry* entry = _Find(name, B_FLOAT_TYPE, &status);
	if (entry != nullptr)
		*value = entry->value.f;
	return status;
}

status_t BMessage::FindString(const char* name, const char** string) const
{
	if (string == nullptr)
		return B_BAD_VALUE;
	status_t status;
	const Entry* entry = _Find(name, B_STRING_TYPE, &status);
	if (entry != nullptr)
		*string = _Text(entry->stringOffset);
	return status;
}

bool BMessage::HasField(const char* name) const
{
	if (name == nullptr)
		return false;
	for (int32 i = 0; i < fCount; i++) {
		if (strcmp(_Text(fEntries[i].nameOffset), name) == 0)
			return true;
	}
	return false;
}

int32 BMessage::CountFields() const
{
	return fCount;
}

bool BMessage::IsEmpty() const
{
	return fCount == 0;
}

status_t BMessage::FieldAt(int32 index, Field* field) const
{
	if (field == nullptr)
		return B_BAD_VALUE;
	if (index < 0 || index >= fCount)
		return B_BAD_INDEX;
	const Entry& entry = fEntries[index];
	// A name is followed by its string, else by the next field's name, else by the end.
	size_t end = entry.type == B_STRING_TYPE ? entry.stringOffset
	             : index + 1 < fCount        ? fEntries[index + 1].nameOffset
	                                         : size_t(fTextLength);
	field->name = fText + entry.nameOffset;
	field->nameLength = end - entry.nameOffset - 1;
	field->type = entry.type;
	field->int32Value = entry.type == B_INT32_TYPE ? entry.value.i32 : 0;
	field->int64Value = entry.type == B_INT64_TYPE ? entry.value.i64 : 0;
	field->floatValue = entry.type == B_FLOAT_TYPE ? entry.value.f : 0.0f;
	field->stringValue = entry.type == B_STRING_TYPE ? fText + entry.stringOffset : nullptr;
	return B_OK;
}

namespace {

// The head of a flattened message; its entries and its text follow.
struct FlatHead {
	uint32 what;
	int32 count;
	int32 textLength;
};

} // namespace

ssize_t BMessage::FlattenedSize() const
{
	return ssize_t(sizeof(FlatHead) + sizeof(Entry) * size_t(fCount) + size_t(fTextLength));
}

status_t BMessage::Flatten(char* buffer, ssize_t size) const
{
	if (buffer == nullptr || size < FlattenedSize())
		return B_BAD_VALUE;
	FlatHead head = {what, fCount, fTextLength};
	memcpy(buffer, &head, sizeof(head));
	memcpy(buffer + sizeof(head), fEntries, sizeof(Entry) * size_t(fCount));
	memcpy(buffer + sizeof(head) + sizeof(Entry) * size_t(fCount), fText, size_t(fTextLength));
	return B_OK;
}

status_t BMessage::Unflatten(const char* flatString, ssize_t size)
{
	MakeEmpty();
	FlatHead head;
	if (flatString == nullptr || size < ssize_t(sizeof(head)))
		return B_BAD_VALUE;
	memcpy(&head, flatString, sizeof(head));
	if (head.count < 0 || head.textLength < 0 || head.textLength > kMaxText ||
	    size_t(head.count) > (size_t(size) - sizeof(head)) / sizeof(Entry) ||
	    size != ssize_t(sizeof(head) + sizeof(Entry) * size_t(head.count) + size_t(head.textLength)))
		return B_BAD_VALUE;
	const char* entries = flatString + sizeof(head);
	const char* text = entries + sizeof(Entry) * size_t(head.count);
	// The names (and strings) follow each other through the whole text, each with its null, as
	// the Add calls lay them out.
	int32 at = 0;
	for (int32 i = 0; i < head.count; i++) {
		Entry entry;
		memcpy(&entry, entries + sizeof(Entry) * size_t(i), sizeof(entry));
		int32 next = head.textLength;
		if (i + 1 < head.count) {
			Entry following;
			memcpy(&following, entries + sizeof(Entry) * size_t(i + 1), sizeof(following));
			next = following.nameOffset;
		}
		int32 nameEnd = entry.type == B_STRING_TYPE ? entry.stringOffset : next;
		if (entry.nameOffset != at || nameEnd <= at || nameEnd > next || next > head.textLength ||
		    text[nameEnd - 1] != '\0' ||
		    (entry.type == B_STRING_TYPE && (next <= nameEnd || text[next - 1] != '\0')))
			return B_BAD_VALUE;
		at = next;
	}
	if (at != head.textLength)
		return B_BAD_VALUE;
	if (!_Fill(entries, head.count, text, head.textLength))
		return B_NO_MEMORY;
	what = head.what;
	return B_OK;
}

bool BMessage::SameFields(const BMessage& other) const
{
	if (fCount != other.fCount || fTextLength != other.fTextLength ||
	    memcmp(fText, other.fText, size_t(fTextLength)) != 0)
		return false;
	for (int32 i = 0; i < fCount; i++) {
		const Entry& a = fEntries[i];
		const Entry& b = other.fEntries[i];
		if (a.type != b.type || a.nameOffset != b.nameOffset || a.stringOffset != b.stringOffset)
			return false;
	}
	return true;
}

ssize_t BMessage::ValuesSize() const
{
	static_assert(sizeof(Value) == sizeof(uint64));
	return ssize_t(sizeof(what) + sizeof(Value) * size_t(fCount));
}

void BMessage::FlattenValues(char* buffer) const
{
	memcpy(buffer, &what, sizeof(what));
	buffer += sizeof(what);
	for (int32 i = 0; i < fCount; i++, buffer += sizeof(Value))
		memcpy(buffer, &fEntries[i].value, sizeof(Value));
}

status_t BMessage::UnflattenValues(const char* buffer, ssize_t size)
{
	if (buffer == nullptr || size != ValuesSize())
		return B_BAD_VALUE;
	memcpy(&what, buffer, sizeof(what));
	buffer += sizeof(what);
	for (int32 i = 0; i < fCount; i++, buffer += sizeof(Value))
		memcpy(&fEntries[i].value, buffer, sizeof(Value));
	return B_OK;
}
