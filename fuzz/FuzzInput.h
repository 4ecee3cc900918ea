// FuzzInput: reads the fuzzer's bytes front to back as the answers of a scripted world.
// Every read past the end yields zeros, so a target never has to test for the end before it
// reads; Empty() tells when to stop a loop.
//
// Threads: none; an input belongs to the one call of LLVMFuzzerTestOneInput that made it.
#pragma once

#include <SupportDefs.h>

#include <cstddef>
#include <cstring>
#include <string>

class FuzzInput {
public:
	FuzzInput(const uint8* data, size_t size) : fData(data), fSize(size), fPosition(0) {}

	bool Empty() const { return fPosition >= fSize; }
	size_t Remaining() const { return fSize - fPosition; }

	uint8 U8()
	{
		if (Empty())
			return 0;
		return fData[fPosition++];
	}

	// Little-endian.
	uint16 U16() { return (uint16)(U8() | (U8() << 8)); }
	uint32 U32() { return (uint32)U16() | ((uint32)U16() << 16); }
	uint64 U64() { return (uint64)U32() | ((uint64)U32() << 32); }
	bool Bool() { return (U8() & 1) != 0; }

	// Copies up to length bytes to out and zero-fills the rest; returns the bytes copied.
	size_t Take(void* out, size_t length)
	{
		size_t available = Remaining() < length ? Remaining() : length;
		if (available > 0)
			memcpy(out, fData + fPosition, available);
		if (available < length)
			memset((uint8*)out + available, 0, length - available);
		fPosition += available;
		return available;
	}

	// A string of up to maxLength bytes: a length byte, then the bytes. NUL bytes become 'x'
	// (the strings go through C string interfaces).
	std::string String(size_t maxLength)
	{
		size_t length = U8();
		if (length > maxLength)
			length = maxLength;
		if (length > Remaining())
			length = Remaining();
		std::string text((const char*)fData + fPosition, length);
		fPosition += length;
		for (char& c : text) {
			if (c == '\0')
				c = 'x';
		}
		return text;
	}

private:
	const uint8* fData;
	size_t fSize;
	size_t fPosition;
};

// Stops the process when a property that every input must keep is broken: the fuzzer reports
// it as a crash, the corpus replay as a failed test.
#define FUZZ_CHECK(condition)                                                                                \
	do {                                                                                                     \
		if (!(condition))                                                                                    \
			fuzz_check_failed(#condition, __FILE__, __LINE__);                                               \
	} while (0)

[[noreturn]] void fuzz_check_failed(const char* condition, const char* file, int line);
