// The watch tree on its own: no threads, no file system.
#include "WatchItem.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Owns the items of one test; the tree links them, this only releases them.
class Items {
public:
	// The pointer handed back stays good while the vector grows, because growth moves the
	// unique_ptrs and not the items. It ends with the Items object, so no test may use an item
	// after that.
	WatchItem* Make(ino_t node, const char* name, USBDevice* device = nullptr)
	{
		fItems.push_back(std::make_unique<WatchItem>(node, name, device));
		return fItems.back().get();
	}

private:
	// Items are released while still linked to each other, so a WatchItem that deleted its own
	// children would free them twice here.
	std::vector<std::unique_ptr<WatchItem>> fItems;
};

// Walks the sibling chain from the head, so the names come in list order, newest first. An item
// without children gives an empty vector.
std::vector<std::string> child_names(const WatchItem* item)
{
	std::vector<std::string> names;
	for (const WatchItem* child = item->children; child != nullptr; child = child->next)
		names.emplace_back(child->name);
	return names;
}

TEST(WatchItem, StartsUnlinkedWithItsOwnCopyOfTheName)
{
	char name[] = "17";
	// The number needs more than 32 bits: cut to 32 it would read 0x3456789a and the node check
	// below would fail.
	WatchItem item(0x123456789aLL, name, DIRECTORY);
	// Changes the caller's buffer after construction; an item that had kept only the pointer would
	// now read "x7".
	name[0] = 'x';
	EXPECT_STREQ(item.name, "17");
	EXPECT_NE(item.name, name);
	EXPECT_EQ(item.node, 0x123456789aLL);
	EXPECT_EQ(item.device, DIRECTORY);
	EXPECT_EQ(item.children, nullptr);
	EXPECT_EQ(item.next, nullptr);
	EXPECT_EQ(item.parent, nullptr);
}

TEST(WatchItem, AddChildLinksNewestFirst)
{
	Items items;
	WatchItem* root = items.Make(1, "usb", DIRECTORY);
	WatchItem* first = items.Make(2, "a");
	WatchItem* second = items.Make(3, "b");
	root->AddChild(first);
	root->AddChild(second);
	EXPECT_EQ(root->children, second);
	EXPECT_EQ(second->next, first);
	EXPECT_EQ(first->next, nullptr);
	EXPECT_EQ(first->parent, root);
	EXPECT_EQ(second->parent, root);
	EXPECT_EQ(root->parent, nullptr);
}

TEST(WatchItem, FindChildComparesWholeNamesOfDirectChildrenOnly)
{
	Items items;
	WatchItem* root = items.Make(1, "usb", DIRECTORY);
	WatchItem* one = items.Make(2, "1");
	WatchItem* ten = items.Make(3, "10");
	WatchItem* mixed = items.Make(4, "Hub", DIRECTORY);
	WatchItem* grandchild = items.Make(5, "7");
	root->AddChild(one);
	root->AddChild(ten);
	root->AddChild(mixed);
	mixed->AddChild(grandchild);

	// "1" and "10" are prefixes of each other's neighbours, so a prefix match would show up here,
	// as would one ignoring case. "7" exists, but one level down, so the root must not find it.
	struct Case {
		const char* name;
		WatchItem* expected;
	} cases[] = {
	    {"1", one},       {"10", ten},      {"Hub", mixed}, {"hub", nullptr},
	    {"HUB", nullptr}, {"100", nullptr}, {"", nullptr},  {"7", nullptr},
	};
	for (const Case& c : cases)
		EXPECT_EQ(root->FindChild(c.name), c.expected) << '"' << c.name << '"';
	EXPECT_EQ(mixed->FindChild("7"), grandchild);
}

TEST(WatchItem, FindChildTakesTheFirstInListOrder)
{
	Items items;
	WatchItem* root = items.Make(1, "usb", DIRECTORY);
	WatchItem* older = items.Make(2, "same");
	WatchItem* newer = items.Make(3, "same");
	root->AddChild(older);
	root->AddChild(newer);
	EXPECT_EQ(root->FindChild("same"), newer);
}

// A directory of many children, some sharing a name, through removals: FindChild gives the
// first in list order (the newest of a name still linked) and the list keeps its order.
TEST(WatchItem, FindChildFollowsRemovalsAmongManyAndAmongTheSameName)
{
	Items items;
	WatchItem* root = items.Make(1, "usb", DIRECTORY);
	std::vector<WatchItem*> numbered;
	// Names "0" to "299" get nodes 100 to 399, clear of the numbers 1 to 4 used by the other
	// items.
	for (int i = 0; i < 300; i++) {
		numbered.push_back(items.Make(ino_t(100) + ino_t(i), std::to_string(i).c_str()));
		root->AddChild(numbered.back());
	}
	WatchItem* oldest = items.Make(2, "same");
	WatchItem* middle = items.Make(3, "same");
	WatchItem* newest = items.Make(4, "same");
	root->AddChild(oldest);
	root->AddChild(middle);
	root->AddChild(newest);
	// Takes out 0, 3, ... 297, which are 100 of the 300. "0" is the tail of the list, so removal
	// at the end is covered along with removal in the middle.
	for (int i = 0; i < 300; i += 3)
		root->RemoveChild(numbered[size_t(i)]);

	for (int i = 0; i < 300; i++) {
		WatchItem* expected = i % 3 == 0 ? nullptr : numbered[size_t(i)];
		EXPECT_EQ(root->FindChild(std::to_string(i).c_str()), expected) << i;
	}
	// Removing the middle one first must leave the newest as the answer; only when the newest goes
	// does the lookup fall back to the oldest, and then to nothing.
	struct Step {
		WatchItem* removed;
		WatchItem* found;
	} steps[] = {{middle, newest}, {newest, oldest}, {oldest, nullptr}};
	for (const Step& step : steps) {
		root->RemoveChild(step.removed);
		EXPECT_EQ(root->FindChild("same"), step.found) << step.removed->node;
	}
	// A removed item can be linked again and goes in at the head, which is why "same" leads the
	// expected list below.
	root->AddChild(middle);
	EXPECT_EQ(root->FindChild("same"), middle);

	std::vector<std::string> expected = {"same"};
	// Counts down because the list runs newest first: same, 299, 298, 296, 295 and so on to 1.
	for (int i = 299; i >= 0; i--) {
		if (i % 3 != 0)
			expected.push_back(std::to_string(i));
	}
	EXPECT_EQ(child_names(root), expected);
}

// root(1) ─┬─ b(3) ── h(5)     (b added last)
//          └─ a(2) ── g(5), self(1)
class FindTree : public ::testing::Test {
protected:
	// The order of the AddChild calls decides the results: b goes in after a, and wide after h, so
	// a pre-order walk visits root, b, wide, h, a, self, g.
	void SetUp() override
	{
		root = items.Make(1, "usb", DIRECTORY);
		a = items.Make(2, "a", DIRECTORY);
		b = items.Make(3, "b", DIRECTORY);
		g = items.Make(5, "g");
		h = items.Make(5, "h");
		self = items.Make(1, "self");
		// The low 32 bits of this number are 2, the same as a's whole number.
		wide = items.Make(ino_t(0x100000000LL) + 2, "wide");
		root->AddChild(a);
		root->AddChild(b);
		a->AddChild(g);
		a->AddChild(self);
		b->AddChild(h);
		b->AddChild(wide);
	}

	Items items;
	WatchItem *root, *a, *b, *g, *h, *self, *wide;
};

TEST_F(FindTree, ItemItselfBeforeADescendantWithTheSameNumber)
{
	EXPECT_EQ(root->Find(1), root);
	// The search starts at a and goes down only, so it meets self and not the root above it.
	EXPECT_EQ(a->Find(1), self);
}

TEST_F(FindTree, PreOrderNewestChildFirst)
{
	EXPECT_EQ(root->Find(5), h);
	EXPECT_EQ(a->Find(5), g);
	EXPECT_EQ(root->Find(2), a);
}

TEST_F(FindTree, ComparesAllSixtyFourBits)
{
	EXPECT_EQ(root->Find(ino_t(0x100000000LL) + 2), wide);
	// The walk reaches wide before a, so a comparison of the low 32 bits alone would return wide
	// here.
	EXPECT_EQ(root->Find(2), a);
	EXPECT_EQ(root->Find(ino_t(0x100000000LL) + 5), nullptr);
}

TEST_F(FindTree, NothingInALeafWithAnotherNumber)
{
	EXPECT_EQ(g->Find(4), nullptr);
	EXPECT_EQ(root->Find(9), nullptr);
}

TEST(WatchItem, RemoveChildKeepsTheOtherSiblingsInOrder)
{
	struct Case {
		const char* removed;
		std::vector<std::string> left;
	} cases[] = {
	    {"c", {"b", "a"}}, // the first child (added last)
	    {"b", {"c", "a"}}, // a middle one
	    {"a", {"c", "b"}}, // the last one
	};
	for (const Case& c : cases) {
		Items items;
		WatchItem* root = items.Make(1, "usb", DIRECTORY);
		WatchItem* grandchild = items.Make(9, "9");
		// Each node number is the character code of the name, so it differs from the grandchild's
		// 9, and the list reads c, b, a.
		for (const char* name : {"a", "b", "c"})
			root->AddChild(items.Make(ino_t(name[0]), name, DIRECTORY));
		WatchItem* removed = root->FindChild(c.removed);
		removed->AddChild(grandchild);

		root->RemoveChild(removed);
		EXPECT_EQ(child_names(root), c.left) << c.removed;
		EXPECT_EQ(removed->parent, nullptr);
		// A link left behind would still lead from the removed item into its former siblings.
		EXPECT_EQ(removed->next, nullptr);
		EXPECT_EQ(removed->children, grandchild) << "the child keeps its subtree";
		EXPECT_EQ(grandchild->parent, removed);
		EXPECT_EQ(root->Find(9), nullptr);
	}
}

TEST(WatchItem, RemoveChildOfAnotherParentChangesNothing)
{
	Items items;
	WatchItem* root = items.Make(1, "usb", DIRECTORY);
	WatchItem* other = items.Make(2, "0", DIRECTORY);
	WatchItem* mine = items.Make(3, "x");
	WatchItem* theirs = items.Make(4, "y");
	WatchItem* loose = items.Make(5, "z");
	root->AddChild(mine);
	root->AddChild(other);
	other->AddChild(theirs);

	// This one is a grandchild of the root, so being somewhere below the root is not enough to be
	// removed by it; the next call passes an item with no parent at all.
	root->RemoveChild(theirs);
	root->RemoveChild(loose);
	EXPECT_EQ(child_names(root), (std::vector<std::string>{"0", "x"}));
	EXPECT_EQ(theirs->parent, other);
	EXPECT_EQ(other->children, theirs);
	EXPECT_EQ(loose->parent, nullptr);
}

} // namespace
