/*
 * Builds typed expectations for message fields and compares captured messages with them, turning
 * the first difference into readable text. The ExpectedField factories set a type tag plus the one
 * value member that belongs to it, and the formatting and comparing helpers switch on that tag to
 * pick the member to read. messages_match walks both lists in step and hands each pair to
 * message_matches, which stops at its first mismatch and prints both messages in full. Nothing is
 * kept between calls.
 */
#include "MessageTable.h"

#include <AppDefs.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "Floats.h"

// The 32-bit value is widened into the shared 64-bit member, so the type tag alone tells an int32
// expectation from an int64 one.
ExpectedField ExpectedField::Int32(const char* name, int32 value)
{
	ExpectedField field;
	field.name = name;
	field.type = B_INT32_TYPE;
	field.integer = value;
	return field;
}

ExpectedField ExpectedField::Int64(const char* name, int64 value)
{
	ExpectedField field;
	field.name = name;
	field.type = B_INT64_TYPE;
	field.integer = value;
	return field;
}

ExpectedField ExpectedField::Float(const char* name, float value)
{
	ExpectedField field;
	field.name = name;
	field.type = B_FLOAT_TYPE;
	field.floatValue = value;
	return field;
}

ExpectedField ExpectedField::String(const char* name, const char* value)
{
	ExpectedField field;
	field.name = name;
	field.type = B_STRING_TYPE;
	field.string = value;
	return field;
}

ExpectedField ExpectedField::AnyInt64(const char* name)
{
	// The 0 is only a filler: anyValue makes values_equal and value_text return before they read
	// it.
	ExpectedField field = Int64(name, 0);
	field.anyValue = true;
	return field;
}

namespace {

std::string type_name(type_code type)
{
	switch (type) {
	case B_INT32_TYPE:
		return "int32";
	case B_INT64_TYPE:
		return "int64";
	case B_FLOAT_TYPE:
		return "float";
	case B_STRING_TYPE:
		return "string";
	default: {
		// "0x", eight digits and the terminator take 11 bytes, so 16 is enough for any 32-bit
		// code.
		char text[16];
		std::snprintf(text, sizeof(text), "0x%08" PRIx32, type);
		return text;
	}
	}
}

std::string float_text(float value)
{
	char text[48];
	// Nine significant digits tell any two different finite floats apart, and the bit pattern
	// shows exactly which value was compared.
	std::snprintf(text, sizeof(text), "%.9g (0x%08" PRIx32 ")", (double)value, float_bits(value));
	return text;
}

std::string value_text(const BMessage::Field& field)
{
	switch (field.type) {
	case B_INT32_TYPE:
		return std::to_string(field.int32Value);
	case B_INT64_TYPE:
		return std::to_string(field.int64Value);
	case B_FLOAT_TYPE:
		return float_text(field.floatValue);
	case B_STRING_TYPE:
		// A null pointer must be replaced here, because building a std::string from one is
		// undefined.
		return std::string("\"") + (field.stringValue != nullptr ? field.stringValue : "") + "\"";
	default:
		return "?";
	}
}

std::string value_text(const ExpectedField& field)
{
	if (field.anyValue)
		return "any";
	switch (field.type) {
	case B_INT32_TYPE:
	case B_INT64_TYPE:
		return std::to_string(field.integer);
	case B_FLOAT_TYPE:
		return float_text(field.floatValue);
	case B_STRING_TYPE:
		return "\"" + field.string + "\"";
	default:
		return "?";
	}
}

bool values_equal(const BMessage::Field& actual, const ExpectedField& expected)
{
	// Accepts whatever value is present; message_matches has already compared name and type by the
	// time it calls this.
	if (expected.anyValue)
		return true;
	switch (expected.type) {
	case B_INT32_TYPE:
		// The int32 is promoted to int64 for the comparison, so nothing is truncated.
		return actual.int32Value == expected.integer;
	case B_INT64_TYPE:
		return actual.int64Value == expected.integer;
	case B_FLOAT_TYPE:
		// Comparing bits makes 0.0 and -0.0 different and lets a NaN equal a NaN with the same
		// bits, which == would not do.
		return float_bits(actual.floatValue) == float_bits(expected.floatValue);
	case B_STRING_TYPE:
		// The null test comes first, so a null string equals no expectation, not even an empty
		// one.
		return actual.stringValue != nullptr && expected.string == actual.stringValue;
	default:
		return false;
	}
}

std::string expected_text(const ExpectedMessage& expected)
{
	std::ostringstream out;
	out << what_name(expected.what);
	for (const ExpectedField& field : expected.fields)
		out << ' ' << field.name << ':' << type_name(field.type) << '=' << value_text(field);
	return out.str();
}

} // namespace

std::string what_name(uint32 what)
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
	default: {
		char text[16];
		std::snprintf(text, sizeof(text), "0x%08" PRIx32, what);
		return text;
	}
	}
}

std::string describe_message(const BMessage& message)
{
	std::ostringstream out;
	out << what_name(message.what);
	BMessage::Field field;
	// FieldAt ends the loop by returning something other than B_OK once the index is past the last
	// field.
	for (int32 i = 0; message.FieldAt(i, &field) == B_OK; i++)
		out << ' ' << field.name << ':' << type_name(field.type) << '=' << value_text(field);
	return out.str();
}

::testing::AssertionResult message_matches(const BMessage& actual, const ExpectedMessage& expected,
                                           size_t index)
{
	// Captures by reference, so both full messages are formatted only when a check has failed.
	auto failure = [&](const std::string& what) {
		return ::testing::AssertionFailure()
		       << "message " << index << ": " << what << "\n  expected: " << expected_text(expected)
		       << "\n  actual:   " << describe_message(actual);
	};

	if (actual.what != expected.what)
		return failure("what is " + what_name(actual.what) + ", expected " + what_name(expected.what));

	int32 count = actual.CountFields();
	for (size_t i = 0; i < expected.fields.size(); i++) {
		const ExpectedField& want = expected.fields[i];
		std::string position = "field " + std::to_string(i) + " (\"" + want.name + "\")";
		BMessage::Field field;
		// Running out of actual fields is reported at the first expected position without a
		// partner: with two actual and three expected fields that is field 2.
		if ((int32)i >= count || actual.FieldAt((int32)i, &field) != B_OK)
			return failure(position + " is missing");
		if (field.name == nullptr || want.name != field.name) {
			return failure(position + " is named \"" + (field.name != nullptr ? field.name : "") + "\"");
		}
		// Types must agree before values are compared, since values_equal chooses the member to
		// read from the expected type alone.
		if (field.type != want.type)
			return failure(position + " has type " + type_name(field.type) + ", expected " +
			               type_name(want.type));
		if (!values_equal(field, want))
			return failure(position + " is " + value_text(field) + ", expected " + value_text(want));
	}
	// The loop has already found a partner for every expected field, so a different count here
	// means extra fields. The first extra one sits at index expected.fields.size(): with three
	// expected and five actual, field 3 is named.
	if ((size_t)count != expected.fields.size()) {
		BMessage::Field field;
		actual.FieldAt((int32)expected.fields.size(), &field);
		return failure("unexpected field " + std::to_string(expected.fields.size()) + " (\"" +
		               (field.name != nullptr ? field.name : "") + "\")");
	}
	return ::testing::AssertionSuccess();
}

::testing::AssertionResult messages_match(const std::vector<BMessage>& actual,
                                          const std::vector<ExpectedMessage>& expected)
{
	// Only the shared prefix is compared pairwise, so a wrong message is reported ahead of a wrong
	// count.
	size_t common = std::min(actual.size(), expected.size());
	for (size_t i = 0; i < common; i++) {
		::testing::AssertionResult result = message_matches(actual[i], expected[i], i);
		if (!result)
			return result;
	}
	if (actual.size() != expected.size()) {
		::testing::AssertionResult failure = ::testing::AssertionFailure();
		failure << actual.size() << " messages, expected " << expected.size();
		// With five actual and three expected messages, common is 3 and messages 3 and 4 are
		// listed as extra. At most one of these two loops runs, because common equals the shorter
		// size.
		for (size_t i = common; i < actual.size(); i++)
			failure << "\n  extra message " << i << ": " << describe_message(actual[i]);
		for (size_t i = common; i < expected.size(); i++)
			failure << "\n  missing message " << i << ": " << expected_text(expected[i]);
		return failure;
	}
	return ::testing::AssertionSuccess();
}
