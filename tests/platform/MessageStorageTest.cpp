// BMessage storage edges: names of every short length copied exactly, and the boundary
// between the inline room and the heap.

#include <Message.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// A name of the given length whose characters differ, so that a byte copied to the wrong place
// or dropped shows.
std::string name_of_length(size_t length, char salt)
{
	std::string name;
	for (size_t i = 0; i < length; i++)
		name += char('a' + (i * 7 + size_t(salt)) % 26);
	return name;
}

TEST(MessageStorage, NamesOfEveryShortLengthKeepTheirBytes)
{
	// Lengths 0 to 40 cross every width the name copy uses; ints, floats and strings in turn.
	BMessage message(7);
	for (size_t length = 0; length <= 40; length++) {
		std::string name = name_of_length(length, char(length));
		switch (length % 3) {
		case 0:
			ASSERT_EQ(message.AddInt32(name.c_str(), int32(1000 + length)), B_OK);
			break;
		case 1:
			ASSERT_EQ(message.AddFloat(name.c_str(), float(length) + 0.5f), B_OK);
			break;
		default:
			ASSERT_EQ(message.AddString(name.c_str(), name_of_length(length, 'z').c_str()), B_OK);
			break;
		}
	}
	ASSERT_EQ(message.CountFields(), 41);
	for (size_t length = 0; length <= 40; length++) {
		SCOPED_TRACE(length);
		std::string name = name_of_length(length, char(length));
		BMessage::Field field;
		ASSERT_EQ(message.FieldAt(int32(length), &field), B_OK);
		EXPECT_EQ(std::string(field.name), name);
		switch (length % 3) {
		case 0:
			EXPECT_EQ(field.type, type_code(B_INT32_TYPE));
			EXPECT_EQ(field.int32Value, int32(1000 + length));
			break;
		case 1:
			EXPECT_EQ(field.type, type_code(B_FLOAT_TYPE));
			EXPECT_EQ(field.floatValue, float(length) + 0.5f);
			break;
		default:
			EXPECT_EQ(field.type, type_code(B_STRING_TYPE));
			EXPECT_EQ(std::string(field.stringValue), name_of_length(length, 'z'));
			break;
		}
	}
}

TEST(MessageStorage, FieldsThatExactlyFillTheInlineRoomThenSpill)
{
	// Fourteen fields whose names and one string take exactly the inline text: 13 names of
	// 9 bytes ("field_NN" and its null) and a last field of a 9-byte name and the rest as a string.
	BMessage message(8);
	int32 used = 0;
	for (int32 i = 0; i < BMessage::kInlineFields - 1; i++) {
		char name[16];
		snprintf(name, sizeof(name), "field_%02d", int(i));
		ASSERT_EQ(message.AddInt64(name, int64(i) * 1000000007LL), B_OK);
		used += 9;
	}
	std::string rest(size_t(BMessage::kInlineBytes - used - 9 - 1), 'r');
	ASSERT_EQ(message.AddString("field_13", rest.c_str()), B_OK);

	// The fifteenth field and more text go to the heap; everything before stays readable.
	ASSERT_EQ(message.AddInt32("after", -3), B_OK);
	ASSERT_EQ(message.AddString("later", "s"), B_OK);
	ASSERT_EQ(message.CountFields(), BMessage::kInlineFields + 2);

	for (int32 i = 0; i < BMessage::kInlineFields - 1; i++) {
		char name[16];
		snprintf(name, sizeof(name), "field_%02d", int(i));
		int64 value = 0;
		ASSERT_EQ(message.FindInt64(name, &value), B_OK) << name;
		EXPECT_EQ(value, int64(i) * 1000000007LL);
	}
	const char* s = nullptr;
	ASSERT_EQ(message.FindString("field_13", &s), B_OK);
	EXPECT_EQ(std::string(s), rest);
	int32 after = 0;
	ASSERT_EQ(message.FindInt32("after", &after), B_OK);
	EXPECT_EQ(after, -3);
	ASSERT_EQ(message.FindString("later", &s), B_OK);
	EXPECT_STREQ(s, "s");

	BMessage copy(message);
	ASSERT_EQ(copy.FindString("field_13", &s), B_OK);
	EXPECT_EQ(std::string(s), rest);
	ASSERT_EQ(copy.FindInt32("after", &after), B_OK);
	EXPECT_EQ(after, -3);
}

TEST(MessageStorage, TextThatFillsTheInlineRoomExactlyAndOneByteMore)
{
	// "a" and its string take all but one byte of the inline text; an empty name (its null
	// alone) takes the last byte, and the next name goes to the heap.
	BMessage message(9);
	std::string first(size_t(BMessage::kInlineBytes) - 2 - 1 - 1, 'f');
	ASSERT_EQ(message.AddString("a", first.c_str()), B_OK);
	ASSERT_EQ(message.AddFloat("", 0.25f), B_OK);
	ASSERT_EQ(message.AddInt32("b", 11), B_OK);
	ASSERT_EQ(message.CountFields(), 3);
	float f = 0;
	ASSERT_EQ(message.FindFloat("", &f), B_OK);
	EXPECT_EQ(f, 0.25f);
	int32 b = 0;
	ASSERT_EQ(message.FindInt32("b", &b), B_OK);
	EXPECT_EQ(b, 11);
	const char* s = nullptr;
	ASSERT_EQ(message.FindString("a", &s), B_OK);
	EXPECT_EQ(std::string(s), first);
}

TEST(MessageStorage, AddingAStringFoundInTheSameMessageSurvivesItsGrowth)
{
	// The text is already on the heap and must grow again to take the copy: the found string
	// lives in the old text, which is given up during the add.
	BMessage message(10);
	std::string original(400, 'o');
	original[0] = 'A';
	original[399] = 'Z';
	ASSERT_EQ(message.AddString("original", original.c_str()), B_OK);
	const char* found = nullptr;
	ASSERT_EQ(message.FindString("original", &found), B_OK);
	ASSERT_EQ(message.AddString("copy", found), B_OK);
	const char* copy = nullptr;
	ASSERT_EQ(message.FindString("copy", &copy), B_OK);
	EXPECT_EQ(std::string(copy), original);
	ASSERT_EQ(message.FindString("original", &found), B_OK);
	EXPECT_EQ(std::string(found), original);
}

} // namespace
