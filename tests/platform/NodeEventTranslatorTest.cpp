// The translation of inotify events into node monitor notices, without a file system: each
// case is a few reads of events against a table of entries that the fake lstat and scan
// answer from, with the notices, the directory registry changes and the names the
// translator knows afterwards.
//
// Every case starts from three watched directories on device 7:
//   watch 1: /dev/bus/usb/0   (host /h/usb/0,   node 100), knowing "1" (node 201) and "d" (301)
//   watch 2: /dev/bus/usb/1   (host /h/usb/1,   node 110), knowing nothing
//   watch 3: /dev/bus/usb/0/d (host /h/usb/0/d, node 301), knowing nothing

#include <AppDefs.h>
#include <Message.h>
#include <NodeEventTranslator.h>
#include <NodeMonitor.h>
#include <TypeConstants.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {

// Readable failures.
void PrintTo(const NodeNotice& notice, std::ostream* out)
{
	*out << "{opcode " << notice.opcode << " device " << notice.device << " directory " << notice.directory
	     << " from " << notice.fromDirectory << " to " << notice.toDirectory << " node " << notice.node
	     << " name \"" << notice.name << "\" watches";
	for (int wd : notice.watches)
		*out << " " << wd;
	*out << " ready \"" << notice.readyPath << "\"}";
}

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the type it prints, here platform. Moved into the anonymous namespace below, it would not be
// found and failures would fall back to a dump of bytes.
void PrintTo(const DirectoryChange& change, std::ostream* out)
{
	// Indexed by the value of change.kind, so the strings must stay in the order of the
	// enumerators; a kind added there without a string here would read past the array.
	const char* kinds[] = {"remember", "forget", "move"};
	*out << "{" << kinds[change.kind] << " " << change.device << ":" << change.node << " " << change.path
	     << " -> " << change.newPath << "}";
}

} // namespace platform

namespace {

using platform::DirectoryChange;
using platform::InotifyEvent;
using platform::NodeNotice;

// Stamped both on what the fake lstat returns and on the starting watches, so an entry and the
// directory it lies in agree on their device.
const dev_t kDevice = 7;
// Stands for two things in the expected notices: a directory outside the watches, as the far end
// of a move, and a node the translator had no way to learn.
const int64 kUnknown = -1;

// One row of the pretend file system. The path is the full host path without a trailing slash,
// since Stat compares it whole and Scan cuts the leaf name out of it.
struct Entry {
	const char* hostPath;
	ino_t node;
	// Holds the file type bits without permissions: Stat adds those, and Scan compares the value
	// directly with S_IFCHR.
	mode_t type; // S_IFCHR, S_IFREG, S_IFDIR
};

// lstat and scan from a table of entries.
class TableFileSystem : public platform::NodeEventFileSystem {
public:
	// Replaced as a whole at the start of a read, so an entry that a later read doesn't repeat is
	// gone by then.
	std::vector<Entry> entries;
	// Nodes refused for their permissions that open now: each is taken once.
	std::set<std::string> refused;

	// The erase is what makes an offer happen once: the first call for a path returns true, a
	// second finds nothing left and returns false. The case with two IN_ATTRIB events for "1"
	// rests on this.
	bool TakeRefused(const std::string& hostPath) override { return refused.erase(hostPath) != 0; }
	// Unlike TakeRefused it reports nothing, and forgetting a path that was not refused changes
	// nothing.
	void ForgetRefused(const std::string& hostPath) override { refused.erase(hostPath); }

	// Answers like lstat on the table: false means no such entry and leaves *st as it was. The
	// first row with the path wins, so a path listed twice would hide its second row.
	bool Stat(const std::string& hostPath, struct stat* st) override
	{
		for (const Entry& entry : entries) {
			if (hostPath == entry.hostPath) {
				*st = {};
				st->st_dev = kDevice;
				st->st_ino = entry.node;
				st->st_mode = entry.type | 0644;
				return true;
			}
		}
		return false;
	}

	// Lists the direct children of a directory, as a rescan after an overflow needs them. In the
	// overflow case watch 1 knew "1" as 201 and "d" as 301; the scan gives "1" as 206, "7" as 207
	// and "d" as 301. So "1" is removed and created again, "7" is created, and "d" stays without a
	// notice.
	bool Scan(const std::string& hostPath, std::map<std::string, ino_t>* names,
	          std::vector<std::string>* characterDevices) override
	{
		for (const Entry& entry : entries) {
			std::string path = entry.hostPath;
			// Three conditions keep a row: it is longer than the directory plus a slash, it starts
			// with exactly that, and no further slash follows. For /h/usb/0 the leaf starts at
			// index 9: /h/usb/0/7 is kept as "7", while /h/usb/0/d/8 has a slash at index 10 and
			// is left to the scan of /h/usb/0/d.
			if (path.size() <= hostPath.size() + 1 ||
			    path.compare(0, hostPath.size() + 1, hostPath + "/") != 0 ||
			    path.find('/', hostPath.size() + 1) != std::string::npos)
				continue;
			std::string leaf = path.substr(hostPath.size() + 1);
			(*names)[leaf] = entry.node;
			// Character devices are listed a second time because they alone get a path to wait
			// for: in the overflow case "7" is created with one, the regular file "8" without.
			if (entry.type == S_IFCHR)
				characterDevices->push_back(leaf);
		}
		// A directory without rows is still a successful, empty scan, not a failure. That is why
		// an overflow turns known names that the table lacks into removals, as with "d" in the
		// last case.
		return true;
	}
};

// An inotify event in a form short enough for the table; the test copies it field by field into an
// InotifyEvent. An overflow has wd -1, as it belongs to no single watch.
struct Event {
	int wd;
	uint32 mask;
	// Pairs an IN_MOVED_FROM with its IN_MOVED_TO: equal numbers make one move. Events that are
	// not part of a move carry 0.
	uint32 cookie;
	const char* name;
};

// A node number told to the translator from outside the event stream, for a name in the directory
// of watch wd. The watch must exist when the hint is given.
struct Hint {
	int wd;
	const char* leaf;
	ino_t node;
};

// One batch of events with the state around it. The test applies it in a fixed order: entries and
// refusals, hintsBefore, BeginRead, hintsAfter, then the translation of each event.
struct Read {
	std::vector<Entry> entries;    // what the file system holds during this read
	std::vector<Hint> hintsBefore; // taken before the read begins
	std::vector<Hint> hintsAfter;  // taken after its lstats, before its translation
	std::vector<Event> events;
	// Added to what earlier reads left over, unlike entries, which replace. A refusal therefore
	// lasts across reads until it is taken or forgotten.
	std::vector<std::string> refused = {}; // refused for their permissions, opening now
};

// A scenario and its expected outcome. Notices and directory changes are gathered over all its
// reads and compared in order; names and hints are compared once, after the last read.
struct Case {
	const char* what;
	std::vector<Read> reads;
	std::vector<NodeNotice> notices;
	std::vector<DirectoryChange> directories;
	// The names each listed watch knows at the end.
	std::map<int, std::map<std::string, ino_t>> names;
	// Hints left at the end for watch 1, by name (the nodes, oldest first).
	std::map<std::string, std::vector<ino_t>> hints = {};
	// Whether watch 2 still exists at the end.
	bool secondWatched = true;
};

void PrintTo(const Case& c, std::ostream* out)
{
	*out << c.what;
}

// Leaves the node at its default even where the translator learns it, because a creation message
// has no node field. A non-empty ready path is expected for character devices that the lstat or
// scan found.
NodeNotice created(int wd, int64 directory, const char* name, const char* ready = "")
{
	NodeNotice notice;
	notice.opcode = B_ENTRY_CREATED;
	notice.device = kDevice;
	notice.directory = directory;
	notice.name = name;
	notice.watches = {wd};
	notice.readyPath = ready;
	return notice;
}

// The node is the one known for the name before the event, since the entry itself can no longer be
// looked at; kUnknown if there was none.
NodeNotice removed(int wd, int64 directory, int64 node, const char* name)
{
	NodeNotice notice;
	notice.opcode = B_ENTRY_REMOVED;
	notice.device = kDevice;
	notice.directory = directory;
	notice.node = node;
	notice.name = name;
	notice.watches = {wd};
	return notice;
}

// The name is the one after the move: renaming "1" to "one" expects "one". Watches lists the
// source before the destination, and a rename within one directory names its watch once.
NodeNotice moved(std::vector<int> watches, int64 from, int64 to, const char* name, int64 node)
{
	NodeNotice notice;
	notice.opcode = B_ENTRY_MOVED;
	notice.device = kDevice;
	notice.fromDirectory = from;
	notice.toDirectory = to;
	notice.name = name;
	notice.node = node;
	notice.watches = std::move(watches);
	return notice;
}

// Builds a watch on kDevice without hints. A test that needs another device overwrites the field
// before it adds the watch.
platform::WatchedDirectory watched(ino_t node, const char* bePath, const char* hostPath,
                                   std::map<std::string, ino_t> names)
{
	platform::WatchedDirectory watch;
	watch.device = kDevice;
	watch.node = node;
	watch.bePath = bePath;
	watch.hostPath = hostPath;
	watch.names = std::move(names);
	return watch;
}

// Rows are positional: description, reads, notices, directory changes, names, hints,
// secondWatched. Within a read: entries, hintsBefore, hintsAfter, events, refused. A swapped pair
// of empty braces still compiles, so count them when adding a row. As an example, take the kept
// hint: read 1 sees node 202 by lstat, and the hint 209 stays queued. In read 2 the deletion
// reports 202 and the new creation takes 209, though no entry exists. The deletion in read 3 can
// then report 209.
const Case kCases[] = {
    {"a device node plugged is noticed with its path to wait for",
     {{{{"/h/usb/0/2", 202, S_IFCHR}}, {}, {}, {{1, IN_CREATE, 0, "2"}}}},
     {created(1, 100, "2", "/h/usb/0/2")},
     {},
     {{1, {{"1", 201}, {"2", 202}, {"d", 301}}}}},
    {"a regular file has nothing to wait for",
     {{{{"/h/usb/1/5", 205, S_IFREG}}, {}, {}, {{2, IN_CREATE, 0, "5"}}}},
     {created(2, 110, "5")},
     {},
     {{2, {{"5", 205}}}}},
    {"a removal names the node the scan saw",
     {{{}, {}, {}, {{1, IN_DELETE, 0, "1"}}}},
     {removed(1, 100, 201, "1")},
     {},
     {{1, {{"d", 301}}}}},
    {"a removal of a name never seen has no node",
     {{{}, {}, {}, {{2, IN_DELETE, 0, "9"}}}},
     {removed(2, 110, kUnknown, "9")},
     {},
     {{2, {}}}},
    {"an entry created and removed within one read is not looked at: what has its name is a successor",
     {{{{"/h/usb/1/4", 404, S_IFCHR}}, {}, {}, {{2, IN_CREATE, 0, "4"}, {2, IN_DELETE, 0, "4"}}}},
     {created(2, 110, "4"), removed(2, 110, kUnknown, "4")},
     {},
     {{2, {}}}},
    {"an entry gone before the lstat is created without a node",
     {{{}, {}, {}, {{2, IN_CREATE, 0, "4"}}}, {{}, {}, {}, {{2, IN_DELETE, 0, "4"}}}},
     {created(2, 110, "4"), removed(2, 110, kUnknown, "4")},
     {},
     {{2, {}}}},
    {"a creation the scan saw already, with the same node, is nothing new",
     {{{{"/h/usb/0/1", 201, S_IFCHR}}, {}, {}, {{1, IN_CREATE, 0, "1"}}}},
     {},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"a creation the scan saw whose entry was replaced since keeps the scan's node",
     {{{{"/h/usb/0/1", 209, S_IFCHR}}, {}, {}, {{1, IN_CREATE, 0, "1"}}}},
     {created(1, 100, "1", "/h/usb/0/1")},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"a subdirectory made is remembered by the registry",
     {{{{"/h/usb/1/sub", 500, S_IFDIR}}, {}, {}, {{2, IN_CREATE | IN_ISDIR, 0, "sub"}}}},
     {created(2, 110, "sub")},
     {{DirectoryChange::kRemember, kDevice, 500, "/dev/bus/usb/1/sub", ""}},
     {{2, {{"sub", 500}}}}},
    {"a subdirectory removed is forgotten by the registry",
     {{{}, {}, {}, {{1, IN_DELETE | IN_ISDIR, 0, "d"}}}},
     {removed(1, 100, 301, "d")},
     {{DirectoryChange::kForget, kDevice, 301, "/dev/bus/usb/0/d", ""}},
     {{1, {{"1", 201}}}}},
    {"a rename within a directory is one move with the entry's node",
     {{{{"/h/usb/0/one", 201, S_IFCHR}}, {}, {}, {{1, IN_MOVED_FROM, 5, "1"}, {1, IN_MOVED_TO, 5, "one"}}}},
     {moved({1}, 100, 100, "one", 201)},
     {},
     {{1, {{"d", 301}, {"one", 201}}}}},
    {"a move between two watched directories is one notice for the targets of both",
     {{{{"/h/usb/1/1", 201, S_IFCHR}}, {}, {}, {{1, IN_MOVED_FROM, 7, "1"}, {2, IN_MOVED_TO, 7, "1"}}}},
     {moved({1, 2}, 100, 110, "1", 201)},
     {},
     {{1, {{"d", 301}}}, {2, {{"1", 201}}}}},
    {"a move out of every watch goes to directory -1",
     {{{}, {}, {}, {{1, IN_MOVED_FROM, 9, "1"}}}},
     {moved({1}, 100, kUnknown, "1", 201)},
     {},
     {{1, {{"d", 301}}}}},
    {"a move in from outside every watch comes from directory -1 with the arrival's node",
     {{{{"/h/usb/1/x", 600, S_IFCHR}}, {}, {}, {{2, IN_MOVED_TO, 11, "x"}}}},
     {moved({2}, kUnknown, 110, "x", 600)},
     {},
     {{2, {{"x", 600}}}}},
    {"a watched directory renamed takes its watch along",
     {{{{"/h/usb/0/e", 301, S_IFDIR}},
       {},
       {},
       {{1, IN_MOVED_FROM | IN_ISDIR, 13, "d"}, {1, IN_MOVED_TO | IN_ISDIR, 13, "e"}}},
      {{{"/h/usb/0/e/5", 505, S_IFCHR}}, {}, {}, {{3, IN_CREATE, 0, "5"}}}},
     {moved({1}, 100, 100, "e", 301), created(3, 301, "5", "/h/usb/0/e/5")},
     {{DirectoryChange::kMove, 0, 0, "/dev/bus/usb/0/d", "/dev/bus/usb/0/e"}},
     {{1, {{"1", 201}, {"e", 301}}}, {3, {{"5", 505}}}}},
    {"a watched directory moved out of sight loses its paths and looks at nothing more",
     {{{}, {}, {}, {{1, IN_MOVED_FROM | IN_ISDIR, 15, "d"}}},
      {{{"/h/usb/0/d/5", 505, S_IFCHR}}, {}, {}, {{3, IN_CREATE, 0, "5"}}}},
     {moved({1}, 100, kUnknown, "d", 301), created(3, 301, "5")},
     {{DirectoryChange::kMove, 0, 0, "/dev/bus/usb/0/d", ""}},
     {{1, {{"1", 201}}}, {3, {}}}},
    {"IN_IGNORED ends a watch: later events of it are dropped",
     {{{}, {}, {}, {{2, IN_IGNORED, 0, ""}}},
      {{{"/h/usb/1/z", 700, S_IFCHR}}, {}, {}, {{2, IN_CREATE, 0, "z"}}}},
     {},
     {},
     {},
     {},
     false},
    {"events of unknown watches and without a name are dropped",
     {{{{"/h/usb/0/q", 800, S_IFCHR}}, {}, {}, {{42, IN_CREATE, 0, "q"}, {1, IN_CREATE, 0, ""}}}},
     {},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"an overflow rescans: what changed meanwhile becomes removals, then creations",
     {{{{"/h/usb/0/1", 206, S_IFCHR},
        {"/h/usb/0/7", 207, S_IFCHR},
        {"/h/usb/0/d", 301, S_IFDIR},
        {"/h/usb/0/d/8", 208, S_IFREG}},
       {{1, "7", 999}},
       {},
       {{-1, IN_Q_OVERFLOW, 0, ""}}}},
     {removed(1, 100, 201, "1"), created(1, 100, "1", "/h/usb/0/1"), created(1, 100, "7", "/h/usb/0/7"),
      created(3, 301, "8")},
     {},
     {{1, {{"1", 206}, {"7", 207}, {"d", 301}}}, {2, {}}, {3, {{"8", 208}}}}},
    {"a hint taken before the read wins over the lstat, which may see a successor",
     {{{{"/h/usb/0/2", 208, S_IFCHR}}, {{1, "2", 202}}, {}, {{1, IN_CREATE, 0, "2"}}}},
     {created(1, 100, "2", "/h/usb/0/2")},
     {},
     {{1, {{"1", 201}, {"2", 202}, {"d", 301}}}}},
    {"a hint stands in for an lstat that found nothing",
     {{{}, {{1, "2", 202}}, {}, {{1, IN_CREATE, 0, "2"}}}, {{}, {}, {}, {{1, IN_DELETE, 0, "2"}}}},
     {created(1, 100, "2"), removed(1, 100, 202, "2")},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"a hint taken after the lstat that saw the same node is used up",
     {{{{"/h/usb/0/2", 202, S_IFCHR}}, {}, {{1, "2", 202}}, {{1, IN_CREATE, 0, "2"}}}},
     {created(1, 100, "2", "/h/usb/0/2")},
     {},
     {{1, {{"1", 201}, {"2", 202}, {"d", 301}}}}},
    {"a hint taken after the lstat that saw another node waits for the next creation of the name",
     {{{{"/h/usb/0/2", 202, S_IFCHR}}, {}, {{1, "2", 209}}, {{1, IN_CREATE, 0, "2"}}}},
     {created(1, 100, "2", "/h/usb/0/2")},
     {},
     {{1, {{"1", 201}, {"2", 202}, {"d", 301}}}},
     {{"2", {209}}}},
    {"that kept hint names the successor whose entry is gone by its own creation",
     {{{{"/h/usb/0/2", 202, S_IFCHR}}, {}, {{1, "2", 209}}, {{1, IN_CREATE, 0, "2"}}},
      {{}, {}, {}, {{1, IN_DELETE, 0, "2"}, {1, IN_CREATE, 0, "2"}}},
      {{}, {}, {}, {{1, IN_DELETE, 0, "2"}}}},
     {created(1, 100, "2", "/h/usb/0/2"), removed(1, 100, 202, "2"), created(1, 100, "2"),
      removed(1, 100, 209, "2")},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"a hint of the node the translator knows for the name is not kept",
     {{{}, {{1, "1", 201}, {1, "9", 900}, {1, "9", 900}}, {}, {}}},
     {},
     {},
     {{1, {{"1", 201}, {"d", 301}}}},
     {{"9", {900}}}},
    {"a node refused for its permissions whose mode changed is offered again",
     {{{{"/h/usb/0/1", 201, S_IFCHR}}, {}, {}, {{1, IN_ATTRIB, 0, "1"}}, {"/h/usb/0/1"}}},
     {removed(1, 100, 201, "1"), created(1, 100, "1", "/h/usb/0/1")},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"it is offered once, however often its attributes change",
     {{{{"/h/usb/0/1", 201, S_IFCHR}},
       {},
       {},
       {{1, IN_ATTRIB, 0, "1"}, {1, IN_ATTRIB, 0, "1"}},
       {"/h/usb/0/1"}}},
     {removed(1, 100, 201, "1"), created(1, 100, "1", "/h/usb/0/1")},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    // usbfs numbers come round again: the refusal was of the node that went, not of its name.
    {"a refused node that is removed is forgotten: the next node of its name whose mode changes says nothing",
     {{{}, {}, {}, {{1, IN_DELETE, 0, "1"}}, {"/h/usb/0/1"}},
      {{{"/h/usb/0/1", 202, S_IFCHR}}, {}, {}, {{1, IN_CREATE, 0, "1"}, {1, IN_ATTRIB, 0, "1"}}}},
     {removed(1, 100, 201, "1"), created(1, 100, "1", "/h/usb/0/1")},
     {},
     {{1, {{"1", 202}, {"d", 301}}}}},
    {"attribute changes of a node nobody refused, an unknown name or a directory say nothing",
     {{{{"/h/usb/0/1", 201, S_IFCHR}, {"/h/usb/0/7", 207, S_IFCHR}},
       {},
       {},
       {{1, IN_ATTRIB, 0, "1"}, {1, IN_ATTRIB, 0, "7"}, {1, IN_ATTRIB | IN_ISDIR, 0, "d"}},
       {"/h/usb/0/7", "/h/usb/0/d"}}},
     {},
     {},
     {{1, {{"1", 201}, {"d", 301}}}}},
    {"an overflow drops every hint: the scan saw for itself",
     {{{{"/h/usb/0/1", 201, S_IFCHR}}, {{1, "2", 202}}, {}, {{-1, IN_Q_OVERFLOW, 0, ""}}}},
     {removed(1, 100, 301, "d")},
     {},
     {{1, {{"1", 201}}}}},
};

class NodeEventTranslatorCases : public testing::TestWithParam<Case> {};

// Replays the reads of one case against a fresh translator and table, so cases share no state and
// can run alone or in any order.
TEST_P(NodeEventTranslatorCases, GiveTheirNoticesAndKnowTheirNames)
{
	const Case& c = GetParam();
	TableFileSystem fileSystem;
	// The table is refilled after this line, so the translator must work on this very object and
	// not on a copy. Declared first, the table also outlives the translator.
	platform::NodeEventTranslator translator(fileSystem);
	translator.Add(1, watched(100, "/dev/bus/usb/0", "/h/usb/0", {{"1", 201}, {"d", 301}}));
	translator.Add(2, watched(110, "/dev/bus/usb/1", "/h/usb/1", {}));
	// Node 301 is also that of "d" in watch 1, which is how the two are tied: when "d" is renamed
	// to "e", a creation in watch 3 gets the path /h/usb/0/e/5.
	translator.Add(3, watched(301, "/dev/bus/usb/0/d", "/h/usb/0/d", {}));

	// ASSERT_NE needs a function returning void and leaves just this lambda, not the test. It
	// keeps a hint for a missing watch from being dereferenced.
	auto hint = [&](const Hint& one) {
		platform::WatchedDirectory* watch = translator.Find(one.wd);
		ASSERT_NE(watch, nullptr);
		translator.Hint(*watch, one.leaf, one.node);
	};
	// Shared by all reads of the case; Translate appends to it, so the expected lists run on from
	// one read to the next.
	platform::NodeTranslation all;
	for (const Read& read : c.reads) {
		fileSystem.entries = read.entries;
		// Goes in before any event is translated, since an IN_ATTRIB in this same read may take
		// the refusal.
		fileSystem.refused.insert(read.refused.begin(), read.refused.end());
		for (const Hint& one : read.hintsBefore)
			hint(one);
		// The whole read is built first, because BeginRead and Translate both get the full list:
		// what an event means can depend on others, as with a creation followed by a deletion of
		// the same name.
		std::vector<InotifyEvent> events;
		for (const Event& one : read.events) {
			InotifyEvent event;
			event.wd = one.wd;
			event.mask = one.mask;
			event.cookie = one.cookie;
			event.name = one.name;
			events.push_back(event);
		}
		// Marks the moment of the lstats, so the hints on either side of it are treated
		// differently. Given before, hint 202 beats an lstat that sees 208. Given after an lstat
		// that saw 202, a hint of 202 is used up, and one of 209 is kept for the next creation.
		translator.BeginRead(events);
		for (const Hint& one : read.hintsAfter)
			hint(one);
		// Each index is passed once and in order, also the second half of a move, which must not
		// give a notice of its own.
		for (size_t i = 0; i < events.size(); i++)
			translator.Translate(events, i, &all);
	}

	// Fatal on purpose of the loop below: with fewer notices than expected, indexing would run
	// past the end.
	ASSERT_EQ(all.notices.size(), c.notices.size());
	for (size_t i = 0; i < c.notices.size(); i++)
		EXPECT_EQ(all.notices[i], c.notices[i]) << "notice " << i;
	EXPECT_EQ(all.directories, c.directories);
	// Covers the watches a case lists and no others, so a change of names in an unlisted watch
	// goes unnoticed. The case that ends watch 2 lists none.
	for (const auto& [wd, names] : c.names) {
		platform::WatchedDirectory* watch = translator.Find(wd);
		ASSERT_NE(watch, nullptr) << "watch " << wd;
		EXPECT_EQ(watch->names, names) << "watch " << wd;
	}
	// Reduces the queues to node numbers, oldest first. A name whose queue is empty adds no key,
	// so a used-up hint counts as none. Find(1) is dereferenced directly, which requires that no
	// case ends watch 1.
	std::map<std::string, std::vector<ino_t>> hints;
	for (const auto& [name, queue] : translator.Find(1)->hints) {
		for (const platform::NodeHint& one : queue)
			hints[name].push_back(one.node);
	}
	EXPECT_EQ(hints, c.hints);
	EXPECT_EQ(translator.Find(2) != nullptr, c.secondWatched);
}

// Turns the description into a test name, as GoogleTest wants letters and digits there and no two
// names alike. Other characters are dropped and the next one kept is capitalised: "a removal of a
// name" becomes "ARemovalOfAName". Descriptions that differ just in punctuation would collide.
std::string case_name(const testing::TestParamInfo<Case>& info)
{
	std::string name;
	bool upper = true;
	for (const char* c = info.param.what; *c != '\0'; c++) {
		// The cast matters because isalnum and toupper are undefined for negative values, which a
		// plain char may hold.
		if (isalnum(static_cast<unsigned char>(*c))) {
			name += upper ? char(toupper(static_cast<unsigned char>(*c))) : *c;
			upper = false;
		} else {
			upper = true;
		}
	}
	return name;
}

INSTANTIATE_TEST_SUITE_P(Table, NodeEventTranslatorCases, testing::ValuesIn(kCases), case_name);

// The watch of a directory by its device and node, through additions, a descriptor reused
// for another directory, removals and the end of a watch that inotify reports: each step
// changes the table, then every lookup is checked (-1: no watch), with the descriptors of
// node 500 and the table's own order.
TEST(NodeEventTranslator, FindsTheWatchOfANodeAsTheTableChanges)
{
	// A change to the table. Device and node count for kAdd alone; the other kinds pass zeros.
	// kRemove calls Remove directly, while kIgnored takes the path of an event through BeginRead
	// and Translate.
	struct Op {
		enum Kind { kAdd, kRemove, kIgnored } kind;
		int wd;
		dev_t device;
		ino_t node;
	};
	struct Step {
		const char* what;
		std::vector<Op> ops;
		// The descriptor expected for a device and node: of7at500 is device 7, node 500. Device 9
		// is not watched in any step, so of9at500 stays -1 and shows that a matching node is not
		// enough.
		int of7at500, of8at500, of7at600, of7at700, of9at500;
		// Taken by node number without regard to the device: after the first step it holds 4 of
		// device 7 and 9 of device 8.
		std::set<int> descriptorsOf500;
		std::vector<int> table;
	};
	// Steps build on each other and can't be reordered. Adding 3 for 7:500 beside 4 moves the
	// lookup from 4 to 3. Adding 3 again for 7:700 must also drop its old link to node 500, so
	// that lookup returns to 4 and the set to {4, 9}.
	const Step steps[] = {
	    {"three watches, one node on two devices",
	     {{Op::kAdd, 4, 7, 500}, {Op::kAdd, 9, 8, 500}, {Op::kAdd, 6, 7, 600}},
	     4,
	     9,
	     6,
	     -1,
	     -1,
	     {4, 9},
	     {4, 6, 9}},
	    {"a second watch of the same directory: the lower descriptor",
	     {{Op::kAdd, 3, 7, 500}},
	     3,
	     9,
	     6,
	     -1,
	     -1,
	     {3, 4, 9},
	     {3, 4, 6, 9}},
	    {"descriptor 3 now watches another directory",
	     {{Op::kAdd, 3, 7, 700}},
	     4,
	     9,
	     6,
	     3,
	     -1,
	     {4, 9},
	     {3, 4, 6, 9}},
	    {"a removal", {{Op::kRemove, 4, 0, 0}}, -1, 9, 6, 3, -1, {9}, {3, 6, 9}},
	    {"a watch that inotify ended", {{Op::kIgnored, 9, 0, 0}}, -1, -1, 6, 3, -1, {}, {3, 6}},
	    {"the removal of a descriptor never added", {{Op::kRemove, 42, 0, 0}}, -1, -1, 6, 3, -1, {}, {3, 6}},
	    {"the node watched again", {{Op::kAdd, 11, 8, 500}}, -1, 11, 6, 3, -1, {11}, {3, 6, 11}},
	};

	TableFileSystem fileSystem;
	// Created once outside the loop, so that the table carries over from step to step.
	platform::NodeEventTranslator translator(fileSystem);
	for (const Step& step : steps) {
		SCOPED_TRACE(step.what);
		for (const Op& op : step.ops) {
			if (op.kind == Op::kAdd) {
				platform::WatchedDirectory watch = watched(op.node, "/dev/bus/usb/x", "/h/usb/x", {});
				// Replaces the kDevice that watched() filled in; without this, nodes on device 8
				// would be filed under device 7.
				watch.device = op.device;
				translator.Add(op.wd, std::move(watch));
			} else if (op.kind == Op::kRemove) {
				translator.Remove(op.wd);
			} else {
				// A read of a single event, handled in the same order as in the cases above. The
				// end of a watch changes the table but tells nobody, hence the check for no
				// notices.
				std::vector<InotifyEvent> events(1);
				events[0].wd = op.wd;
				events[0].mask = IN_IGNORED;
				platform::NodeTranslation out;
				translator.BeginRead(events);
				translator.Translate(events, 0, &out);
				EXPECT_TRUE(out.notices.empty());
			}
		}
		// Returns the descriptor found or -1, and checks that the watch and its descriptor belong
		// together. It uses EXPECT because the ASSERT macros can't be used in a function that
		// returns a value.
		auto find = [&](dev_t device, ino_t node) {
			int wd = -1;
			platform::WatchedDirectory* watch = translator.FindByNode(device, node, &wd);
			if (watch == nullptr)
				return -1;
			// Compares addresses: both lookups must lead to the same stored entry, not to equal
			// copies.
			EXPECT_EQ(watch, translator.Find(wd));
			EXPECT_EQ(watch->device, device);
			EXPECT_EQ(watch->node, node);
			return wd;
		};
		EXPECT_EQ(find(7, 500), step.of7at500);
		EXPECT_EQ(find(8, 500), step.of8at500);
		EXPECT_EQ(find(7, 600), step.of7at600);
		EXPECT_EQ(find(7, 700), step.of7at700);
		EXPECT_EQ(find(9, 500), step.of9at500);
		const std::set<int>* descriptors = translator.DescriptorsOf(500);
		EXPECT_EQ(descriptors != nullptr ? *descriptors : std::set<int>{}, step.descriptorsOf500);
		// With no watch left on the node the answer must be null, not an empty set. The comparison
		// above accepts either, so this line tells them apart.
		EXPECT_EQ(descriptors == nullptr, step.descriptorsOf500.empty());
		std::vector<int> table;
		for (const auto& [wd, watch] : translator.Watches())
			table.push_back(wd);
		// Compared as a sequence, so it checks the ascending order of descriptors as well as which
		// ones are present.
		EXPECT_EQ(table, step.table);
		EXPECT_EQ(translator.Count(), step.table.size());
	}
}

// Raw inotify records: a name padded with NULs, an event without a name, and a record whose
// name runs past the end of the read.
TEST(NodeEventTranslator, ParsesRawRecordsAndClipsOneCutShort)
{
	std::vector<char> bytes;
	// Writes a record as the kernel lays it out: the fixed header, then length bytes of name. The
	// length goes into the header unchanged, so shortening the buffer later makes the two
	// disagree.
	auto append = [&bytes](int wd, uint32 mask, uint32 cookie, const char* name, uint32 length) {
		struct inotify_event raw = {};
		raw.wd = wd;
		raw.mask = mask;
		raw.cookie = cookie;
		raw.len = length;
		const char* at = reinterpret_cast<const char*>(&raw);
		bytes.insert(bytes.end(), at, at + sizeof(raw));
		std::string padded(name);
		// The length counts the padding too: "12" takes 16 bytes, 14 of them NUL. Parse has to end
		// the name at the first NUL yet skip all 16 bytes to reach the next record.
		padded.resize(length, '\0');
		bytes.insert(bytes.end(), padded.begin(), padded.end());
	};
	append(4, IN_CREATE, 0, "12", 16);
	append(5, IN_IGNORED, 0, "", 0);
	append(6, IN_MOVED_FROM, 77, "abcdefgh", 16);
	// The header still claims 16 bytes of name while 4 remain, so the name must be bounded by the
	// end of the buffer and not by the length field.
	bytes.resize(bytes.size() - 12); // the last name is cut after "abcd"

	std::vector<InotifyEvent> events;
	platform::NodeEventTranslator::Parse(bytes.data(), bytes.size(), &events);
	// Three events mean that the record cut short is kept with what is left of its name. Fatal,
	// because the lines below index the list.
	ASSERT_EQ(events.size(), 3u);
	EXPECT_EQ(events[0].wd, 4);
	EXPECT_EQ(events[0].mask, uint32(IN_CREATE));
	EXPECT_EQ(events[0].name, "12");
	EXPECT_EQ(events[1].wd, 5);
	EXPECT_EQ(events[1].name, "");
	EXPECT_EQ(events[2].cookie, 77u);
	EXPECT_EQ(events[2].name, "abcd");
}

// The message of each kind of notice: its fields, their types and values, in order.
TEST(NodeEventTranslator, NoticesBecomeMessagesWithTheirFieldsInOrder)
{
	// Fields are compared as text, so one string covers name, type and value, and a failure shows
	// all three.
	struct Expected {
		NodeNotice notice;
		std::vector<std::string> fields; // "name type value"
	};
	// The layouts differ: a creation has no node, a removal puts the node before the name, a move
	// puts it after. The watches and the ready path are set in the notices but must not show up in
	// the messages.
	const Expected cases[] = {
	    {created(1, 100, "2"), {"opcode int32 1", "device int32 7", "directory int64 100", "name string 2"}},
	    {removed(1, 100, 201, "1"),
	     {"opcode int32 2", "device int32 7", "directory int64 100", "node int64 201", "name string 1"}},
	    {moved({1, 2}, kUnknown, 110, "x", 600),
	     {"opcode int32 3", "device int32 7", "from directory int64 -1", "to directory int64 110",
	      "name string x", "node int64 600"}},
	};
	for (const Expected& c : cases) {
		std::unique_ptr<BMessage> message = c.notice.ToMessage();
		ASSERT_NE(message, nullptr);
		EXPECT_EQ(message->what, uint32(B_NODE_MONITOR));
		std::vector<std::string> fields;
		for (int32 i = 0; i < message->CountFields(); i++) {
			BMessage::Field field;
			ASSERT_EQ(message->FieldAt(i, &field), B_OK);
			// A field of a type not handled here stays as its name and a space, which equals no
			// expected string, so a wrong type fails the comparison.
			std::string text = std::string(field.name) + " ";
			if (field.type == B_INT32_TYPE)
				text += "int32 " + std::to_string(field.int32Value);
			else if (field.type == B_INT64_TYPE)
				text += "int64 " + std::to_string(field.int64Value);
			else if (field.type == B_STRING_TYPE)
				text += std::string("string ") + field.stringValue;
			fields.push_back(text);
		}
		// Comparing the whole lists also catches a missing, extra or misplaced field.
		EXPECT_EQ(fields, c.fields) << c.notice.opcode;
	}
}

} // namespace
