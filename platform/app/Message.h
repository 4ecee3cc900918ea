// BMessage: a what code and named, typed fields kept in the order they were added.
//
// A message with up to kInlineFields fields whose names and strings fit kInlineBytes lives
// entirely inside the object: creating one on the heap and filling it costs one allocation.
// Larger messages spill into the heap. The names and strings of one message total at most
// 65535 bytes (B_NO_MEMORY beyond). Not thread-safe: one thread at a time per message.
#pragma once

#include <SupportDefs.h>
#include <TypeConstants.h>

class BMessage {
public:
	BMessage();
	explicit BMessage(uint32 what);
	BMessage(const BMessage& other);
	BMessage& operator=(const BMessage& other);
	virtual ~BMessage();

	uint32 what;

	// B_OK, or B_BAD_VALUE for a null name (or null string), B_NO_MEMORY when it cannot grow.
	// A name may be added again: the field is then repeated, and the Find calls see the first.
	status_t AddInt32(const char* name, int32 value);
	status_t AddInt64(const char* name, int64 value);
	status_t AddFloat(const char* name, float value);
	status_t AddString(const char* name, const char* string);

	// B_OK only when a field of that name and type exists; B_NAME_NOT_FOUND when no field has
	// the name, B_BAD_TYPE when the first field of that name has another type, B_BAD_VALUE
	// for a null argument. The out value is left alone on failure. A found string stays valid
	// as long as the message is unchanged.
	status_t FindInt32(const char* name, int32* value) const;
	status_t FindInt64(const char* name, int64* value) const;
	status_t FindFloat(const char* name, float* value) const;
	status_t FindString(const char* name, const char** string) const;

	bool HasField(const char* name) const;
	int32 CountFields() const;
	bool IsEmpty() const;
	void MakeEmpty();

	// The field at position index (0 to CountFields() - 1), in the order added, for hosts and
	// tools that show a whole message. B_BAD_INDEX outside.
	struct Field {
		const char* name;
		size_t nameLength; // strlen(name)
		type_code type;
		int32 int32Value;
		int64 int64Value;
		float floatValue;
		const char* stringValue;
	};
	status_t FieldAt(int32 index, Field* field) const;

	// The message as one run of bytes (its what code and its fields), to keep it or hand it to
	// another thread without its object: FlattenedSize bytes, written by Flatten (B_BAD_VALUE
	// when size is smaller) and read back by Unflatten into this message, whose fields it
	// replaces (B_BAD_VALUE for bytes that Flatten did not write, the message then empty;
	// B_NO_MEMORY). In this host's own layout, for this process only.
	ssize_t FlattenedSize() const;
	status_t Flatten(char* buffer, ssize_t size) const;
	status_t Unflatten(const char* flatString, ssize_t size);
	// Between two messages with the same fields (the same names, types and strings in the same
	// order) only the what codes and the other values differ: ValuesSize bytes, written by
	// FlattenValues and put by UnflattenValues into a message with the same fields as the one
	// they came from (B_BAD_VALUE, the message unchanged, for a size that does not fit its
	// fields). For a host that hands many messages of one kind to another thread.
	bool SameFields(const BMessage& other) const;
	ssize_t ValuesSize() const;
	void FlattenValues(char* buffer) const;
	status_t UnflattenValues(const char* buffer, ssize_t size);

	enum : int32 { kInlineFields = 14, kInlineBytes = 320 };

private:
	union Value {
		int32 i32;
		int64 i64;
		float f;
		uint64 bits;
	};

	// 16 bytes, written whole when a field is appended. Offsets index the text, where each
	// name (and then its string) is kept with its terminating null.
	struct Entry {
		type_code type;
		uint16 nameOffset;
		uint16 stringOffset;
		Value value;
	};

	status_t _AddValue(const char* name, size_t nameSize, type_code type, Value value);
	status_t _AddString(const char* name, size_t nameSize, const char* string);
	status_t _AddGrowing(const char* name, size_t nameSize, type_code type, Value value, const char* string,
	                     size_t stringSize);
	void _Append(const char* name, size_t nameSize, type_code type, Value value, const char* string,
	             size_t stringSize);
	const Entry* _Find(const char* name, type_code type, status_t* status) const;
	const char* _Text(uint16 offset) const;
	void _CopyFrom(const BMessage& other);
	bool _Fill(const void* entries, int32 count, const char* text, int32 textLength);
	void _Free();

	Entry* fEntries;
	char* fText;
	int32 fCount;
	int32 fEntryCapacity;
	int32 fTextLength;
	int32 fTextCapacity;
	Entry fInlineEntries[kInlineFields];
	char fInlineText[kInlineBytes];
};

// The Add calls are inline so that the length of a name known when compiling (a literal) is
// taken then, and adding the field scans nothing.
inline status_t BMessage::AddInt32(const char* name, int32 value)
{
	if (name == nullptr)
		return B_BAD_VALUE;
	Value v;
	v.bits = 0;
	v.i32 = value;
	return _AddValue(name, __builtin_strlen(name) + 1, B_INT32_TYPE, v);
}

inline status_t BMessage::AddInt64(const char* name, int64 value)
{
	if (name == nullptr)
		return B_BAD_VALUE;
	Value v;
	v.i64 = value;
	return _AddValue(name, __builtin_strlen(name) + 1, B_INT64_TYPE, v);
}

inline status_t BMessage::AddFloat(const char* name, float value)
{
	if (name == nullptr)
		return B_BAD_VALUE;
	Value v;
	v.bits = 0;
	v.f = value;
	return _AddValue(name, __builtin_strlen(name) + 1, B_FLOAT_TYPE, v);
}

inline status_t BMessage::AddString(const char* name, const char* string)
{
	if (name == nullptr || string == nullptr)
		return B_BAD_VALUE;
	return _AddString(name, __builtin_strlen(name) + 1, string);
}
