// BString: a growable text buffer, enough for a diagnostics log.
#pragma once

#include "SupportDefs.h"

class BString {
public:
	BString();
	explicit BString(const char* text);
	BString(const BString& other);
	BString& operator=(const BString& other);
	BString& operator=(const char* text);
	~BString();

	// Never null: an empty string is "".
	const char* String() const;
	int32 Length() const;
	bool IsEmpty() const;

	BString& SetTo(const char* text);
	// Keep the first newLength bytes.
	BString& Truncate(int32 newLength);
	BString& Append(const char* text);
	BString& Append(const char* text, int32 length);

	BString& operator+=(const char* text);
	BString& operator<<(const char* text);
	BString& operator<<(const BString& text);
	BString& operator<<(char c);
	BString& operator<<(int32 value);
	BString& operator<<(uint32 value);
	BString& operator<<(int64 value);
	BString& operator<<(uint64 value);

	bool operator==(const char* text) const;

private:
	bool _Reserve(int32 length);

	char* fData;
	int32 fLength;
	int32 fCapacity;
};
