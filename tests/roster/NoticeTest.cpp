// Notices built by hand and handed to MessageReceived with the looper locked, as its own
// thread would: which are dropped, and that a dropped one changes nothing.
#include <AppDefs.h>
#include <NodeMonitor.h>

#include <cstring>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RecordingRoster.h"
#include "Roster.h"
#include "RosterFixture.h"
#include "WatchItem.h"

using Kind = RecordingRoster::Kind;

namespace {

// What a notice may name: the tree holds /dev/bus/usb, its directory 0, the device 0/1 and
// an "unload" entry; 0/<fresh> is plugged while the looper is held, so that its real
// creation notice waits behind the hand-built one.
struct Context {
	// Host device number of the USB root, which the builders put into a notice as an int32 field.
	dev_t device;
	ino_t root;
	ino_t directory;
	// Node of 0/1, the one device already in the tree, so a complete removal notice can name it.
	ino_t held;
	// Last path component only; the test puts "0/" in front of it to plug the file.
	std::string fresh;
};

// One row of the table. The notice is built by a function because node numbers exist only once the
// temporary tree does. The label becomes part of the test's name, so it must be unique and free of
// spaces.
struct NoticeCase {
	const char* label;
	std::function<BMessage(const Context&)> build;
	int added;   // DeviceAdded calls the notice itself causes
	int removed; // DeviceRemoved calls the notice itself causes
};

// Rebuilds the notice with the same what code, leaving out one field. Taking "opcode" from a
// creation notice leaves device, directory and name. Only the int32, int64 and string fields are
// copied, which are the types the two builders add.
BMessage without(const BMessage& notice, const char* field)
{
	BMessage copy(notice.what);
	for (int32 i = 0; i < notice.CountFields(); i++) {
		BMessage::Field f;
		notice.FieldAt(i, &f);
		if (strcmp(f.name, field) == 0)
			continue;
		switch (f.type) {
		case B_INT32_TYPE:
			copy.AddInt32(f.name, f.int32Value);
			break;
		case B_INT64_TYPE:
			copy.AddInt64(f.name, f.int64Value);
			break;
		case B_STRING_TYPE:
			copy.AddString(f.name, f.stringValue);
			break;
		default:
			break;
		}
	}
	return copy;
}

// The named file exists by the time this runs, since the test plugs it before it builds the
// notice.
BMessage created(const Context& c)
{
	return CreatedNotice(c.device, c.directory, c.fresh.c_str());
}

// The file 0/1 stays on disk; only the notice says that it went.
BMessage removed(const Context& c)
{
	return RemovedNotice(c.device, c.directory, c.held);
}

// The first two rows are controls: the complete notices do act, so a zero in a later row comes
// from what that row changed. CreatedNameWithSlash names a path that does exist, so the slash in
// the name is what is left to reject.
const NoticeCase kCases[] = {
    {"CreatedComplete", created, 1, 0},
    {"RemovedComplete", removed, 0, 1},
    {"NoOpcode", [](const Context& c) { return without(created(c), "opcode"); }, 0, 0},
    {"OpcodeAsInt64",
     [](const Context& c) {
	     // The int32 field is taken out first, so that the message holds the name under one type
	     // only.
	     BMessage notice = without(created(c), "opcode");
	     notice.AddInt64("opcode", B_ENTRY_CREATED);
	     return notice;
     },
     0, 0},
    {"Moved",
     [](const Context& c) {
	     // Carries the fields of a creation and of a removal alike, all with usable values, which
	     // leaves the opcode as the reason to drop it.
	     BMessage notice(B_NODE_MONITOR);
	     notice.AddInt32("opcode", B_ENTRY_MOVED);
	     notice.AddInt32("device", c.device);
	     notice.AddInt64("directory", c.directory);
	     notice.AddInt64("from directory", c.directory);
	     notice.AddInt64("to directory", c.directory);
	     notice.AddString("name", c.fresh.c_str());
	     notice.AddInt64("node", c.held);
	     return notice;
     },
     0, 0},
    {"StatChanged",
     [](const Context& c) {
	     BMessage notice = without(created(c), "opcode");
	     notice.AddInt32("opcode", B_STAT_CHANGED);
	     return notice;
     },
     0, 0},
    {"CreatedWithoutDevice", [](const Context& c) { return without(created(c), "device"); }, 0, 0},
    {"CreatedWithoutDirectory", [](const Context& c) { return without(created(c), "directory"); }, 0, 0},
    {"CreatedWithoutName", [](const Context& c) { return without(created(c), "name"); }, 0, 0},
    {"CreatedDirectoryAsInt32",
     [](const Context& c) {
	     // The field's type is what is wrong here, whether or not the cast shortens the number.
	     BMessage notice = without(created(c), "directory");
	     notice.AddInt32("directory", int32(c.directory));
	     return notice;
     },
     0, 0},
    {"CreatedUnload", [](const Context& c) { return CreatedNotice(c.device, c.directory, "unload"); }, 0, 0},
    {"CreatedInUnknownDirectory",
     [](const Context& c) { return CreatedNotice(c.device, ino_t(0x7fffffff01LL), c.fresh.c_str()); }, 0, 0},
    {"CreatedInADeviceItem",
     [](const Context& c) { return CreatedNotice(c.device, c.held, c.fresh.c_str()); }, 0, 0},
    {"CreatedKnownName", [](const Context& c) { return CreatedNotice(c.device, c.directory, "1"); }, 0, 0},
    {"CreatedNameWithSlash",
     [](const Context& c) { return CreatedNotice(c.device, c.root, ("0/" + c.fresh).c_str()); }, 0, 0},
    {"CreatedParentName", [](const Context& c) { return CreatedNotice(c.device, c.directory, ".."); }, 0, 0},
    {"RemovedWithoutDevice", [](const Context& c) { return without(removed(c), "device"); }, 0, 0},
    {"RemovedWithoutDirectory", [](const Context& c) { return without(removed(c), "directory"); }, 0, 0},
    {"RemovedWithoutNode", [](const Context& c) { return without(removed(c), "node"); }, 0, 0},
    {"RemovedNodeAsInt32",
     [](const Context& c) {
	     BMessage notice = without(removed(c), "node");
	     notice.AddInt32("node", int32(c.held));
	     return notice;
     },
     0, 0},
};

class NoticeTest : public ::testing::TestWithParam<NoticeCase> {};

// The first half hands over the notice while the test holds the looper; the second half lets the
// queued real notices run and checks that the tree still works.
TEST_P(NoticeTest, HandledOrDroppedWithoutAnyChange)
{
	const NoticeCase& row = GetParam();
	Journal::Get().Clear();
	UsbRoot root;
	JournalObserver observer;
	RecordingRoster roster;
	root.MakeDir("0");
	root.Plug("0/1");
	root.Plug("0/unload");
	DirectLooper looper(&roster);
	// Only 0/1 is offered by the first walk; "unload" is passed over.
	ASSERT_EQ(roster.CountEvents(), 1u);

	Context context{RootDevice(root), root.Node(""), root.Node("0"), root.Node("0/1"), "fresh"};
	// Must come before the plug: otherwise the looper's thread could handle the real creation
	// notice before the hand-built one.
	ASSERT_TRUE(looper->Lock());
	root.Plug("0/" + context.fresh);
	BMessage notice = row.build(context);
	{
		// "no item" is printed for a removal whose node is not in the tree. A dropped notice must
		// not get as far as that lookup.
		StderrCapture capture;
		looper->MessageReceived(&notice);
		EXPECT_EQ(capture.Finish().find("no item"), std::string::npos);
	}
	// The 1 is the offer of 0/1 from the first walk, so CreatedComplete expects two.
	EXPECT_EQ(roster.Events(Kind::kAdded).size(), 1u + size_t(row.added));
	EXPECT_EQ(roster.Events(Kind::kRemoved).size(), size_t(row.removed));
	// Checked in both directions: item 1 is gone if the row removes it and present if not.
	EXPECT_EQ(looper->Root()->FindChild("0")->FindChild("1") == nullptr, row.removed == 1);
	EXPECT_EQ(looper->Root()->FindChild("0")->FindChild(context.fresh.c_str()) != nullptr, row.added == 1);
	EXPECT_EQ(looper->Root()->Find(context.root), looper->Root());
	looper->Unlock();

	// The real creation notice comes after: it offers the new device unless the hand-built
	// one did, so the device is offered exactly once either way.
	std::string fresh = "/dev/bus/usb/0/" + context.fresh;
	// A marker: this notice queues behind the one for the fresh device, so once 0/2 is added the
	// earlier one has been dealt with.
	root.Plug("0/2");
	ASSERT_TRUE(Journal::Get().WaitFor("added /dev/bus/usb/0/2"));
	EXPECT_EQ(Journal::Get().Count("added " + fresh), 1u);
	EXPECT_EQ(Journal::Get().Count("opened " + fresh), 1u);
	// Also shows that CreatedKnownName did not open the node a second time.
	EXPECT_EQ(Journal::Get().Count("opened /dev/bus/usb/0/1"), 1u);
	EXPECT_EQ(Journal::Get().Count("opened /dev/bus/usb/0/unload"), 0u);
	EXPECT_THAT(roster.Faults(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Roster, NoticeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
