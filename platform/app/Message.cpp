#include "Message.h"

#include <cstring>
#include <new>

namespace {
constexpr int32 kMaxText = 0xffff; // offsets into the text are 16 bits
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
	_Free();
}

// Copies the fields of other into this empty message, using the inline storage where they
// fit. When the heap refuses, the message stays empty.
void BMessage::_CopyFrom(const BMessage& other)
{
	if (other.fCount > fEntryCapacity) {
		Entry* entries = new (std::nothrow) Entry[other.fCount];
		if (entries == nullptr)
			return;
		fEntries = entries;
		fEntryCapacity = other.fCount;
	}
	if (other.fTextLength > fTextCapacity) {
		char* text = new (std::nothrow) char[other.fTextLength];
		if (text == nullptr) {
			_Free();
			return;
		}
		fText = text;
		fTextCapacity = other.fTextLength;
	}
	memcpy(fEntries, other.fEntries, sizeof(Entry) * size_t(other.fCount));
	memcpy(fText, other.fText, size_t(other.fTextLength));
	fCount = other.fCount;
	fTextLength = other.fTextLength;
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

status_t BMessage::_Add(const char* name, type_code type, const void* value, const char* string)
{
	if (name == nullptr || (type == B_STRING_TYPE && string == nullptr))
		return B_BAD_VALUE;
	size_t nameSize = strlen(name) + 1;
	size_t stringSize = string != nullptr ? strlen(string) + 1 : 0;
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
		if (fText != fInlineText)
			delete[] fText;
		fText = text;
		fTextCapacity = capacity;
	}

	Entry& entry = fEntries[fCount];
	memset(&entry, 0, sizeof(entry));
	entry.type = type;
	entry.nameOffset = uint16(fTextLength);
	memcpy(fText + fTextLength, name, nameSize);
	fTextLength += int32(nameSize);
	if (string != nullptr) {
		entry.stringOffset = uint16(fTextLength);
		memcpy(fText + fTextLength, string, stringSize);
		fTextLength += int32(stringSize);
	}
	switch (type) {
	case B_INT32_TYPE:
		memcpy(&entry.value.i32, value, sizeof(int32));
		break;
	case B_INT64_TYPE:
		memcpy(&entry.value.i64, value, sizeof(int64));
		break;
	case B_FLOAT_TYPE:
		memcpy(&entry.value.f, value, sizeof(float));
		break;
	default:
		break;
	}
	fCount++;
	return B_OK;
}

status_t BMessage::AddInt32(const char* name, int32 value)
{
	return _Add(name, B_INT32_TYPE, &value, nullptr);
}

status_t BMessage::AddInt64(const char* name, int64 value)
{
	return _Add(name, B_INT64_TYPE, &value, nullptr);
}

status_t BMessage::AddFloat(const char* name, float value)
{
	return _Add(name, B_FLOAT_TYPE, &value, nullptr);
}

status_t BMessage::AddString(const char* name, const char* string)
{
	return _Add(name, B_STRING_TYPE, nullptr, string);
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
	field->name = _Text(entry.nameOffset);
	field->type = entry.type;
	field->int32Value = entry.type == B_INT32_TYPE ? entry.value.i32 : 0;
	field->int64Value = entry.type == B_INT64_TYPE ? entry.value.i64 : 0;
	field->floatValue = entry.type == B_FLOAT_TYPE ? entry.value.f : 0.0f;
	field->stringValue = entry.type == B_STRING_TYPE ? _Text(entry.stringOffset) : nullptr;
	return B_OK;
}
