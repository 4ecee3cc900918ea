// The roster over real temporary directories and virtual device files.
#include "Roster.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RecordingRoster.h"
#include "RosterFixture.h"
#include "WatchItem.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Kind = RecordingRoster::Kind;

namespace {

// Keeps the order of the events, so that ElementsAre on the result checks order too.
std::vector<std::string> paths(const std::vector<RecordingRoster::Event>& events)
{
	std::vector<std::string> result;
	result.reserve(events.size());
	for (const auto& event : events)
		result.push_back(event.path);
	return result;
}

// The journal entry expected for a directory's watch. The node number is read from disk now, so
// the directory must exist at the time of the call.
std::string watch(const UsbRoot& root, const std::string& relative)
{
	return "watch " + std::to_string(root.Node(relative));
}

// As with watch, build this before the directory is removed.
std::string stop(const UsbRoot& root, const std::string& relative)
{
	return "stop " + std::to_string(root.Node(relative));
}

// Entries added after mark, a journal size taken earlier: with mark 5 and seven entries it gives
// the last two. The min covers a journal that was cleared since and is now shorter than mark.
std::vector<std::string> entries_since(size_t mark)
{
	std::vector<std::string> entries = Journal::Get().Entries();
	return std::vector<std::string>(entries.begin() + long(std::min(mark, entries.size())), entries.end());
}

// rfind with position 0 can match only at the start, which makes it a test for a prefix.
size_t count_prefix(const std::vector<std::string>& entries, const std::string& prefix)
{
	return size_t(std::count_if(entries.begin(), entries.end(),
	                            [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }));
}

// Every "removed P" is followed at once by "closed P": the device is deleted right after its call.
void expect_each_removal_closes(const std::vector<std::string>& entries)
{
	for (size_t i = 0; i < entries.size(); i++) {
		if (entries[i].rfind("removed ", 0) != 0)
			continue;
		// ASSERT, because the next line reads the entry after this one.
		ASSERT_LT(i + 1, entries.size()) << entries[i];
		// "removed " has eight characters, so substr(8) is the path.
		EXPECT_EQ(entries[i + 1], "closed " + entries[i].substr(8)) << "after " << entries[i];
	}
}

// Members go in reverse order: the roster first, while the observer can still journal its closes,
// and the temporary directory last. The constructor clears the journal too, because a roster that
// is still running when its fixture goes makes entries after the destructor's own Clear.
class RosterTest : public ::testing::Test {
protected:
	RosterTest() { Journal::Get().Clear(); }
	~RosterTest() override { Journal::Get().Clear(); }

	// Runs after the test's body, so the withdrawals made by a local DirectLooper as it goes are
	// checked as well.
	void TearDown() override { EXPECT_THAT(roster.Faults(), IsEmpty()); }

	UsbRoot root;
	JournalObserver observer;
	RecordingRoster roster;
};

// Covers a whole cycle without hotplug: the first walk, a repeated Start, and the order in which
// Stop takes the tree apart.
TEST_F(RosterTest, StartWalksTheWholeTreeOnTheCallersThread)
{
	root.MakeDir("0");
	root.MakeDir("1");
	root.MakeDir("1/2");
	root.Plug("0/1");
	root.Plug("0/2");
	root.Plug("0/unload");
	// Only the exact name "unload" is passed over; this one counts as a device.
	root.Plug("0/unloaded");
	root.Plug("1/2/3");
	// Its open fails, so it gets an "open-failed" entry but no offer.
	root.Plug("1/bad", UsbRoot::kInvalidDevice);

	roster.Start();

	// No wait is needed: the walk is finished when Start returns.
	std::vector<RecordingRoster::Event> added = roster.Events(Kind::kAdded);
	EXPECT_THAT(paths(added), UnorderedElementsAre("/dev/bus/usb/0/1", "/dev/bus/usb/0/2",
	                                               "/dev/bus/usb/0/unloaded", "/dev/bus/usb/1/2/3"));
	for (const auto& event : added)
		EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.path;
	EXPECT_EQ(roster.Events(Kind::kRemoved).size(), 0u);

	Journal& journal = Journal::Get();
	EXPECT_EQ(journal.Count("opened /dev/bus/usb/0/unload") +
	              journal.Count("open-failed /dev/bus/usb/0/unload"),
	          0u)
	    << "unload is never opened";
	EXPECT_EQ(journal.Count("open-failed /dev/bus/usb/1/bad"), 1u);
	for (const char* directory : {"", "0", "1", "1/2"})
		EXPECT_EQ(journal.Count(watch(root, directory)), 1u) << '"' << directory << '"';

	// A second Start: the same looper, no second walk.
	size_t mark = journal.Entries().size();
	roster.Start();
	// The four devices offered by the first Start, and nothing more.
	EXPECT_EQ(roster.CountEvents(), 4u);
	EXPECT_THAT(entries_since(mark), IsEmpty());

	mark = journal.Entries().size();
	roster.Stop();
	std::vector<RecordingRoster::Event> removed = roster.Events(Kind::kRemoved);
	EXPECT_THAT(paths(removed), UnorderedElementsAre("/dev/bus/usb/0/1", "/dev/bus/usb/0/2",
	                                                 "/dev/bus/usb/0/unloaded", "/dev/bus/usb/1/2/3"));
	for (const auto& event : removed)
		EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.path;
	EXPECT_THAT(roster.HeldDevices(), IsEmpty());

	std::vector<std::string> teardown = entries_since(mark);
	expect_each_removal_closes(teardown);
	ASSERT_FALSE(teardown.empty());
	EXPECT_EQ(teardown.front(), stop(root, "")) << "the root's watch stops before anything below it";
	// Position of an entry in the teardown. One that is missing yields teardown.size(), which is
	// greater than every real position.
	auto at = [&](const std::string& entry) {
		return std::find(teardown.begin(), teardown.end(), entry) - teardown.begin();
	};
	// Going down one branch: a directory's watch stops before those of its subdirectories and
	// before its devices are withdrawn. Nothing is asked about the order between 0 and 1, which
	// are siblings.
	EXPECT_LT(at(stop(root, "1")), at(stop(root, "1/2")));
	EXPECT_LT(at(stop(root, "1/2")), at("removed /dev/bus/usb/1/2/3"));
	EXPECT_LT(at(stop(root, "0")), at("removed /dev/bus/usb/0/1"));
	// One for each watched directory: the root, 0, 1 and 1/2.
	EXPECT_EQ(count_prefix(teardown, "stop "), 4u);
	EXPECT_FALSE(roster.LockLooper()) << "stopped";
}

// Stop must be harmless before the first Start and when called twice in a row.
TEST_F(RosterTest, StopWithoutStartDoesNothing)
{
	root.MakeDir("0");
	root.Plug("0/1");
	roster.Stop();
	EXPECT_EQ(roster.CountEvents(), 0u);
	EXPECT_THAT(Journal::Get().Entries(), IsEmpty());
	EXPECT_FALSE(roster.LockLooper());

	roster.Start();
	EXPECT_TRUE(roster.LockLooper());
	roster.UnlockLooper();
	roster.Stop();
	roster.Stop();
	// One offer and one removal: the second Stop withdrew nothing again.
	EXPECT_EQ(roster.Events(Kind::kAdded).size(), 1u);
	EXPECT_EQ(roster.Events(Kind::kRemoved).size(), 1u);
}

// Follows devices that come and go after Start, when the callbacks run on the looper's thread
// instead of the caller's.
TEST_F(RosterTest, HotplugIsOfferedOnTheLooperThreadAndWithdrawn)
{
	root.MakeDir("0");
	roster.Start();
	EXPECT_EQ(roster.CountEvents(), 0u);

	root.Plug("0/5");
	ASSERT_TRUE(roster.WaitForEvents(1));
	RecordingRoster::Event added = roster.Events().at(0);
	EXPECT_EQ(added.kind, Kind::kAdded);
	EXPECT_EQ(added.path, "/dev/bus/usb/0/5");
	EXPECT_NE(added.thread, std::this_thread::get_id());

	// "unload" is never opened; a name that only begins with it is a device like any other.
	root.Plug("0/unload");
	// Plugged after "unload", so when this one arrives as the second event, the notice for
	// "unload" has been passed over.
	root.Plug("0/unloaded");
	ASSERT_TRUE(roster.WaitForEvents(2));
	EXPECT_EQ(roster.Events().at(1).path, "/dev/bus/usb/0/unloaded");

	size_t mark = Journal::Get().Entries().size();
	root.Unplug("0/5");
	ASSERT_TRUE(roster.WaitForEvents(3));
	RecordingRoster::Event removed = roster.Events().at(2);
	EXPECT_EQ(removed.kind, Kind::kRemoved);
	// The withdrawal must hand back the same object that was offered.
	EXPECT_EQ(removed.device, added.device);
	EXPECT_EQ(removed.thread, added.thread);
	// The event is recorded inside DeviceRemoved, before the device is deleted, so the close needs
	// a wait of its own before the journal is compared.
	ASSERT_TRUE(Journal::Get().WaitFor("closed /dev/bus/usb/0/5"));
	EXPECT_THAT(entries_since(mark), ElementsAre("removed /dev/bus/usb/0/5", "closed /dev/bus/usb/0/5"));

	Journal& journal = Journal::Get();
	EXPECT_EQ(journal.Count("opened /dev/bus/usb/0/unload") +
	              journal.Count("open-failed /dev/bus/usb/0/unload"),
	          0u);
	roster.Stop();
	EXPECT_THAT(paths(roster.Events(Kind::kRemoved)),
	            ElementsAre("/dev/bus/usb/0/5", "/dev/bus/usb/0/unloaded"));
}

// A refused device leaves an item without a device in the tree. That item holds the name until a
// removal notice for its node arrives.
TEST_F(RosterTest, RefusedDeviceIsDeletedAndItsNameBlockedUntilRemoval)
{
	root.MakeDir("0");
	// Atomic, because the policy reads it on the looper's thread while the test's thread writes
	// it.
	std::atomic<bool> refuse{true};
	roster.SetPolicy(
	    [&](const std::string& path) { return path == "/dev/bus/usb/0/7" && refuse ? B_ERROR : B_OK; });
	DirectLooper looper(&roster);
	ino_t directory = root.Node("0");

	root.Plug("0/7");
	// The close comes last, after the refusal, so the whole sequence is in the journal once this
	// returns.
	ASSERT_TRUE(Journal::Get().WaitFor("closed /dev/bus/usb/0/7"));
	EXPECT_THAT(Journal::Get().Entries(),
	            ElementsAre(watch(root, ""), watch(root, "0"), "opened /dev/bus/usb/0/7",
	                        "refused /dev/bus/usb/0/7", "closed /dev/bus/usb/0/7"));

	// A second creation of the same name is dropped while the refused item stands.
	size_t mark = Journal::Get().Entries().size();
	// Taking the lock waits for the looper to finish the real notice and keeps it out while the
	// test looks at the items.
	ASSERT_TRUE(looper->Lock());
	BMessage again = CreatedNotice(RootDevice(root), directory, "7");
	looper->MessageReceived(&again);
	WatchItem* item = looper->Root()->FindChild("0")->FindChild("7");
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->device, nullptr);
	// The item keeps its node number, by which the later removal notice finds it.
	EXPECT_EQ(item->node, root.Node("0/7"));
	looper->Unlock();
	EXPECT_THAT(entries_since(mark), IsEmpty());

	// The removal frees the name without a DeviceRemoved; the next creation is offered again.
	refuse = false;
	root.Unplug("0/7");
	// A marker: its offer shows that the removal of 0/7 queued before it has been handled, so the
	// next plug cannot meet the old item.
	root.Plug("0/8");
	// Refused offers are recorded as well, so 0/7 is event one and 0/8 event two.
	ASSERT_TRUE(roster.WaitForEvents(2));
	root.Plug("0/7");
	ASSERT_TRUE(roster.WaitForEvents(3));
	EXPECT_THAT(paths(roster.Events()),
	            ElementsAre("/dev/bus/usb/0/7", "/dev/bus/usb/0/8", "/dev/bus/usb/0/7"));
	EXPECT_EQ(roster.Events().at(0).answer, B_ERROR);
	EXPECT_EQ(roster.Events().at(2).answer, B_OK);
	EXPECT_EQ(roster.Events(Kind::kRemoved).size(), 0u);
}

// A failed open blocks the name in the same way as a refusal, but without any call to the roster's
// owner.
TEST_F(RosterTest, NodeThatFailsToOpenGetsAnEmptyItem)
{
	root.MakeDir("0");
	DirectLooper looper(&roster);

	root.Plug("0/4", UsbRoot::kInvalidDevice);
	ASSERT_TRUE(Journal::Get().WaitFor("open-failed /dev/bus/usb/0/4"));

	// "open-failed" is journaled in the middle of the looper's work; the lock is granted only
	// after that work is done and the item stands in the tree.
	ASSERT_TRUE(looper->Lock());
	BMessage again = CreatedNotice(RootDevice(root), root.Node("0"), "4");
	looper->MessageReceived(&again);
	WatchItem* item = looper->Root()->FindChild("0")->FindChild("4");
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->device, nullptr);
	looper->Unlock();
	EXPECT_EQ(Journal::Get().Count("open-failed /dev/bus/usb/0/4"), 1u)
	    << "the known name is not opened again";

	// Its removal finds the item (no "no item"), and nothing was offered or withdrawn.
	StderrCapture capture;
	root.Unplug("0/4");
	// Marks the point where the removal before it has been handled, so the captured text is
	// complete.
	root.Plug("0/9");
	ASSERT_TRUE(roster.WaitForEvents(1));
	EXPECT_EQ(capture.Finish(), "");
	// This time the content is valid: the name is free again and the device is offered.
	root.Plug("0/4");
	ASSERT_TRUE(roster.WaitForEvents(2));
	EXPECT_THAT(paths(roster.Events()), ElementsAre("/dev/bus/usb/0/9", "/dev/bus/usb/0/4"));
}

// One notice for a directory takes down its whole subtree. The expected order follows from the
// order of creation, which the waits below fix.
TEST_F(RosterTest, RemovingADirectoryStopsItsWatchThenWithdrawsNewestFirst)
{
	root.MakeDir("0");
	DirectLooper looper(&roster);
	root.MakeDir("0/3");
	// Wait for the watch before plugging, so that each device comes in by its own notice and not
	// by the walk of the new directory.
	ASSERT_TRUE(Journal::Get().WaitFor(watch(root, "0/3")));
	root.Plug("0/3/1");
	ASSERT_TRUE(roster.WaitForEvents(1));
	root.Plug("0/3/2");
	ASSERT_TRUE(roster.WaitForEvents(2));
	root.MakeDir("0/3/4");
	ASSERT_TRUE(Journal::Get().WaitFor(watch(root, "0/3/4")));
	root.Plug("0/3/4/5");
	ASSERT_TRUE(roster.WaitForEvents(3));
	root.Plug("0/6");
	ASSERT_TRUE(roster.WaitForEvents(4));

	size_t mark = Journal::Get().Entries().size();
	ASSERT_TRUE(looper->Lock());
	// Built by hand while the directory is still full on disk, so no removal notices of single
	// files mix in.
	BMessage removal = RemovedNotice(RootDevice(root), root.Node("0"), root.Node("0/3"));
	looper->MessageReceived(&removal);
	EXPECT_EQ(looper->Root()->FindChild("0")->FindChild("3"), nullptr);
	// The sibling plugged last is outside the removed subtree and must stay.
	EXPECT_NE(looper->Root()->FindChild("0")->FindChild("6"), nullptr);
	looper->Unlock();

	// After its own watch, 0/3 gives up its children from the newest back: directory 4 with its
	// device 5, then 2, then 1.
	EXPECT_THAT(entries_since(mark),
	            ElementsAre(stop(root, "0/3"), stop(root, "0/3/4"), "removed /dev/bus/usb/0/3/4/5",
	                        "closed /dev/bus/usb/0/3/4/5", "removed /dev/bus/usb/0/3/2",
	                        "closed /dev/bus/usb/0/3/2", "removed /dev/bus/usb/0/3/1",
	                        "closed /dev/bus/usb/0/3/1"));
	// The test called MessageReceived itself, so the withdrawals ran on its own thread.
	for (const auto& event : roster.Events(Kind::kRemoved))
		EXPECT_EQ(event.thread, std::this_thread::get_id());
	// Only 0/6 is left.
	EXPECT_EQ(roster.HeldDevices().size(), 1u);
}

// The same removal as it happens on a real file system, where a directory must be empty before it
// can go and its files therefore send their notices first.
TEST_F(RosterTest, RemovingARealDirectoryWithdrawsItsDevicesAndEndsItsWatch)
{
	root.MakeDir("0");
	roster.Start();
	root.MakeDir("0/3");
	ASSERT_TRUE(Journal::Get().WaitFor(watch(root, "0/3")));
	root.Plug("0/3/1");
	root.Plug("0/3/2");
	ASSERT_TRUE(roster.WaitForEvents(2));
	// Built now, because the node number can no longer be read once the directory is gone.
	std::string stopped = stop(root, "0/3");

	StderrCapture capture;
	size_t mark = Journal::Get().Entries().size();
	root.Unplug("0/3/1");
	root.Unplug("0/3/2");
	root.RemoveDir("0/3");
	ASSERT_TRUE(Journal::Get().WaitFor(stopped));
	// Each device goes with its own removal, before the directory's, also when the walk of
	// the new directory found it before the node monitor looked at it.
	ASSERT_TRUE(roster.WaitForEvents(4));
	EXPECT_THAT(paths(roster.Events(Kind::kRemoved)),
	            ElementsAre("/dev/bus/usb/0/3/1", "/dev/bus/usb/0/3/2"));
	EXPECT_THAT(entries_since(mark),
	            ElementsAre("removed /dev/bus/usb/0/3/1", "closed /dev/bus/usb/0/3/1",
	                        "removed /dev/bus/usb/0/3/2", "closed /dev/bus/usb/0/3/2", stopped));
	// Each removal notice found its item; otherwise "no item" would be here.
	EXPECT_EQ(capture.Finish(), "");
	EXPECT_THAT(roster.HeldDevices(), IsEmpty());
	EXPECT_EQ(Journal::Get().Count(stopped), 1u);
}

// Both notices must leave the tree as it was: one names a node that no item has, the other the
// root, which is in the tree but may not be removed by a notice.
TEST_F(RosterTest, RemovalOfAnUnknownNodeOrOfTheRootSaysNoItem)
{
	root.MakeDir("0");
	root.Plug("0/1");
	DirectLooper looper(&roster);
	ASSERT_EQ(roster.CountEvents(), 1u);

	ASSERT_TRUE(looper->Lock());
	WatchItem* rootItem = looper->Root();
	StderrCapture capture;
	BMessage unknown = RemovedNotice(RootDevice(root), root.Node("0"), ino_t(0x7fffffff00LL));
	looper->MessageReceived(&unknown);
	BMessage ofRoot = RemovedNotice(RootDevice(root), root.Node("0"), root.Node(""));
	looper->MessageReceived(&ofRoot);
	// One line for each of the two notices.
	EXPECT_EQ(capture.Finish(), "no item\nno item\n");
	// The same root object, not one built anew.
	EXPECT_EQ(looper->Root(), rootItem);
	EXPECT_EQ(rootItem->parent, nullptr);
	ASSERT_NE(rootItem->FindChild("0"), nullptr);
	EXPECT_NE(rootItem->FindChild("0")->FindChild("1"), nullptr);
	looper->Unlock();
	EXPECT_EQ(roster.Events(Kind::kRemoved).size(), 0u);
}

// Devices in a new directory can be found by the walk, by their own notice, or by both. The test
// arranges the first case, then the overlap, and expects one offer per device.
TEST_F(RosterTest, NewDirectoryIsWalkedAndEachDeviceOfferedOnce)
{
	root.MakeDir("0");
	roster.Start();

	// With the looper held, the new directory's notice waits: its devices are all there
	// when the walk runs, and none has a notice of its own.
	ASSERT_TRUE(roster.LockLooper());
	root.MakeDir("0/4");
	root.Plug("0/4/1");
	root.Plug("0/4/2");
	root.MakeDir("0/4/5");
	root.Plug("0/4/5/6");
	roster.UnlockLooper();
	// 0/4/1, 0/4/2 and 0/4/5/6, the last one from a directory inside the new one.
	ASSERT_TRUE(roster.WaitForEvents(3));

	// A device created in a new directory while it is walked: seen by the walk, by its
	// notice or by both, and offered once.
	std::string staged = root.Stage();
	std::atomic<bool> linked{false};
	// The hook runs inside DeviceAdded, so at the first device of 0/7 the walk of that directory
	// is still under way. The exchange lets only the first such call link the file.
	roster.SetHook([&](const RecordingRoster::Event& event) {
		if (event.path.rfind("/dev/bus/usb/0/7/", 0) == 0 && !linked.exchange(true)) {
			EXPECT_TRUE(root.Link(staged, "0/7/9"));
		}
	});
	ASSERT_TRUE(roster.LockLooper());
	root.MakeDir("0/7");
	root.Plug("0/7/1");
	root.Plug("0/7/2");
	roster.UnlockLooper();
	// Three from before, then 1, 2 and the linked 9.
	ASSERT_TRUE(roster.WaitForEvents(6));
	// The hook refers to locals of this test, while the roster is a fixture member and outlives
	// them.
	roster.SetHook(nullptr);

	// Queued behind the notices for 0/7, so a second offer of 0/7/9 would have been recorded
	// before this one.
	root.Plug("0/8");
	ASSERT_TRUE(roster.WaitForEvents(7));
	EXPECT_THAT(paths(roster.Events()),
	            UnorderedElementsAre("/dev/bus/usb/0/4/1", "/dev/bus/usb/0/4/2", "/dev/bus/usb/0/4/5/6",
	                                 "/dev/bus/usb/0/7/1", "/dev/bus/usb/0/7/2", "/dev/bus/usb/0/7/9",
	                                 "/dev/bus/usb/0/8"));
	for (const auto& event : roster.Events())
		EXPECT_NE(event.thread, std::this_thread::get_id()) << event.path;
	EXPECT_EQ(Journal::Get().Count(watch(root, "0/4")), 1u);
	EXPECT_EQ(Journal::Get().Count(watch(root, "0/4/5")), 1u);
	EXPECT_EQ(Journal::Get().Count(watch(root, "0/7")), 1u);
}

// Notices in a tree of several directories find their items: removals of devices met by the
// walk and of devices added by a notice, creations in each directory, node numbers that the
// file system hands out again; Stop then withdraws exactly what is left.
TEST_F(RosterTest, NoticesFindTheirItemsAcrossTheTree)
{
	// The paths that should be in the tree, kept in step with each plug and unplug and compared
	// with what Stop withdraws.
	std::set<std::string> present;
	for (const char* bus : {"0", "1", "2"}) {
		root.MakeDir(bus);
		for (int i = 0; i < 8; i++) {
			std::string relative = std::string(bus) + "/" + std::to_string(i);
			root.Plug(relative);
			present.insert("/dev/bus/usb/" + relative);
		}
	}
	roster.Start();
	// Three directories with eight devices each.
	ASSERT_EQ(roster.CountEvents(), 24u);

	// Four plugs and six unplugs. 1/3 goes and comes back, and 1/20 and 2/21 are added by a notice
	// and then removed, so both kinds of item are looked up by node.
	struct Step {
		bool plug;
		const char* relative;
	} steps[] = {
	    {false, "1/3"},  {false, "2/7"}, {true, "1/20"}, {false, "0/0"},  {true, "2/21"},
	    {false, "1/20"}, {true, "1/3"},  {true, "0/22"}, {false, "2/21"}, {false, "0/5"},
	};
	size_t events = 24;
	for (const Step& step : steps) {
		std::string path = std::string("/dev/bus/usb/") + step.relative;
		if (step.plug) {
			root.Plug(step.relative);
			present.insert(path);
		} else {
			root.Unplug(step.relative);
			present.erase(path);
		}
		// One step at a time, so that the last event belongs to this step.
		ASSERT_TRUE(roster.WaitForEvents(++events)) << step.relative;
		RecordingRoster::Event last = roster.Events().back();
		EXPECT_EQ(last.kind, step.plug ? Kind::kAdded : Kind::kRemoved) << step.relative;
		EXPECT_EQ(last.path, path);
	}
	roster.Stop();
	std::vector<std::string> withdrawn = paths(roster.Events(Kind::kRemoved));
	// What remains is Stop's share: 24 + 4 - 6 = 22 devices.
	withdrawn.erase(withdrawn.begin(), withdrawn.begin() + 6); // the six unplugs above
	EXPECT_EQ(std::set<std::string>(withdrawn.begin(), withdrawn.end()), present);
	// The set above would hide a device withdrawn twice; the size does not.
	EXPECT_EQ(withdrawn.size(), present.size());
}

// A rename within the tree or into it changes nothing in the roster. Only creations and removals
// count, even where the names on disk have moved on.
TEST_F(RosterTest, MovedEntriesAreNeitherAddedNorRenamed)
{
	root.MakeDir("0");
	root.Plug("0/1");
	roster.Start();
	ASSERT_EQ(roster.CountEvents(), 1u);

	root.MoveIn("0/2");
	ASSERT_EQ(rename(root.Host("0/1").c_str(), root.Host("0/9").c_str()), 0);
	// A marker: as this is the second event, neither of the two moves before it caused one.
	root.Plug("0/3");
	ASSERT_TRUE(roster.WaitForEvents(2));
	EXPECT_EQ(roster.Events().at(1).path, "/dev/bus/usb/0/3");

	// The renamed device still stands under its old name; its removal notice carries its
	// node, so it is withdrawn all the same.
	root.Unplug("0/9");
	ASSERT_TRUE(roster.WaitForEvents(3));
	EXPECT_EQ(roster.Events().at(2).kind, Kind::kRemoved);
	// The path reported is the one under which the device was offered.
	EXPECT_EQ(roster.Events().at(2).path, "/dev/bus/usb/0/1");
	roster.Stop();
	// 0/2, which was moved in, was never offered.
	EXPECT_THAT(paths(roster.Events(Kind::kAdded)), ElementsAre("/dev/bus/usb/0/1", "/dev/bus/usb/0/3"));
}

// A roster can be started again after Stop, and it then walks the tree afresh with new device
// objects.
TEST_F(RosterTest, StopWithdrawsEachDeviceThenStartOffersNewOnes)
{
	root.MakeDir("0");
	root.Plug("0/1");
	root.Plug("0/2");
	roster.Start();
	ASSERT_EQ(roster.Events(Kind::kAdded).size(), 2u);

	size_t mark = Journal::Get().Entries().size();
	roster.Stop();
	std::vector<std::string> teardown = entries_since(mark);
	EXPECT_EQ(teardown.size(), 6u); // two stops, two removals, two deletions
	EXPECT_EQ(count_prefix(teardown, "removed "), 2u);
	expect_each_removal_closes(teardown);
	EXPECT_THAT(roster.HeldDevices(), IsEmpty());

	roster.Start();
	// The same two files offered a second time: 2 + 2.
	EXPECT_EQ(roster.Events(Kind::kAdded).size(), 4u);
	EXPECT_EQ(Journal::Get().Count("opened /dev/bus/usb/0/1"), 2u)
	    << "a new device object opens the node again";
	EXPECT_EQ(Journal::Get().Count("opened /dev/bus/usb/0/2"), 2u);
	EXPECT_EQ(roster.HeldDevices().size(), 2u);
	roster.Stop();
	EXPECT_EQ(roster.Events(Kind::kRemoved).size(), 4u);
}

// Holding the looper keeps the three creation notices in its queue. Stop must end the looper
// without working through them.
TEST_F(RosterTest, StopWhileNoticesWaitHandlesNoneOfThem)
{
	root.MakeDir("0");
	roster.Start();
	ASSERT_TRUE(roster.LockLooper());
	root.Plug("0/1");
	root.Plug("0/2");
	root.Plug("0/3");
	// Stop with the lock still held from before the plugs: the quit releases it, and the
	// notices that wait are never handled.
	roster.Stop();
	EXPECT_EQ(roster.CountEvents(), 0u);
	// The nodes were not even opened, so no device was made and dropped unseen.
	EXPECT_EQ(count_prefix(Journal::Get().Entries(), "opened "), 0u);
	EXPECT_FALSE(roster.LockLooper());
}

// The two ways in which the root can be missing, each with the exact text expected on standard
// error.
struct MissingCase {
	const char* label;
	bool missingParent;
	const char* diagnostic;
};

class MissingRootTest : public ::testing::TestWithParam<MissingCase> {};

// Start must survive a missing root: the looper runs, but with nothing to watch. A root that
// appears later is not picked up.
TEST_P(MissingRootTest, StartsWithoutATreeAndReportsNothing)
{
	Journal::Get().Clear();
	// withRoot is false in both rows; the parameter decides whether the parent directory is
	// missing too.
	UsbRoot root(false, GetParam().missingParent);
	JournalObserver observer;
	RecordingRoster roster;

	StderrCapture capture;
	roster.Start();
	// Compared whole, so any extra message fails the test as well.
	EXPECT_EQ(capture.Finish(), GetParam().diagnostic);
	EXPECT_TRUE(roster.LockLooper()) << "the looper runs all the same";
	roster.UnlockLooper();

	root.CreateRoot();
	root.MakeDir("0");
	// A complete, valid device that would be offered if anything were watching.
	root.Plug("0/1");
	roster.Stop();
	EXPECT_EQ(roster.CountEvents(), 0u);
	EXPECT_THAT(Journal::Get().Entries(), IsEmpty()) << "nothing watched, nothing opened";
	Journal::Get().Clear();
}

INSTANTIATE_TEST_SUITE_P(Roster, MissingRootTest,
                         ::testing::Values(MissingCase{"EntryFails", true, "BLAGHR!"},
                                           MissingCase{"DirectoryMissing", false, ""}),
                         [](const auto& info) { return std::string(info.param.label); });

// The parameter is how many times the destroying thread has locked the looper beforehand.
class DestroyRunningTest : public ::testing::TestWithParam<int> {};

// Destroys a roster without a Stop. Its devices must be deleted and its watches ended, with no
// call to DeviceRemoved.
TEST_P(DestroyRunningTest, DeletesDevicesWithoutDeviceRemoved)
{
	Journal::Get().Clear();
	UsbRoot root;
	JournalObserver observer;
	root.MakeDir("0");
	root.Plug("0/1");
	root.Plug("0/2");

	// On the heap, so that it can be destroyed at a chosen point while the observer and the
	// directory still exist.
	auto roster = std::make_unique<RecordingRoster>();
	roster->Start();
	root.Plug("0/3");
	// Two devices from the walk and one from a notice, so both kinds are in the tree when it goes.
	ASSERT_TRUE(roster->WaitForEvents(3));
	// The destroying thread may already hold the looper, at any depth.
	for (int i = 0; i < GetParam(); i++)
		ASSERT_TRUE(roster->LockLooper());
	roster.reset();

	Journal& journal = Journal::Get();
	// The recording part of the object is gone before the base dismantles the tree, so the devices
	// close without a "removed" entry.
	EXPECT_EQ(count_prefix(journal.Entries(), "removed "), 0u);
	for (const char* path : {"/dev/bus/usb/0/1", "/dev/bus/usb/0/2", "/dev/bus/usb/0/3"})
		EXPECT_EQ(journal.Count(std::string("closed ") + path), 1u) << path;
	// The watches of the root and of directory 0.
	EXPECT_EQ(count_prefix(journal.Entries(), "stop "), 2u);
	Journal::Get().Clear();
}

// Gives the test names Held0 and Held2; the second covers a nested lock.
INSTANTIATE_TEST_SUITE_P(Roster, DestroyRunningTest, ::testing::Values(0, 2),
                         [](const auto& info) { return "Held" + std::to_string(info.param); });

} // namespace
