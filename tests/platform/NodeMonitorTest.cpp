// The node monitor over real temporary directories: the notices of creations, removals and
// moves with their fields and node numbers, the nodes of entries gone before the monitor
// looked at them (held between its read and its handling), a burst into a small port behind
// a slow handler, watches that stop, and the failures of watch_node.

#include <AppDefs.h>
#include <Directory.h>
#include <Entry.h>
#include <Looper.h>
#include <Message.h>
#include <MessagePort.h>
#include <Messenger.h>
#include <Node.h>
#include <NodeMonitor.h>
#include <NodeMonitorInternal.h>
#include <Path.h>
#include <PathMap.h>
#include <RefusedNodes.h>
#include <StorageDefs.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "TempDir.h"

namespace {

using testing_support::eventually;

const std::chrono::seconds kPatience(30);

// A looper that keeps a copy of every message, in order. Its handler can be held (it then
// waits in MessageReceived, with the looper locked, until released), and a hook can run on
// the looper's thread for each message before it is kept.
class Collector : public BLooper {
public:
	explicit Collector(int32 capacity = 100) : BLooper("collector", B_NORMAL_PRIORITY, capacity) {}

	void MessageReceived(BMessage* message) override
	{
		std::function<void(const BMessage&)> hook;
		{
			std::unique_lock<std::mutex> lock(fLock);
			fChanged.wait(lock, [this] { return !fHeld; });
			hook = fHook;
		}
		if (hook)
			hook(*message);
		std::lock_guard<std::mutex> lock(fLock);
		fMessages.push_back(*message);
		fChanged.notify_all();
	}

	void Hold()
	{
		std::lock_guard<std::mutex> lock(fLock);
		fHeld = true;
	}
	void Release()
	{
		std::lock_guard<std::mutex> lock(fLock);
		fHeld = false;
		fChanged.notify_all();
	}
	void SetHook(std::function<void(const BMessage&)> hook)
	{
		std::lock_guard<std::mutex> lock(fLock);
		fHook = std::move(hook);
	}

	// Waits until count messages have come, for a bounded real time.
	bool WaitFor(size_t count)
	{
		std::unique_lock<std::mutex> lock(fLock);
		return fChanged.wait_for(lock, kPatience, [&] { return fMessages.size() >= count; });
	}
	std::vector<BMessage> Messages()
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fMessages;
	}
	size_t Count()
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fMessages.size();
	}

private:
	std::mutex fLock;
	std::condition_variable fChanged;
	std::vector<BMessage> fMessages;
	std::function<void(const BMessage&)> fHook;
	bool fHeld = false;
};

// The fields of a notice; fields that are missing keep the marker kMissing.
const int64 kMissing = -999;
struct Notice {
	uint32 what = 0;
	int64 opcode = kMissing;
	int64 device = kMissing;
	int64 directory = kMissing;
	int64 node = kMissing;
	int64 from = kMissing;
	int64 to = kMissing;
	std::string name = "(missing)";
};

Notice decode(const BMessage& message)
{
	Notice notice;
	notice.what = message.what;
	int32 value32;
	int64 value64;
	const char* string;
	if (message.FindInt32("opcode", &value32) == B_OK)
		notice.opcode = value32;
	if (message.FindInt32("device", &value32) == B_OK)
		notice.device = value32;
	if (message.FindInt64("directory", &value64) == B_OK)
		notice.directory = value64;
	if (message.FindInt64("node", &value64) == B_OK)
		notice.node = value64;
	if (message.FindInt64("from directory", &value64) == B_OK)
		notice.from = value64;
	if (message.FindInt64("to directory", &value64) == B_OK)
		notice.to = value64;
	if (message.FindString("name", &string) == B_OK)
		notice.name = string;
	return notice;
}

// Holds the monitor thread after its next read of inotify, before it looks at what it read
// (the seam of NodeMonitorInternal.h). Only one read is held per Hold.
class ReadGate {
public:
	ReadGate()
	{
		platform::set_node_monitor_read_hook([state = fState] {
			std::unique_lock<std::mutex> lock(state->lock);
			if (!state->armed)
				return;
			state->armed = false;
			state->held = true;
			state->changed.notify_all();
			state->changed.wait(lock, [&] { return !state->held; });
		});
	}
	~ReadGate()
	{
		platform::set_node_monitor_read_hook({});
		Open();
	}

	void HoldNextRead()
	{
		std::lock_guard<std::mutex> lock(fState->lock);
		fState->armed = true;
	}
	// Waits, for a bounded real time, until the monitor is held.
	bool WaitHeld()
	{
		std::unique_lock<std::mutex> lock(fState->lock);
		return fState->changed.wait_for(lock, kPatience, [&] { return fState->held; });
	}
	void Open()
	{
		std::lock_guard<std::mutex> lock(fState->lock);
		fState->armed = false;
		fState->held = false;
		fState->changed.notify_all();
	}

private:
	// Shared with the hook, which the monitor thread may still be leaving when the gate goes.
	struct State {
		std::mutex lock;
		std::condition_variable changed;
		bool armed = false;
		bool held = false;
	};
	std::shared_ptr<State> fState = std::make_shared<State>();
};

class NodeMonitorTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(fTemp.Path().empty());
		fPrevious = platform::usb_root();
		fRoot = fTemp.Child("usb");
		ASSERT_TRUE(fTemp.MakeDirectories("usb"));
		platform::set_usb_root(fRoot.c_str());
		fCollector = NewCollector();
	}

	void TearDown() override
	{
		for (Collector* collector : fCollectors) {
			collector->Release();
			stop_watching(BMessenger(collector));
			collector->Lock();
			collector->Quit();
		}
		fCollectors.clear();
		platform::set_usb_root(fPrevious.c_str());
	}

	Collector* NewCollector(int32 capacity = 100)
	{
		Collector* collector = new Collector(capacity);
		collector->Run();
		fCollectors.push_back(collector);
		return collector;
	}
	// Quits a collector before the test ends.
	void QuitCollector(Collector* collector)
	{
		collector->Release();
		std::erase(fCollectors, collector);
		collector->Lock();
		collector->Quit();
	}

	std::string Host(const std::string& relative) const
	{
		return relative.empty() ? fRoot : fRoot + "/" + relative;
	}
	static std::string Be(const std::string& relative)
	{
		return relative.empty() ? "/dev/bus/usb" : "/dev/bus/usb/" + relative;
	}

	// The directory's node_ref, met as the roster meets it (a BDirectory of its entry).
	node_ref Met(const std::string& relative)
	{
		BEntry entry(Be(relative).c_str());
		BDirectory directory(&entry);
		node_ref ref;
		EXPECT_EQ(directory.GetNodeRef(&ref), B_OK) << relative;
		return ref;
	}
	status_t Watch(const std::string& relative, Collector* collector)
	{
		node_ref ref = Met(relative);
		return watch_node(&ref, B_WATCH_DIRECTORY, BMessenger(collector));
	}

	struct stat Stat(const std::string& relative)
	{
		struct stat st;
		memset(&st, 0, sizeof(st));
		EXPECT_EQ(lstat(Host(relative).c_str(), &st), 0)
		    << relative << ": " << std::generic_category().message(errno);
		return st;
	}
	void Create(const std::string& relative)
	{
		int fd = open(Host(relative).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0) << relative << ": " << std::generic_category().message(errno);
		close(fd);
	}
	void Remove(const std::string& relative) { ASSERT_EQ(unlink(Host(relative).c_str()), 0) << relative; }

	// The next notice of the collector (the index-th of all), waited for.
	Notice Next(Collector* collector, size_t index)
	{
		if (!collector->WaitFor(index + 1)) {
			ADD_FAILURE() << "notice " << index << " did not come";
			return Notice();
		}
		return decode(collector->Messages()[index]);
	}

	TempDir fTemp{"node-monitor"};
	std::string fRoot;
	std::string fPrevious;
	std::vector<Collector*> fCollectors;
	Collector* fCollector = nullptr;
};

TEST_F(NodeMonitorTest, CreationsAndRemovalsInNestedDirectoriesCarryTheirFields)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/1/2"));
	// An entry present before the watch starts: its removal must know its node too.
	Create("1/2/early");
	const ino_t early = Stat("1/2/early").st_ino;
	for (const char* directory : {"", "1", "1/2"})
		ASSERT_EQ(Watch(directory, fCollector), B_OK) << directory;

	size_t index = 0;
	for (std::string directory : {"1/2", "", "1"}) {
		SCOPED_TRACE("directory '" + directory + "'");
		struct stat parent = Stat(directory);
		std::string relative = directory.empty() ? "dev" : directory + "/dev";
		Create(relative);
		const ino_t node = Stat(relative).st_ino;

		Notice created = Next(fCollector, index++);
		EXPECT_EQ(created.what, uint32(B_NODE_MONITOR));
		EXPECT_EQ(created.opcode, B_ENTRY_CREATED);
		EXPECT_EQ(created.device, int32(parent.st_dev));
		EXPECT_EQ(created.directory, int64(parent.st_ino));
		EXPECT_EQ(created.name, "dev");

		// The notice's fields make an entry_ref that leads to the new entry.
		entry_ref ref(dev_t(created.device), ino_t(created.directory), created.name.c_str());
		BEntry entry(&ref);
		ASSERT_EQ(entry.InitCheck(), B_OK);
		EXPECT_EQ(std::string(entry.Path()), Be(relative));
		struct stat st;
		ASSERT_EQ(entry.GetStat(&st), B_OK);
		EXPECT_EQ(st.st_ino, node);

		Remove(relative);
		Notice removed = Next(fCollector, index++);
		EXPECT_EQ(removed.opcode, B_ENTRY_REMOVED);
		EXPECT_EQ(removed.device, int32(parent.st_dev));
		EXPECT_EQ(removed.directory, int64(parent.st_ino));
		EXPECT_EQ(removed.node, int64(node));
	}

	Remove("1/2/early");
	Notice removed = Next(fCollector, index++);
	EXPECT_EQ(removed.opcode, B_ENTRY_REMOVED);
	EXPECT_EQ(removed.directory, int64(Stat("1/2").st_ino));
	EXPECT_EQ(removed.node, int64(early));
	EXPECT_EQ(fCollector->Count(), index);
}

// An entry met alive by the storage kit (a walk, a stat through an entry_ref) and gone or
// replaced before the monitor could lstat it: the removal names the node that was met, the
// successor keeps its own node and its creation notice, and nothing else changes.
TEST_F(NodeMonitorTest, RemovalNamesTheNodeOfAnEntryMetBeforeTheMonitorLooked)
{
	ASSERT_TRUE(fTemp.MakeDirectories("outside"));
	typedef std::map<std::string, ino_t> Nodes;
	struct Expected {
		int32 opcode;
		std::string name;
		// The key of the node in Nodes; "" for a creation (no "node"), "-1" for unknown.
		std::string node;
	};
	struct Case {
		const char* what;
		// Made before the watch starts.
		std::vector<std::string> present;
		// Made once the monitor's next read is held, between the watch's start and its scan
		// when duringScan: the read that brings its creation is held.
		std::string trigger;
		bool duringScan;
		// Done while the monitor is held, in the case's directory (relative names).
		std::function<void(const std::string& directory, Nodes& nodes)> whileHeld;
		// Removed once the monitor goes on.
		std::vector<std::string> afterwards;
		std::vector<Expected> expected;
	};
	auto stat_of = [this](const std::string& relative) { return Stat(relative).st_ino; };
	// Keeps the entry's node alive elsewhere, so that a successor cannot reuse its number.
	auto keep = [this](const std::string& relative, const std::string& as) {
		ASSERT_EQ(link(Host(relative).c_str(), fTemp.Child("outside/" + as).c_str()), 0)
		    << std::generic_category().message(errno);
	};
	const Case cases[] = {
	    {"walked with GetNextEntry and GetStat, then gone",
	     {},
	     "e",
	     false,
	     [&](const std::string& directory, Nodes& nodes) {
		     BDirectory walk(Be(directory).c_str());
		     BEntry child;
		     while (walk.GetNextEntry(&child) == B_OK) {
			     struct stat st;
			     ASSERT_EQ(child.GetStat(&st), B_OK);
			     nodes[BPath(&child).Leaf()] = st.st_ino;
		     }
		     ASSERT_EQ(nodes.count("e"), 1u);
		     Remove(directory + "/e");
	     },
	     {},
	     {{B_ENTRY_CREATED, "e", ""}, {B_ENTRY_REMOVED, "e", "e"}}},
	    {"stat through an entry_ref, then replaced",
	     {},
	     "e",
	     false,
	     [&](const std::string& directory, Nodes& nodes) {
		     struct stat parent = Stat(directory);
		     entry_ref ref(parent.st_dev, parent.st_ino, "e");
		     struct stat st;
		     ASSERT_EQ(BEntry(&ref).GetStat(&st), B_OK);
		     nodes["first"] = st.st_ino;
		     keep(directory + "/e", directory + "-first");
		     Remove(directory + "/e");
		     Create(directory + "/e");
		     nodes["second"] = stat_of(directory + "/e");
	     },
	     {"e"},
	     {{B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "first"},
	      {B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "second"}}},
	    {"made, met, replaced and gone again all within one read",
	     {},
	     "t",
	     false,
	     [&](const std::string& directory, Nodes& nodes) {
		     Create(directory + "/e");
		     struct stat st;
		     ASSERT_EQ(BEntry(Be(directory + "/e").c_str()).GetStat(&st), B_OK);
		     nodes["first"] = st.st_ino;
		     keep(directory + "/e", directory + "-first");
		     Remove(directory + "/e");
		     Create(directory + "/e");
		     nodes["second"] = stat_of(directory + "/e");
		     nodes["t"] = stat_of(directory + "/t");
	     },
	     {"e", "t"},
	     {{B_ENTRY_CREATED, "t", ""},
	      {B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "first"},
	      {B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "second"},
	      {B_ENTRY_REMOVED, "t", "t"}}},
	    {"made, replaced and gone within one read, never met: the removal does not name the successor",
	     {},
	     "t",
	     false,
	     [&](const std::string& directory, Nodes& nodes) {
		     Create(directory + "/e");
		     keep(directory + "/e", directory + "-first");
		     Remove(directory + "/e");
		     Create(directory + "/e");
		     nodes["second"] = stat_of(directory + "/e");
		     nodes["t"] = stat_of(directory + "/t");
	     },
	     {"e", "t"},
	     {{B_ENTRY_CREATED, "t", ""},
	      {B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "-1"},
	      {B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "second"},
	      {B_ENTRY_REMOVED, "t", "t"}}},
	    {"never met: the node stays unknown",
	     {},
	     "e",
	     false,
	     [&](const std::string& directory, Nodes&) { Remove(directory + "/e"); },
	     {},
	     {{B_ENTRY_CREATED, "e", ""}, {B_ENTRY_REMOVED, "e", "-1"}}},
	    {"a stat that follows a link tells the target's node, not the link's",
	     {},
	     "t",
	     false,
	     [&](const std::string& directory, Nodes& nodes) {
		     // Made before the link, so that the entry itself is the link, not its target.
		     BEntry link(Be(directory + "/l").c_str(), true);
		     ASSERT_EQ(symlink("t", Host(directory + "/l").c_str()), 0)
		         << std::generic_category().message(errno);
		     struct stat st;
		     ASSERT_EQ(link.GetStat(&st), B_OK);
		     nodes["t"] = stat_of(directory + "/t");
		     ASSERT_EQ(st.st_ino, nodes["t"]);
		     Remove(directory + "/l");
	     },
	     {"t"},
	     {{B_ENTRY_CREATED, "t", ""},
	      {B_ENTRY_CREATED, "l", ""},
	      {B_ENTRY_REMOVED, "l", "-1"},
	      {B_ENTRY_REMOVED, "t", "t"}}},
	    {"made while the watch started, then gone: the scan's node stays",
	     {},
	     "e",
	     true,
	     [&](const std::string& directory, Nodes& nodes) {
		     nodes["e"] = stat_of(directory + "/e");
		     struct stat st;
		     ASSERT_EQ(BEntry(Be(directory + "/e").c_str()).GetStat(&st), B_OK);
		     Remove(directory + "/e");
	     },
	     {},
	     {{B_ENTRY_CREATED, "e", ""}, {B_ENTRY_REMOVED, "e", "e"}}},
	    {"made while the watch started, then replaced and met",
	     {},
	     "e",
	     true,
	     [&](const std::string& directory, Nodes& nodes) {
		     nodes["first"] = stat_of(directory + "/e");
		     keep(directory + "/e", directory + "-first");
		     Remove(directory + "/e");
		     Create(directory + "/e");
		     struct stat st;
		     ASSERT_EQ(BEntry(Be(directory + "/e").c_str()).GetStat(&st), B_OK);
		     nodes["second"] = st.st_ino;
	     },
	     {"e"},
	     {{B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "first"},
	      {B_ENTRY_CREATED, "e", ""},
	      {B_ENTRY_REMOVED, "e", "second"}}},
	    {"stats of a known entry and of one outside every watch invent nothing",
	     {"old"},
	     "t",
	     false,
	     [&](const std::string& directory, Nodes& nodes) {
		     struct stat st;
		     ASSERT_EQ(BEntry(Be(directory + "/old").c_str()).GetStat(&st), B_OK);
		     nodes["old"] = st.st_ino;
		     ASSERT_TRUE(fTemp.WriteFile("outside/" + directory, ""));
		     ASSERT_EQ(BEntry(fTemp.Child("outside/" + directory).c_str()).GetStat(&st), B_OK);
		     nodes["t"] = stat_of(directory + "/t");
	     },
	     {"old", "t"},
	     {{B_ENTRY_CREATED, "t", ""}, {B_ENTRY_REMOVED, "old", "old"}, {B_ENTRY_REMOVED, "t", "t"}}},
	};

	ReadGate gate;
	int number = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::string directory = "case" + std::to_string(number++);
		ASSERT_TRUE(fTemp.MakeDirectories("usb/" + directory));
		const std::string inside = directory + "/";
		for (const std::string& leaf : c.present)
			Create(inside + leaf);
		Collector* collector = NewCollector();
		Nodes nodes;
		if (c.duringScan) {
			gate.HoldNextRead();
			std::string made = Host(directory + "/" + c.trigger);
			platform::set_node_monitor_scan_hook([made](const std::string&) {
				int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
				if (fd >= 0)
					close(fd);
			});
			status_t status = Watch(directory, collector);
			platform::set_node_monitor_scan_hook({});
			ASSERT_EQ(status, B_OK);
		} else {
			ASSERT_EQ(Watch(directory, collector), B_OK);
			gate.HoldNextRead();
			Create(directory + "/" + c.trigger);
		}
		ASSERT_TRUE(gate.WaitHeld());
		c.whileHeld(directory, nodes);
		gate.Open();
		if (HasFatalFailure())
			return;
		// Each removal once the notices before it are in, so that it comes in a read of its
		// own after everything done while the monitor was held.
		size_t removals = 0;
		for (const std::string& leaf : c.afterwards) {
			size_t before = c.expected.size() - c.afterwards.size() + removals++;
			ASSERT_TRUE(collector->WaitFor(before)) << leaf;
			Remove(inside + leaf);
		}
		// A last creation: once its notice is in, nothing else can still come before it.
		ASSERT_TRUE(collector->WaitFor(c.expected.size()));
		Create(directory + "/z");
		ASSERT_TRUE(collector->WaitFor(c.expected.size() + 1));

		std::vector<BMessage> messages = collector->Messages();
		ASSERT_EQ(messages.size(), c.expected.size() + 1);
		for (size_t i = 0; i < c.expected.size(); i++) {
			SCOPED_TRACE("notice " + std::to_string(i));
			const Expected& expected = c.expected[i];
			Notice notice = decode(messages[i]);
			EXPECT_EQ(notice.opcode, expected.opcode);
			EXPECT_EQ(notice.name, expected.name);
			EXPECT_EQ(notice.directory, int64(Stat(directory).st_ino));
			if (expected.node.empty()) {
				EXPECT_EQ(notice.node, kMissing);
			} else if (expected.node == "-1") {
				EXPECT_EQ(notice.node, -1);
			} else {
				ASSERT_EQ(nodes.count(expected.node), 1u) << expected.node;
				EXPECT_EQ(notice.node, int64(nodes[expected.node])) << expected.node;
			}
		}
		Notice last = decode(messages.back());
		EXPECT_EQ(last.opcode, B_ENTRY_CREATED);
		EXPECT_EQ(last.name, "z");
	}
}

TEST_F(NodeMonitorTest, SubdirectoryRemovedWithFilesInsideGivesEveryRemoval)
{
	ASSERT_EQ(Watch("", fCollector), B_OK);
	ASSERT_EQ(mkdir(Host("sub").c_str(), 0755), 0);
	Notice created = Next(fCollector, 0);
	ASSERT_EQ(created.opcode, B_ENTRY_CREATED);
	ASSERT_EQ(created.name, "sub");

	// As the roster does: an entry from the notice, its directory, its node_ref, a watch.
	entry_ref ref(dev_t(created.device), ino_t(created.directory), created.name.c_str());
	BEntry entry(&ref);
	ASSERT_TRUE(entry.IsDirectory());
	BDirectory directory(&entry);
	node_ref subRef;
	ASSERT_EQ(directory.GetNodeRef(&subRef), B_OK);
	ASSERT_EQ(watch_node(&subRef, B_WATCH_DIRECTORY, BMessenger(fCollector)), B_OK);

	Create("sub/a");
	Create("sub/b");
	ASSERT_TRUE(fCollector->WaitFor(3));
	std::map<std::string, ino_t> nodes = {{"a", Stat("sub/a").st_ino}, {"b", Stat("sub/b").st_ino}};
	const ino_t sub = Stat("sub").st_ino;
	const ino_t root = Stat("").st_ino;

	ASSERT_TRUE(TempDir::RemoveTree(Host("sub")));
	ASSERT_TRUE(fCollector->WaitFor(6));
	std::vector<BMessage> messages = fCollector->Messages();
	ASSERT_EQ(messages.size(), 6u);
	std::set<int64> inside;
	for (size_t i = 3; i < 5; i++) {
		Notice removed = decode(messages[i]);
		EXPECT_EQ(removed.opcode, B_ENTRY_REMOVED);
		EXPECT_EQ(removed.directory, int64(sub));
		inside.insert(removed.node);
	}
	EXPECT_EQ(inside, (std::set<int64>{int64(nodes["a"]), int64(nodes["b"])}));
	Notice last = decode(messages[5]);
	EXPECT_EQ(last.opcode, B_ENTRY_REMOVED);
	EXPECT_EQ(last.directory, int64(root));
	EXPECT_EQ(last.node, int64(sub));

	// Stopping the watch of the vanished directory is harmless, and the root still reports.
	watch_node(&subRef, B_STOP_WATCHING, BMessenger(fCollector));
	Create("after");
	Notice after = Next(fCollector, 6);
	EXPECT_EQ(after.opcode, B_ENTRY_CREATED);
	EXPECT_EQ(after.name, "after");
}

TEST_F(NodeMonitorTest, MovesGiveEntryMovedWithBothDirectories)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/a"));
	ASSERT_TRUE(fTemp.MakeDirectories("usb/b"));
	ASSERT_TRUE(fTemp.MakeDirectories("outside"));
	ASSERT_TRUE(fTemp.WriteFile("outside/k", ""));
	ASSERT_EQ(Watch("a", fCollector), B_OK);
	ASSERT_EQ(Watch("b", fCollector), B_OK);
	const int64 a = int64(Stat("a").st_ino);
	const int64 b = int64(Stat("b").st_ino);
	const int32 device = int32(Stat("a").st_dev);

	Create("a/f");
	ASSERT_EQ(Next(fCollector, 0).opcode, B_ENTRY_CREATED);
	const int64 f = int64(Stat("a/f").st_ino);
	const int64 k = int64(Stat("../outside/k").st_ino);

	struct Case {
		std::string from;
		std::string to;
		int64 fromDirectory;
		int64 toDirectory;
		std::string name;
		int64 node;
	};
	const Case cases[] = {
	    {Host("a/f"), Host("b/g"), a, b, "g", f},
	    {Host("b/g"), Host("b/h"), b, b, "h", f},
	    {Host("b/h"), fTemp.Child("outside/h"), b, -1, "h", f},
	    {fTemp.Child("outside/k"), Host("a/k"), -1, a, "k", k},
	};
	size_t index = 1;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.from + " -> " + c.to);
		ASSERT_EQ(rename(c.from.c_str(), c.to.c_str()), 0);
		Notice moved = Next(fCollector, index++);
		EXPECT_EQ(moved.opcode, B_ENTRY_MOVED);
		EXPECT_EQ(moved.device, device);
		EXPECT_EQ(moved.from, c.fromDirectory);
		EXPECT_EQ(moved.to, c.toDirectory);
		EXPECT_EQ(moved.name, c.name);
		EXPECT_EQ(moved.node, c.node);
	}

	// The entry that moved in is known by its node when it goes.
	Remove("a/k");
	Notice removed = Next(fCollector, index++);
	EXPECT_EQ(removed.opcode, B_ENTRY_REMOVED);
	EXPECT_EQ(removed.directory, a);
	EXPECT_EQ(removed.node, k);
	// One notice per move, even with both directories watched by the same target.
	EXPECT_EQ(fCollector->Count(), index);
}

TEST_F(NodeMonitorTest, BurstIntoASmallPortBehindASlowHandlerLosesNothing)
{
	const int kDirectories = 4;
	const int kFiles = 1000;
	const int32 kCapacity = 10;
	Collector* slow = NewCollector(kCapacity);
	std::map<std::string, ino_t> directories;
	for (int d = 0; d < kDirectories; d++) {
		std::string directory = "bus" + std::to_string(d);
		ASSERT_TRUE(fTemp.MakeDirectories("usb/" + directory));
		ASSERT_EQ(Watch(directory, slow), B_OK);
		directories[directory] = Stat(directory).st_ino;
	}
	auto relative_of = [&](int i) {
		return "bus" + std::to_string(i % kDirectories) + "/" + std::to_string(i);
	};

	// Creations while the handler is held: the port fills and the monitor must wait.
	slow->Hold();
	std::map<std::string, ino_t> nodes; // by "busD/name"
	for (int i = 0; i < kFiles; i++) {
		Create(relative_of(i));
		nodes[relative_of(i)] = Stat(relative_of(i)).st_ino;
	}
	ASSERT_TRUE(eventually([&] { return slow->Port()->Count() == kCapacity; }));
	slow->Release();
	ASSERT_TRUE(slow->WaitFor(kFiles));

	// Removals, again into a held handler.
	slow->Hold();
	for (int i = 0; i < kFiles; i++)
		Remove(relative_of(i));
	ASSERT_TRUE(eventually([&] { return slow->Port()->Count() == kCapacity; }));
	slow->Release();
	ASSERT_TRUE(slow->WaitFor(size_t{2} * kFiles));

	// Creation fields name the entry; removals carry the node that entry had.
	std::map<int64, std::string> directoryNames;
	for (const auto& [name, node] : directories)
		directoryNames[int64(node)] = name;
	std::vector<BMessage> messages = slow->Messages();
	ASSERT_EQ(messages.size(), size_t(2 * kFiles));
	std::set<std::string> created;
	std::multiset<int64> removedNodes;
	std::multiset<int64> expectedNodes;
	for (const auto& [name, node] : nodes)
		expectedNodes.insert(int64(node));
	for (int i = 0; i < 2 * kFiles; i++) {
		Notice notice = decode(messages[i]);
		ASSERT_EQ(notice.opcode, i < kFiles ? B_ENTRY_CREATED : B_ENTRY_REMOVED) << i;
		ASSERT_EQ(directoryNames.count(notice.directory), 1u) << i;
		std::string relative = directoryNames[notice.directory] + "/" + notice.name;
		if (i < kFiles) {
			EXPECT_TRUE(nodes.count(relative) == 1 && created.insert(relative).second) << relative;
		} else {
			EXPECT_EQ(notice.node, int64(nodes[relative])) << relative;
			removedNodes.insert(notice.node);
		}
	}
	EXPECT_EQ(created.size(), size_t(kFiles));
	EXPECT_EQ(removedNodes, expectedNodes);
}

TEST_F(NodeMonitorTest, WatchCallsNeverWaitForAMonitorBlockedOnTheCallersPort)
{
	// The roster's situation: its looper, inside MessageReceived, stops and starts watches
	// while the monitor waits for room in that very looper's full port.
	const int32 kCapacity = 2;
	Collector* looper = NewCollector(kCapacity);
	ASSERT_TRUE(fTemp.MakeDirectories("usb/other"));
	node_ref root = Met("");
	node_ref other = Met("other");
	ASSERT_EQ(watch_node(&root, B_WATCH_DIRECTORY, BMessenger(looper)), B_OK);

	// Shared with the hook, which may still run for queued notices after the test's body.
	struct State {
		std::mutex lock;
		std::condition_variable done;
		bool finished = false;
		bool sawFull = false;
		status_t started = B_ERROR;
		status_t statted = B_ERROR;
		status_t stopped = B_ERROR;
	};
	auto state = std::make_shared<State>();
	looper->SetHook([state, looper, root, other](const BMessage&) {
		{
			std::lock_guard<std::mutex> guard(state->lock);
			if (state->finished)
				return;
		}
		bool full = eventually([&] { return looper->Port()->Count() == kCapacity; });
		status_t start = watch_node(&other, B_WATCH_DIRECTORY, BMessenger(looper));
		// A stat in a watched directory gives the monitor a hint: it must not wait either.
		struct stat st;
		status_t stat = BEntry(Be("f0").c_str()).GetStat(&st);
		status_t stop = watch_node(&root, B_STOP_WATCHING, BMessenger(looper));
		std::lock_guard<std::mutex> guard(state->lock);
		state->sawFull = full;
		state->started = start;
		state->statted = stat;
		state->stopped = stop;
		state->finished = true;
		state->done.notify_all();
	});
	for (int i = 0; i < 20; i++)
		Create("f" + std::to_string(i));

	std::unique_lock<std::mutex> guard(state->lock);
	ASSERT_TRUE(state->done.wait_for(guard, kPatience, [&] { return state->finished; }));
	EXPECT_TRUE(state->sawFull);
	EXPECT_EQ(state->started, B_OK);
	EXPECT_EQ(state->statted, B_OK);
	EXPECT_EQ(state->stopped, B_OK);
}

TEST_F(NodeMonitorTest, StoppedWatchSendsNoMoreNotices)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/a"));
	ASSERT_TRUE(fTemp.MakeDirectories("usb/b"));
	node_ref a = Met("a");
	ASSERT_EQ(watch_node(&a, B_WATCH_DIRECTORY, BMessenger(fCollector)), B_OK);
	// Twice for the same target is one watch.
	ASSERT_EQ(watch_node(&a, B_WATCH_DIRECTORY, BMessenger(fCollector)), B_OK);
	ASSERT_EQ(Watch("b", fCollector), B_OK);

	Create("a/1");
	EXPECT_EQ(Next(fCollector, 0).name, "1");
	ASSERT_EQ(watch_node(&a, B_STOP_WATCHING, BMessenger(fCollector)), B_OK);
	EXPECT_EQ(watch_node(&a, B_STOP_WATCHING, BMessenger(fCollector)), B_BAD_VALUE);

	// Events are handled in order, so once b's notice is in, a's would have come before it.
	Create("a/2");
	Create("b/1");
	Notice next = Next(fCollector, 1);
	EXPECT_EQ(next.directory, int64(Stat("b").st_ino));
	EXPECT_EQ(next.name, "1");

	// stop_watching ends every watch of the target; a new watch then works again.
	ASSERT_EQ(stop_watching(BMessenger(fCollector)), B_OK);
	Create("b/2");
	ASSERT_EQ(watch_node(&a, B_WATCH_DIRECTORY, BMessenger(fCollector)), B_OK);
	Create("a/3");
	Notice again = Next(fCollector, 2);
	EXPECT_EQ(again.directory, int64(Stat("a").st_ino));
	EXPECT_EQ(again.name, "3");
	EXPECT_EQ(fCollector->Count(), 3u);
}

TEST_F(NodeMonitorTest, EveryTargetOfADirectoryGetsItsNoticesAndAQuitOneIsDropped)
{
	Collector* second = NewCollector();
	ASSERT_EQ(Watch("", fCollector), B_OK);
	ASSERT_EQ(Watch("", second), B_OK);
	Create("x");
	EXPECT_EQ(Next(fCollector, 0).name, "x");
	EXPECT_EQ(Next(second, 0).name, "x");

	// A target that quit without stopping its watch: the others go on.
	QuitCollector(second);
	Create("y");
	Create("z");
	EXPECT_EQ(Next(fCollector, 1).name, "y");
	EXPECT_EQ(Next(fCollector, 2).name, "z");
}

TEST_F(NodeMonitorTest, NameMaxNamesAndUnknownNodesAreNoticed)
{
	ASSERT_EQ(Watch("", fCollector), B_OK);
	const std::string longest(NAME_MAX, 'w');
	Create(longest);
	const ino_t node = Stat(longest).st_ino;
	Notice created = Next(fCollector, 0);
	EXPECT_EQ(created.opcode, B_ENTRY_CREATED);
	EXPECT_EQ(created.name, longest);
	entry_ref ref(dev_t(created.device), ino_t(created.directory), created.name.c_str());
	EXPECT_EQ(BEntry(&ref).InitCheck(), B_OK);
	Remove(longest);
	Notice removed = Next(fCollector, 1);
	EXPECT_EQ(removed.opcode, B_ENTRY_REMOVED);
	EXPECT_EQ(removed.node, int64(node));
}

TEST_F(NodeMonitorTest, CharacterDeviceNodesAreNoticed)
{
	// The kind of node the raw USB driver publishes; made like /dev/null, so it opens at once.
	ASSERT_TRUE(fTemp.MakeDirectories("usb/001"));
	ASSERT_EQ(Watch("001", fCollector), B_OK);
	if (mknod(Host("001/002").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
		GTEST_SKIP() << "cannot make a device node here: " << std::generic_category().message(errno);
	const ino_t node = Stat("001/002").st_ino;
	Notice created = Next(fCollector, 0);
	EXPECT_EQ(created.opcode, B_ENTRY_CREATED);
	EXPECT_EQ(created.name, "002");
	entry_ref ref(dev_t(created.device), ino_t(created.directory), created.name.c_str());
	BEntry entry(&ref);
	struct stat st;
	ASSERT_EQ(entry.GetStat(&st), B_OK);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(st.st_ino, node);
	EXPECT_STREQ(BPath(&entry).Path(), "/dev/bus/usb/001/002");
	Remove("001/002");
	EXPECT_EQ(Next(fCollector, 1).node, int64(node));
}

TEST_F(NodeMonitorTest, ANodeRefusedForItsPermissionsIsOfferedAgainWhenTheyChange)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/001"));
	ASSERT_EQ(Watch("001", fCollector), B_OK);
	Create("001/002");
	const ino_t node = Stat("001/002").st_ino;
	ASSERT_EQ(Next(fCollector, 0).opcode, B_ENTRY_CREATED);

	// A change of mode of a node nobody was refused: nothing (the next notice is 003's).
	ASSERT_EQ(chmod(Host("001/002").c_str(), 0600), 0);
	Create("001/003");
	EXPECT_EQ(Next(fCollector, 1).name, "003");

	// Refused, then its mode changes: a removal naming its node, then its creation.
	platform::note_refused_node(Host("001/002"));
	ASSERT_EQ(chmod(Host("001/002").c_str(), 0666), 0);
	Notice removed = Next(fCollector, 2);
	EXPECT_EQ(removed.opcode, B_ENTRY_REMOVED);
	EXPECT_EQ(removed.node, int64(node));
	EXPECT_EQ(removed.directory, int64(Stat("001").st_ino));
	Notice created = Next(fCollector, 3);
	EXPECT_EQ(created.opcode, B_ENTRY_CREATED);
	EXPECT_EQ(created.name, "002");
	EXPECT_EQ(created.directory, int64(Stat("001").st_ino));

	// Offered once: a further change says nothing.
	ASSERT_EQ(chmod(Host("001/002").c_str(), 0644), 0);
	Create("001/004");
	EXPECT_EQ(Next(fCollector, 4).name, "004");
	EXPECT_EQ(fCollector->Count(), 5u);
}

TEST_F(NodeMonitorTest, WatchNodeRefusesWhatItCannotWatch)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/gone"));
	ASSERT_TRUE(fTemp.MakeDirectories("usb/replaced"));
	ASSERT_TRUE(fTemp.MakeDirectories("usb/newcomer"));
	ASSERT_TRUE(fTemp.WriteFile("usb/file", ""));
	BMessenger target(fCollector);
	node_ref root = Met("");

	node_ref gone = Met("gone");
	ASSERT_EQ(rmdir(Host("gone").c_str()), 0);
	// Met, then another directory took its place.
	node_ref replaced = Met("replaced");
	ASSERT_EQ(rmdir(Host("replaced").c_str()), 0);
	ASSERT_EQ(rename(Host("newcomer").c_str(), Host("replaced").c_str()), 0);
	node_ref file;
	ASSERT_EQ(BEntry(Be("file").c_str()).GetNodeRef(&file), B_OK);
	node_ref never(root.device, ino_t(0x7ffffff0));

	struct Case {
		const char* what;
		const node_ref* node;
		uint32 flags;
		BMessenger target;
		status_t status;
	};
	const Case cases[] = {
	    {"no node", nullptr, B_WATCH_DIRECTORY, target, B_BAD_VALUE},
	    {"no target", &root, B_WATCH_DIRECTORY, BMessenger(), B_BAD_VALUE},
	    {"unsupported flags", &root, B_WATCH_STAT, target, B_BAD_VALUE},
	    {"never met", &never, B_WATCH_DIRECTORY, target, B_ENTRY_NOT_FOUND},
	    {"a file", &file, B_WATCH_DIRECTORY, target, B_ENTRY_NOT_FOUND},
	    {"removed", &gone, B_WATCH_DIRECTORY, target, B_ENTRY_NOT_FOUND},
	    {"replaced", &replaced, B_WATCH_DIRECTORY, target, B_ENTRY_NOT_FOUND},
	    {"stop, not watched", &root, B_STOP_WATCHING, target, B_BAD_VALUE},
	    {"stop, never met", &never, B_STOP_WATCHING, target, B_BAD_VALUE},
	};
	for (const Case& c : cases)
		EXPECT_EQ(watch_node(c.node, c.flags, c.target), c.status) << c.what;
	EXPECT_EQ(stop_watching(BMessenger()), B_BAD_VALUE);

	// A target that has quit.
	Collector* quitting = NewCollector();
	BMessenger stale(quitting);
	QuitCollector(quitting);
	EXPECT_EQ(watch_node(&root, B_WATCH_DIRECTORY, stale), B_BAD_VALUE);

	// None of it left a watch behind: the root is still quiet for this target.
	Create("quiet");
	ASSERT_EQ(Watch("replaced", fCollector), B_OK);
	Create("replaced/loud");
	EXPECT_EQ(Next(fCollector, 0).name, "loud");
	EXPECT_EQ(fCollector->Count(), 1u);
}

TEST_F(NodeMonitorTest, QueueOverflowIsReportedAndRescanned)
{
	int maxQueued = 0;
	std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
	if (!(limit >> maxQueued) || maxQueued <= 0 || maxQueued > 65536)
		GTEST_SKIP() << "inotify's queue limit is unknown or too large to overflow here";
	// More events than the monitor's read buffer and the kernel's queue hold together.
	const int kFiles = maxQueued + 12000;

	Collector* slow = NewCollector(4);
	ASSERT_EQ(Watch("", slow), B_OK);
	testing::internal::CaptureStderr();
	slow->Hold();
	for (int i = 0; i < kFiles; i++)
		Create("f" + std::to_string(i));
	slow->Release();
	bool all = eventually([&] {
		// Every name once; a rescan reports only what the monitor did not know.
		return slow->Count() >= size_t(kFiles);
	});
	std::string errors = testing::internal::GetCapturedStderr();
	ASSERT_TRUE(all) << slow->Count() << " of " << kFiles;
	EXPECT_NE(errors.find("overflow"), std::string::npos) << errors;

	std::set<std::string> names;
	for (const BMessage& message : slow->Messages()) {
		Notice notice = decode(message);
		EXPECT_EQ(notice.opcode, B_ENTRY_CREATED);
		EXPECT_TRUE(names.insert(notice.name).second) << notice.name;
	}
	EXPECT_EQ(names.size(), size_t(kFiles));
}

} // namespace
