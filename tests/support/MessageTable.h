// Checks captured messages against an expected table: the what code and, in order, each
// field's name, type and exact value (floats bit for bit). A mismatch names the message's
// index and the field's position and name. Pure functions; no threads, no locks.
#pragma once

#include <Message.h>
#include <SupportDefs.h>
#include <TypeConstants.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

struct ExpectedField {
	std::string name;
	type_code type = B_ANY_TYPE;
	int64 integer = 0; // int32 and int64 values
	float floatValue = 0.0f;
	std::string string;
	bool anyValue = false; // only the name and type are checked

	static ExpectedField Int32(const char* name, int32 value);
	static ExpectedField Int64(const char* name, int64 value);
	static ExpectedField Float(const char* name, float value);
	static ExpectedField String(const char* name, const char* value);
	static ExpectedField AnyInt64(const char* name);
};

struct ExpectedMessage {
	uint32 what;
	std::vector<ExpectedField> fields;
};

// "B_MOUSE_DOWN" and the like, or the code in hex.
std::string what_name(uint32 what);
// One line: the what code and every field as name:type=value.
std::string describe_message(const BMessage& message);

::testing::AssertionResult message_matches(const BMessage& actual, const ExpectedMessage& expected,
                                           size_t index = 0);
// The whole stream: the same number of messages, each matching its row.
::testing::AssertionResult messages_match(const std::vector<BMessage>& actual,
                                          const std::vector<ExpectedMessage>& expected);
