// BMessage: fields, find rules, storage and copies.

#include <Message.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Counts the heap allocations of the calling thread while counting is on. The replaced
// operators pair malloc with free, which the compiler cannot see through once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// The flag and the counter are per thread, so allocations made by other threads during a
// measurement do not disturb the number the measuring thread reads.
thread_local bool tCounting = false;
thread_local int tAllocations = 0;

// Shared by the four replaced forms of operator new. It counts the request before asking malloc,
// and leaves a failure to its caller as a null pointer, because the throwing and the nothrow forms
// answer it differently.
void* counted_alloc(size_t size)
{
	if (tCounting)
		tAllocations++;
	// malloc(0) may return null, while operator new must give a real pointer for a size of 0.
	// Asking for 1 byte leaves null with one meaning, out of memory.
	void* memory = malloc(size == 0 ? 1 : size);
	return memory;
}
} // namespace

// Replacing this operator affects the whole program it is linked into, not just the tests here.
// The ordinary form must not return null, so a failed malloc becomes bad_alloc.
void* operator new(size_t size)
{
	void* memory = counted_alloc(size);
	if (memory == nullptr)
		throw std::bad_alloc();
	return memory;
}
// Goes through the single-object form, so an array is counted once and fails with the same
// exception.
void* operator new[](size_t size)
{
	return operator new(size);
}
// Declared noexcept, so it must not throw: the null from counted_alloc goes straight to the
// caller.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
	return counted_alloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
	return counted_alloc(size);
}
// The memory came from malloc, so each form of delete has to hand it to free; the default delete
// need not match malloc. free ignores null, as delete requires.
void operator delete(void* memory) noexcept
{
	free(memory);
}
void operator delete[](void* memory) noexcept
{
	free(memory);
}
// The compiler may call this sized form instead of the plain one. The size is not needed, since
// free finds the block from its address.
void operator delete(void* memory, size_t) noexcept
{
	free(memory);
}
void operator delete[](void* memory, size_t) noexcept
{
	free(memory);
}

namespace {

// Counts from its construction to the end of its scope, on the thread that made it. Count has to
// be read inside that scope. Scopes must not be nested: an inner one would set the shared counter
// back to 0, and its end would stop the counting for the outer one.
class AllocationCount {
public:
	AllocationCount()
	{
		tAllocations = 0;
		tCounting = true;
	}
	~AllocationCount() { tCounting = false; }
	int Count() const { return tAllocations; }
};

// The pointer message of a tablet in absolute mode with tilt: the largest usual message.
void fill_pointer_message(BMessage* message)
{
	// The order of these twelve adds is part of what is tested: kPointerNames lists the same names
	// in the same order. The fractions are exact in binary, so they can later be compared with ==.
	message->AddInt64("when", 1234567);
	message->AddInt32("buttons", 1);
	message->AddFloat("x", 0.25f);
	message->AddFloat("y", 0.75f);
	message->AddFloat("be:tablet_x", 0.25f);
	message->AddFloat("be:tablet_y", 0.75f);
	message->AddFloat("be:tablet_pressure", 0.5f);
	message->AddInt32("be:tablet_eraser", 32);
	message->AddFloat("be:tablet_tilt_x", -0.125f);
	message->AddFloat("be:tablet_tilt_y", 0.375f);
	message->AddInt32("modifiers", 5);
	message->AddInt32("clicks", 2);
}

// Must stay in step with fill_pointer_message, both in order and in number, since index i here is
// compared with field i of the message.
const char* const kPointerNames[] = {"when",
                                     "buttons",
                                     "x",
                                     "y",
                                     "be:tablet_x",
                                     "be:tablet_y",
                                     "be:tablet_pressure",
                                     "be:tablet_eraser",
                                     "be:tablet_tilt_x",
                                     "be:tablet_tilt_y",
                                     "modifiers",
                                     "clicks"};

// Checks the order by index and then a sample of the values by name. An ASSERT that fails here
// leaves only this helper; the test that called it goes on.
void expect_pointer_message(const BMessage& message)
{
	ASSERT_EQ(message.CountFields(), 12);
	for (int32 i = 0; i < 12; i++) {
		BMessage::Field field;
		ASSERT_EQ(message.FieldAt(i, &field), B_OK);
		EXPECT_STREQ(field.name, kPointerNames[i]);
	}
	int64 when = 0;
	int32 eraser = 0, clicks = 0;
	float tiltX = 0, pressure = 0;
	EXPECT_EQ(message.FindInt64("when", &when), B_OK);
	EXPECT_EQ(when, 1234567);
	EXPECT_EQ(message.FindInt32("be:tablet_eraser", &eraser), B_OK);
	EXPECT_EQ(eraser, 32);
	EXPECT_EQ(message.FindInt32("clicks", &clicks), B_OK);
	EXPECT_EQ(clicks, 2);
	EXPECT_EQ(message.FindFloat("be:tablet_tilt_x", &tiltX), B_OK);
	EXPECT_EQ(tiltX, -0.125f);
	EXPECT_EQ(message.FindFloat("be:tablet_pressure", &pressure), B_OK);
	EXPECT_EQ(pressure, 0.5f);
}

TEST(Message, FindNeedsTheNameAndTheType)
{
	BMessage message('_NDM');
	ASSERT_EQ(message.AddInt32("opcode", 1), B_OK);
	ASSERT_EQ(message.AddInt64("directory", 77), B_OK);
	ASSERT_EQ(message.AddString("name", "3"), B_OK);
	ASSERT_EQ(message.AddFloat("level", 0.5f), B_OK);

	// The type asked for selects the Find method to call, and expected is the status it must
	// return. A name that exists with another type gives B_BAD_TYPE, a missing name
	// B_NAME_NOT_FOUND, and a null name B_BAD_VALUE whatever the type.
	struct Case {
		const char* name;
		type_code asked;
		status_t expected;
	} cases[] = {
	    {"opcode", B_INT32_TYPE, B_OK},
	    {"opcode", B_INT64_TYPE, B_BAD_TYPE},
	    {"opcode", B_STRING_TYPE, B_BAD_TYPE},
	    {"directory", B_INT64_TYPE, B_OK},
	    {"directory", B_INT32_TYPE, B_BAD_TYPE},
	    {"name", B_STRING_TYPE, B_OK},
	    {"name", B_INT32_TYPE, B_BAD_TYPE},
	    {"level", B_FLOAT_TYPE, B_OK},
	    {"level", B_INT64_TYPE, B_BAD_TYPE},
	    {"node", B_INT64_TYPE, B_NAME_NOT_FOUND},
	    {"node", B_STRING_TYPE, B_NAME_NOT_FOUND},
	    {"Opcode", B_INT32_TYPE, B_NAME_NOT_FOUND}, // names are case-sensitive
	    {"", B_INT32_TYPE, B_NAME_NOT_FOUND},
	    {nullptr, B_INT32_TYPE, B_BAD_VALUE},
	    {nullptr, B_STRING_TYPE, B_BAD_VALUE},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
		// The out value keeps its sentinel unless the find succeeds.
		int32 i32 = -555;
		// The sentinels differ from the stored 1, 77, 0.5 and "3", so a stray write shows. For
		// example, "opcode" asked as B_INT64_TYPE calls FindInt64, which must return B_BAD_TYPE
		// and leave this at -555.
		int64 i64 = -555;
		float f = -555.0f;
		const char* s = "untouched";
		status_t status;
		switch (c.asked) {
		case B_INT32_TYPE:
			status = message.FindInt32(c.name, &i32);
			EXPECT_EQ(i32, status == B_OK ? 1 : -555);
			break;
		case B_INT64_TYPE:
			status = message.FindInt64(c.name, &i64);
			EXPECT_EQ(i64, status == B_OK ? 77 : -555);
			break;
		case B_FLOAT_TYPE:
			status = message.FindFloat(c.name, &f);
			EXPECT_EQ(f, status == B_OK ? 0.5f : -555.0f);
			break;
		// Only B_STRING_TYPE is left for this branch; having it as the default also makes sure
		// that status is set on each path.
		default:
			status = message.FindString(c.name, &s);
			EXPECT_STREQ(s, status == B_OK ? "3" : "untouched");
			break;
		}
		EXPECT_EQ(status, c.expected);
	}
	// Name and type are right in both calls, so the null out pointer alone is the reason for the
	// refusal.
	EXPECT_EQ(message.FindInt32("opcode", nullptr), B_BAD_VALUE);
	EXPECT_EQ(message.FindString("name", nullptr), B_BAD_VALUE);
	EXPECT_TRUE(message.HasField("name"));
	EXPECT_FALSE(message.HasField("node"));
	EXPECT_FALSE(message.HasField(nullptr));
}

TEST(Message, BadArgumentsAddNothing)
{
	BMessage message(1);
	EXPECT_EQ(message.AddInt32(nullptr, 1), B_BAD_VALUE);
	// The name is good and only the string is null, so a name stored before the string is checked
	// would leave half a field behind. IsEmpty below would show it.
	EXPECT_EQ(message.AddString("name", nullptr), B_BAD_VALUE);
	EXPECT_EQ(message.AddString(nullptr, "x"), B_BAD_VALUE);
	EXPECT_TRUE(message.IsEmpty());
	BMessage::Field field;
	// With no fields, 0 is already one past the end; -1 tests the lower bound.
	EXPECT_EQ(message.FieldAt(0, &field), B_BAD_INDEX);
	EXPECT_EQ(message.FieldAt(-1, &field), B_BAD_INDEX);
}

TEST(Message, RepeatedNamesFindTheFirst)
{
	BMessage message(2);
	message.AddInt32("value", 10);
	message.AddInt32("value", 20);
	message.AddString("value2", "a");
	message.AddString("value2", "b");
	message.AddInt64("mixed", 5);
	message.AddInt32("mixed", 6);
	int32 i32 = 0;
	const char* s = nullptr;
	EXPECT_EQ(message.FindInt32("value", &i32), B_OK);
	EXPECT_EQ(i32, 10);
	EXPECT_EQ(message.FindString("value2", &s), B_OK);
	EXPECT_STREQ(s, "a");
	// The first field of the name decides the type.
	EXPECT_EQ(message.FindInt32("mixed", &i32), B_BAD_TYPE);
	// Adding a name again appends a field instead of replacing the first, so six adds give six
	// fields.
	EXPECT_EQ(message.CountFields(), 6);
	BMessage::Field field;
	// Index 3 is the second "value2", which FindString cannot reach; FieldAt is the way to a
	// repeated field.
	ASSERT_EQ(message.FieldAt(3, &field), B_OK);
	EXPECT_STREQ(field.name, "value2");
	EXPECT_EQ(field.nameLength, 6u);
	EXPECT_EQ(field.type, type_code(B_STRING_TYPE));
	EXPECT_STREQ(field.stringValue, "b");
	ASSERT_EQ(message.FieldAt(5, &field), B_OK);
	EXPECT_EQ(field.nameLength, 5u); // the last field: its name ends the text
	EXPECT_EQ(field.type, type_code(B_INT32_TYPE));
	EXPECT_EQ(field.int32Value, 6);
	// The same Field object held the string "b" a moment ago, so these zero and null values show
	// that FieldAt resets the members that do not belong to the field's type. fields_of relies on
	// this when it adds the two integers.
	EXPECT_EQ(field.int64Value, 0);
	EXPECT_EQ(field.stringValue, nullptr);
}

TEST(Message, StringsAndLongNames)
{
	BMessage message(3);
	std::string longName(255, 'n'); // a NAME_MAX name
	std::string longText(255, 't');
	ASSERT_EQ(message.AddString(longName.c_str(), longText.c_str()), B_OK);
	ASSERT_EQ(message.AddString("empty", ""), B_OK);
	const char* s = nullptr;
	ASSERT_EQ(message.FindString(longName.c_str(), &s), B_OK);
	EXPECT_EQ(std::string(s), longText);
	ASSERT_EQ(message.FindString("empty", &s), B_OK);
	// An empty string is a value like another: the find succeeds and gives "", not null, and
	// EXPECT_STREQ tells the two apart.
	EXPECT_STREQ(s, "");
}

TEST(Message, RefusesToGrowPastItsTextLimitAndStaysIntact)
{
	BMessage message(6);
	std::string text(1000, 'x');
	int32 added = 0;
	status_t status;
	// Names run s0, s1, s2 and so on, and the loop ends only when an add is refused. The message
	// must therefore have a limit of its own, or this would run until memory is gone.
	while ((status = message.AddString(("s" + std::to_string(added)).c_str(), text.c_str())) == B_OK)
		added++;
	EXPECT_EQ(status, B_NO_MEMORY);
	EXPECT_GT(added, 30);
	// The refused add must leave no partial field. Names start at 0, so the last one accepted is
	// added - 1, and its text must still be whole.
	EXPECT_EQ(message.CountFields(), added);
	const char* s = nullptr;
	ASSERT_EQ(message.FindString(("s" + std::to_string(added - 1)).c_str(), &s), B_OK);
	EXPECT_EQ(std::string(s), text);
	EXPECT_EQ(message.AddInt32("small", 1), B_OK); // what still fits is taken
}

TEST(Message, UsualMessageCostsOneAllocation)
{
	// Declared outside the block so that counting has stopped before the EXPECT below runs, as the
	// test macros may allocate too.
	int count;
	BMessage* message;
	{
		AllocationCount allocations;
		message = new BMessage('_MDN');
		fill_pointer_message(message);
		count = allocations.Count();
	}
	// The one allocation is the BMessage object itself, so the twelve fields with their names must
	// have fitted inside it.
	EXPECT_EQ(count, 1);
	expect_pointer_message(*message);
	EXPECT_EQ(message->what, uint32('_MDN'));

	// Copying a message that fits inside also costs only the new object.
	BMessage* copy;
	{
		AllocationCount allocations;
		copy = new BMessage(*message);
		count = allocations.Count();
	}
	EXPECT_EQ(count, 1);
	// The original goes first, so a copy that still pointed into it would be reading freed memory
	// in the check that follows.
	delete message;
	expect_pointer_message(*copy);
	delete copy;
}

TEST(Message, LargeMessagesSpillAndCopyIndependently)
{
	BMessage big(4);
	int allocations;
	{
		AllocationCount count;
		for (int32 i = 0; i < 40; i++) {
			std::string name = "field_with_a_long_name_" + std::to_string(i);
			// Each round adds an integer and then a string, so round i fills indexes 2 * i and 2 *
			// i + 1. The check below depends on that layout.
			ASSERT_EQ(big.AddInt32(name.c_str(), i * 3), B_OK);
			ASSERT_EQ(big.AddString((name + "_s").c_str(), std::to_string(i).c_str()), B_OK);
		}
		allocations = count.Count();
	}
	EXPECT_GT(allocations, 0); // beyond the inline room the fields live on the heap
	ASSERT_EQ(big.CountFields(), 80);

	auto check = [](const BMessage& message, const char* label) {
		SCOPED_TRACE(label);
		ASSERT_EQ(message.CountFields(), 80);
		for (int32 i = 0; i < 40; i++) {
			std::string name = "field_with_a_long_name_" + std::to_string(i);
			int32 value = -1;
			const char* s = nullptr;
			ASSERT_EQ(message.FindInt32(name.c_str(), &value), B_OK);
			EXPECT_EQ(value, i * 3);
			ASSERT_EQ(message.FindString((name + "_s").c_str(), &s), B_OK);
			EXPECT_EQ(std::string(s), std::to_string(i));
			// The length of each name, whether a string follows it or the next field's name.
			BMessage::Field field;
			// For i = 3 these are fields 6 and 7, named "field_with_a_long_name_3" and the same
			// with "_s". Building the string from nameLength, not from the null, makes a wrong
			// length show.
			ASSERT_EQ(message.FieldAt(2 * i, &field), B_OK);
			EXPECT_EQ(std::string(field.name, field.nameLength), name);
			ASSERT_EQ(message.FieldAt(2 * i + 1, &field), B_OK);
			EXPECT_EQ(std::string(field.name, field.nameLength), name + "_s");
		}
	};

	BMessage copy(big);
	// Starts with another what code and twelve fields, so the assignment has to replace what is
	// there and not add to it.
	BMessage assigned(9);
	fill_pointer_message(&assigned);
	assigned = big;
	EXPECT_EQ(assigned.what, 4u);
	// Emptied and used again before the checks, so a copy that shared storage with big would no
	// longer show its 80 fields.
	big.MakeEmpty();
	big.AddInt32("after", 1);
	check(copy, "copy");
	check(assigned, "assigned");

	// Assigning a small message over a spilled one, and a message to itself.
	assigned = big;
	// By now big holds only "after", so the 80 spilled fields of assigned must be gone.
	EXPECT_EQ(assigned.CountFields(), 1);
	// Through the reference, the assignment gets its own object as the source. An operator that
	// gave up its storage before copying would lose the fields here.
	BMessage& same = copy;
	copy = same;
	check(copy, "self-assigned");

	BMessage small(5);
	fill_pointer_message(&small);
	BMessage fromSmall(small);
	small.AddInt32("extra", 1);
	expect_pointer_message(fromSmall);
	EXPECT_EQ(small.CountFields(), 13);
}

} // namespace

namespace {

// Every field of a message as "name:type:value", for comparing two messages whole.
std::vector<std::string> fields_of(const BMessage& message)
{
	std::vector<std::string> fields;
	for (int32 i = 0; i < message.CountFields(); i++) {
		BMessage::Field field;
		EXPECT_EQ(message.FieldAt(i, &field), B_OK);
		// A field fills only one of the two integers and the other is 0, so their sum is the value
		// for either type. Floats are written with six decimals, which hides smaller differences.
		std::string value = field.type == B_STRING_TYPE ? std::string(field.stringValue)
		                    : field.type == B_FLOAT_TYPE
		                        ? std::to_string(field.floatValue)
		                        : std::to_string(field.int32Value + field.int64Value);
		fields.push_back(std::string(field.name, field.nameLength) + ":" + std::to_string(field.type) + ":" +
		                 value);
	}
	return fields;
}

} // namespace

// A flattened message reads back whole (also one spilled to the heap, into a message that had
// fields of its own); bytes that Flatten did not write are refused and leave the message empty.
TEST(Message, FlattenedMessagesReadBackWholeAndBadBytesAreRefused)
{
	BMessage small('_MMV');
	fill_pointer_message(&small);
	small.AddString("device", "tablet");
	BMessage big('_BIG');
	for (int32 i = 0; i < 30; i++) {
		std::string name = "a_long_field_name_" + std::to_string(i);
		// From i = 3 on, the value (3000000021) no longer fits 32 signed bits, so a cut integer
		// would show. The strings run from empty at i = 0 to 29 characters at i = 29.
		big.AddInt64(name.c_str(), int64(i) * 1000000007);
		big.AddString((name + "_s").c_str(), std::string(size_t(i), char('a' + i % 26)).c_str());
	}
	for (const BMessage* original : {&small, &big}) {
		ssize_t size = original->FlattenedSize();
		std::vector<char> bytes(static_cast<size_t>(size));
		// A buffer one byte too small must be refused; the same buffer with its full size is then
		// accepted.
		EXPECT_EQ(original->Flatten(bytes.data(), size - 1), B_BAD_VALUE);
		ASSERT_EQ(original->Flatten(bytes.data(), size), B_OK);
		BMessage copy(7);
		copy.AddInt32("before", 1);
		ASSERT_EQ(copy.Unflatten(bytes.data(), size), B_OK);
		EXPECT_EQ(copy.what, original->what);
		EXPECT_EQ(fields_of(copy), fields_of(*original));
	}

	ssize_t size = small.FlattenedSize();
	std::vector<char> good(static_cast<size_t>(size));
	ASSERT_EQ(small.Flatten(good.data(), size), B_OK);
	// The head: what (4 bytes), count (4), text length (4); then 16 bytes a field (type 4,
	// name offset 2, string offset 2, value 8); then the text.
	struct Corruption {
		const char* name;
		size_t at; // byte changed (size: none)
		char value;
		ssize_t size;
	};
	// The message has 13 fields, so the field records take bytes 12 to 219 and the text starts at
	// 220. Offset 12 + 16 + 4 is the name offset of the second field: "when" and its null take 5
	// bytes, so "buttons" begins at 5 and the change makes it 6. Offset 12 + 16 * 12 + 6 is the
	// string offset of the last field, "device".
	const Corruption corruptions[] = {
	    {"one byte short", size_t(size), 0, size - 1},
	    {"one more field counted", 4, char(14), size},
	    {"a longer text", 8, char(good[8] + 1), size},
	    {"a name that does not begin where the last ended", 12 + 16 + 4, char(good[12 + 16 + 4] + 1), size},
	    {"a first name that does not begin the text", 12 + 4, 1, size},
	    {"the text's last null gone", size_t(size - 1), 'x', size},
	    {"a string's offset past its name", 12 + 16 * 12 + 6, char(good[12 + 16 * 12 + 6] + 40), size},
	};
	for (const Corruption& c : corruptions) {
		std::vector<char> bad = good;
		// The first case gives the size itself as its position, so no byte changes there and only
		// the shorter size passed to Unflatten is wrong.
		if (c.at < bad.size())
			bad[c.at] = c.value;
		BMessage target(3);
		// Without a field to begin with, the count of 0 below could not tell an emptied message
		// from one left as it was.
		target.AddInt32("kept?", 1);
		EXPECT_EQ(target.Unflatten(bad.data(), c.size), B_BAD_VALUE) << c.name;
		EXPECT_EQ(target.CountFields(), 0) << c.name;
	}
	BMessage target;
	EXPECT_EQ(target.Unflatten(nullptr, size), B_BAD_VALUE);
	// The head alone takes 12 bytes, so 11 is the largest size that cannot even hold it.
	EXPECT_EQ(target.Unflatten(good.data(), 11), B_BAD_VALUE);
}

// Two messages have the same fields when their names, types and strings are the same in the
// same order, whatever their what codes and other values; the what code and the values of one
// put into the other make it that one.
TEST(Message, TheValuesOfAMessageGoIntoOneWithTheSameFields)
{
	// A pointer message and a device string, with one thing changed.
	struct Variant {
		// The defaults describe the base message, so a row spells out only what it changes, plus
		// the members before that. The member same is the answer expected from SameFields.
		const char* name;
		bool same;
		bool otherValues = false;
		const char* whenName = "when";
		bool whenAs32 = false;
		const char* device = "tablet";
		int fields = 13; // 12: no device; 14: one more
	};
	auto make = [](const Variant& v) {
		// The factor scales the numbers but leaves names, types and strings alone, so "when" goes
		// from 1234567 to 3703701 while the fields still count as the same.
		const int k = v.otherValues ? 3 : 1;
		BMessage m(v.otherValues ? 'down' : 'move');
		if (v.whenAs32)
			m.AddInt32(v.whenName, 1234567 * k);
		else
			m.AddInt64(v.whenName, int64(1234567) * k);
		m.AddInt32("buttons", k);
		m.AddFloat("x", 0.25f * float(k));
		m.AddFloat("be:tablet_pressure", 0.125f * float(k));
		for (int i = 0; i < 8; i++)
			m.AddInt32(("f" + std::to_string(i)).c_str(), i * k);
		// Four fields and f0 to f7 make 12; the device string is the 13th and "more" the 14th.
		if (v.fields >= 13)
			m.AddString("device", v.device);
		if (v.fields >= 14)
			m.AddInt32("more", 1);
		return m;
	};
	const BMessage base = make({"base", true});
	// "tablfu" is as long as "tablet", and "whem" as long as "when", so lengths and offsets agree
	// and only comparing the characters finds the difference.
	const Variant variants[] = {
	    {"another what code and other values", true, true},
	    {"another string", false, false, "when", false, "tablfu"},
	    {"a longer string", false, false, "when", false, "tablets"},
	    {"a field more", false, false, "when", false, "tablet", 14},
	    {"a field less", false, false, "when", false, "tablet", 12},
	    {"another type", false, false, "when", true},
	    {"another name of the same length", false, false, "whem"},
	};
	for (const Variant& v : variants) {
		const BMessage other = make(v);
		EXPECT_EQ(base.SameFields(other), v.same) << v.name;
		// Asked both ways, because a comparison that walks only its own fields would call a
		// message the same as one that merely has more at the end.
		EXPECT_EQ(other.SameFields(base), v.same) << v.name;
		if (!v.same)
			continue;
		// 4 bytes for the what code and 8 for each of the 13 fields, 108 in all. The string field
		// takes 8 as well, however long its text.
		ASSERT_EQ(other.ValuesSize(), ssize_t(4 + 8 * 13)) << v.name;
		std::vector<char> values(size_t(other.ValuesSize()));
		// FlattenValues is given no size, so the buffer must already have room for ValuesSize
		// bytes.
		other.FlattenValues(values.data());
		BMessage target = base;
		ASSERT_EQ(target.UnflattenValues(values.data(), ssize_t(values.size())), B_OK) << v.name;
		EXPECT_EQ(target.what, uint32('down')) << v.name;
		EXPECT_EQ(fields_of(target), fields_of(other)) << v.name;
		// Shows that the values really changed; if both messages held the same ones, the
		// comparison above would pass even with nothing written.
		EXPECT_NE(fields_of(target), fields_of(base)) << v.name;
	}

	// Values that do not fit the message's fields are refused and change nothing.
	const BMessage shorter = make({"shorter", false, true, "when", false, "tablet", 12});
	// With 12 fields this is 4 + 8 * 12 = 100 bytes, where base takes 108.
	std::vector<char> values(size_t(shorter.ValuesSize()));
	shorter.FlattenValues(values.data());
	BMessage target = base;
	EXPECT_EQ(target.UnflattenValues(values.data(), ssize_t(values.size())), B_BAD_VALUE);
	EXPECT_EQ(target.UnflattenValues(nullptr, base.ValuesSize()), B_BAD_VALUE);
	// The what code travels with the values, so a refused call must leave it alone just like the
	// fields.
	EXPECT_EQ(target.what, uint32('move'));
	EXPECT_EQ(fields_of(target), fields_of(base));
}
