// BList, BString and the status codes of the support kit.

#include <Errors.h>
#include <FaultInjection.h>
#include <List.h>
#include <String.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace {

void* item(intptr_t n)
{
	return reinterpret_cast<void*>(n); // NOLINT(performance-no-int-to-ptr): list items are tokens here
}

class SupportList : public ::testing::Test {
protected:
	// Runs even when a test stops at a failed assertion, so the failure switch cannot leak into
	// the next test.
	void TearDown() override { platform::clear_list_growth_failure(); }
};

TEST_F(SupportList, ItemAtIsNullOutsideTheList)
{
	// The argument is the block size: seven items in blocks of three need three blocks, so lookups
	// cross block borders.
	BList list(3);
	EXPECT_EQ(list.ItemAt(0), nullptr);
	EXPECT_EQ(list.FirstItem(), nullptr);
	EXPECT_EQ(list.LastItem(), nullptr);
	for (intptr_t n = 1; n <= 7; n++)
		ASSERT_TRUE(list.AddItem(item(n * 10)));
	EXPECT_EQ(list.CountItems(), 7);
	EXPECT_EQ(list.ItemAt(0), item(10));
	EXPECT_EQ(list.ItemAt(6), item(70));
	EXPECT_EQ(list.ItemAt(7), nullptr);
	EXPECT_EQ(list.ItemAt(-1), nullptr);
	// The extreme indexes check that range tests do not wrap around in 32-bit arithmetic.
	EXPECT_EQ(list.ItemAt(INT32_MAX), nullptr);
	EXPECT_EQ(list.ItemAt(INT32_MIN), nullptr);
	EXPECT_EQ(list.FirstItem(), item(10));
	EXPECT_EQ(list.LastItem(), item(70));
}

TEST_F(SupportList, InsertAndRemoveKeepTheOrder)
{
	BList list(2);
	ASSERT_TRUE(list.AddItem(item(1)));
	ASSERT_TRUE(list.AddItem(item(3)));
	// The list grows from 1,3 to 1,2,3, then 0,1,2,3, then 0,1,2,3,4. An index equal to the count
	// appends, as 4 does here; with five items, 6 is beyond that and is refused.
	ASSERT_TRUE(list.AddItem(item(2), 1));
	ASSERT_TRUE(list.AddItem(item(0), 0));
	ASSERT_TRUE(list.AddItem(item(4), 4));
	EXPECT_FALSE(list.AddItem(item(9), 6));
	EXPECT_FALSE(list.AddItem(item(9), -1));
	// item(0) is a null pointer, so a null from ItemAt(0) does not show whether an item is there.
	// The count does.
	ASSERT_EQ(list.CountItems(), 5);
	for (int32 i = 0; i < 5; i++)
		EXPECT_EQ(list.ItemAt(i), item(i)) << i;

	// An int32 argument removes by index and returns the item; a pointer removes by value and
	// returns whether it was found. Removing index 2 leaves 0,1,3,4, and removing item(0) then
	// leaves 1,3,4.
	EXPECT_EQ(list.RemoveItem(int32(2)), item(2));
	EXPECT_EQ(list.RemoveItem(int32(5)), nullptr);
	EXPECT_EQ(list.RemoveItem(int32(-1)), nullptr);
	EXPECT_TRUE(list.RemoveItem(item(0)));
	EXPECT_FALSE(list.RemoveItem(item(0)));
	EXPECT_FALSE(list.HasItem(item(2)));
	EXPECT_EQ(list.IndexOf(item(4)), 2);
	EXPECT_EQ(list.IndexOf(item(77)), -1);
	ASSERT_EQ(list.CountItems(), 3);
	EXPECT_EQ(list.ItemAt(0), item(1));
	EXPECT_EQ(list.ItemAt(1), item(3));
	EXPECT_EQ(list.ItemAt(2), item(4));

	// Only the first of equal items goes.
	ASSERT_TRUE(list.AddItem(item(1)));
	// The list 1,3,4,1 becomes 3,4,1.
	EXPECT_TRUE(list.RemoveItem(item(1)));
	EXPECT_EQ(list.ItemAt(0), item(3));
	EXPECT_EQ(list.LastItem(), item(1));

	list.MakeEmpty();
	EXPECT_TRUE(list.IsEmpty());
	EXPECT_EQ(list.ItemAt(0), nullptr);
	// An emptied list can be filled again.
	EXPECT_TRUE(list.AddItem(item(5)));
	EXPECT_EQ(list.FirstItem(), item(5));
}

TEST_F(SupportList, GrowsInBlocksAndReportsAFailedGrowth)
{
	BList list(4);
	// The first block takes four items; the fifth needs a second block, which fails.
	platform::fail_list_growth_after(1);
	for (intptr_t n = 1; n <= 4; n++)
		ASSERT_TRUE(list.AddItem(item(n)));
	EXPECT_FALSE(list.AddItem(item(5)));
	// An insertion at the front must fail before it moves anything, since the first item is
	// checked to be unchanged.
	EXPECT_FALSE(list.AddItem(item(5), 0));
	EXPECT_EQ(list.CountItems(), 4);
	EXPECT_EQ(list.ItemAt(0), item(1));
	EXPECT_EQ(list.LastItem(), item(4));
	EXPECT_EQ(list.ItemAt(4), nullptr);

	// Removing never needs to grow; it works while growth fails.
	EXPECT_EQ(list.RemoveItem(int32(0)), item(1));
	// Three items remain in a block of four, so this one fits without growth and the next does
	// not.
	EXPECT_TRUE(list.AddItem(item(6))); // room in the block
	EXPECT_FALSE(list.AddItem(item(7)));

	platform::clear_list_growth_failure();
	EXPECT_TRUE(list.AddItem(item(7)));
	// The list is now 2,3,4,6,7; the refused additions left no trace.
	EXPECT_EQ(list.CountItems(), 5);
	EXPECT_EQ(list.LastItem(), item(7));
}

TEST_F(SupportList, GrowsByDoublingItsBlocksAndShrinksByHalves)
{
	// Appending one by one to a list of block size 1 grows it to 1, 2, 4, ... 1024 slots:
	// eleven growths for 1,024 items, and the next item needs a twelfth.
	BList list(1);
	platform::fail_list_growth_after(11);
	for (intptr_t n = 0; n < 1024; n++)
		ASSERT_TRUE(list.AddItem(item(n + 1))) << "item " << n;
	EXPECT_FALSE(list.AddItem(item(1025)));
	EXPECT_EQ(list.CountItems(), 1024);

	// Down to a quarter of its slots it halves to 512, which then take items again without
	// growing; the 513th needs a growth.
	for (intptr_t n = 1023; n >= 256; n--)
		ASSERT_EQ(list.RemoveItem(int32(n)), item(n + 1));
	platform::fail_list_growth_after(0);
	for (intptr_t n = 256; n < 512; n++)
		ASSERT_TRUE(list.AddItem(item(n + 1))) << "item " << n;
	EXPECT_FALSE(list.AddItem(item(513)));
	ASSERT_EQ(list.CountItems(), 512);
	for (int32 i = 0; i < 512; i++)
		ASSERT_EQ(list.ItemAt(i), item(i + 1));

	// Blocks stay whole: a list of block size 3 holds 3, then 6, then 12 items.
	platform::clear_list_growth_failure();
	BList blocks(3);
	platform::fail_list_growth_after(3);
	for (intptr_t n = 0; n < 12; n++)
		ASSERT_TRUE(blocks.AddItem(item(n + 1))) << "item " << n;
	EXPECT_FALSE(blocks.AddItem(item(13)));
}

TEST_F(SupportList, FailureSeamAppliesToEveryThread)
{
	platform::fail_list_growth_after(0);
	// Starts as true, so the false checked later must come from AddItem.
	bool added = true;
	std::thread([&] {
		BList list;
		added = list.AddItem(item(1));
	}).join();
	EXPECT_FALSE(added);
	platform::clear_list_growth_failure();
	BList list;
	EXPECT_TRUE(list.AddItem(item(1)));
}

TEST_F(SupportList, ShrinksAndGrowsAgainAcrossManyBlocks)
{
	// Blocks of one item put a block border after each item, the hardest case for growing and
	// shrinking.
	BList list(1);
	for (intptr_t n = 0; n < 1000; n++)
		ASSERT_TRUE(list.AddItem(item(n)));
	for (intptr_t n = 999; n >= 500; n--)
		ASSERT_EQ(list.RemoveItem(int32(n)), item(n));
	// Items 500 to 699 return to the places they had, so each index again equals its value.
	for (intptr_t n = 500; n < 700; n++)
		ASSERT_TRUE(list.AddItem(item(n)));
	ASSERT_EQ(list.CountItems(), 700);
	for (int32 i = 0; i < 700; i++)
		ASSERT_EQ(list.ItemAt(i), item(i));
}

TEST(SupportString, BuildsALogLine)
{
	BString log;
	EXPECT_STREQ(log.String(), "");
	EXPECT_TRUE(log.IsEmpty());
	// 4000000000 does not fit in an int32, so it must be printed unsigned. INT64_MIN has no
	// positive counterpart, so code that negates first would overflow.
	log << "bytes: " << uint32(4000000000u) << ", delta " << int32(-17) << ' ' << int64(INT64_MIN) << ' '
	    << uint64(UINT64_MAX);
	EXPECT_STREQ(log.String(), "bytes: 4000000000, delta -17 -9223372036854775808 18446744073709551615");
	EXPECT_EQ(log.Length(), int32(strlen(log.String())));

	log.Truncate(5);
	EXPECT_TRUE(log == "bytes");
	log.Truncate(50); // longer than the text: unchanged
	EXPECT_EQ(log.Length(), 5);
	// At most two characters of ":xyz" are taken, and a null adds nothing, which gives "bytes:x".
	log.Append(":xyz", 2).Append(nullptr);
	EXPECT_STREQ(log.String(), "bytes:x");
	// A negative length empties the string.
	log.Truncate(-3);
	EXPECT_STREQ(log.String(), "");

	BString copy("first");
	BString other(copy);
	copy += " second";
	other = copy;
	copy.SetTo("third");
	EXPECT_STREQ(other.String(), "first second");
	EXPECT_STREQ(copy.String(), "third");
	// The source is the string's own buffer, which may move while it grows, so the text must
	// survive that.
	other << other; // appending itself
	EXPECT_STREQ(other.String(), "first secondfirst second");
	other = nullptr;
	EXPECT_STREQ(other.String(), "");
}

TEST(SupportString, GrowsPastManyBuffers)
{
	BString text;
	for (int32 i = 0; i < 5000; i++)
		text << i << ',';
	EXPECT_EQ(strncmp(text.String(), "0,1,2,3,", 8), 0);
	EXPECT_EQ(text.Length(), int32(strlen(text.String())));
	// The final number and its comma are five characters, so this reads the very end of the 23890
	// character text.
	EXPECT_STREQ(text.String() + text.Length() - 5, "4999,");
}

TEST(SupportErrors, HostErrorsMapToKitStatuses)
{
	struct Case {
		int error;
		status_t status;
	} cases[] = {
	    {0, B_OK},
	    {ENOENT, B_ENTRY_NOT_FOUND},
	    {ENOMEM, B_NO_MEMORY},
	    {EACCES, B_PERMISSION_DENIED},
	    {EINVAL, B_BAD_VALUE},
	    {ENAMETOOLONG, B_NAME_TOO_LONG},
	    {ENOTDIR, B_NOT_A_DIRECTORY},
	    {EINTR, B_INTERRUPTED},
	    {ETIMEDOUT, B_TIMED_OUT},
	    {EBUSY, B_BUSY},
	    {EIO, B_IO_ERROR},
	    {12345, B_ERROR},
	};
	// 12345 stands for errors without an entry of their own, which become B_ERROR.
	for (const Case& c : cases)
		EXPECT_EQ(status_from_errno(c.error), c.status) << c.error;
	// As an int32 this is the lowest value, so error statuses are negative and can share a return
	// type with byte counts.
	EXPECT_EQ(B_NO_MEMORY, int32(0x80000000));
	EXPECT_EQ(B_BAD_VALUE, int32(0x80000005));
	EXPECT_EQ(B_NO_INIT, int32(0x8000000D));
}

} // namespace
