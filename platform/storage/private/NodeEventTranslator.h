// NodeEventTranslator: turns the events of inotify into the notices of the node monitor.
//
// The translation is pure: events in, notices out. It keeps what inotify does not tell (for
// each watched directory the node number of every entry by name, and the hints of
// NodeMonitorInternal.h), and reaches the file system only through a NodeEventFileSystem that
// it is given (an lstat of an entry that was created or arrived, a scan after an overflow), so
// a test can give it a table of entries instead. What a notice means and the rules for nodes
// and hints are in NodeMonitor.cpp; the fields of the notices in NodeMonitor.h.
//
// Changes of the storage kit's directory registry (a directory created, removed or moved in a
// watched directory) come out as DirectoryChange records, in order, for the caller to apply;
// the notices name the watches whose targets get them, for the caller to post.
//
// Threads: none of its own, no lock. The node monitor calls it with its table lock held.
#pragma once

#include <SupportDefs.h>

#include <sys/stat.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BMessage;

namespace platform {

// What the translator asks of the file system. May block only for file system calls.
class NodeEventFileSystem {
public:
	virtual ~NodeEventFileSystem() = default;
	// lstat of a host path; false when it fails.
	virtual bool Stat(const std::string& hostPath, struct stat* st) = 0;
	// The entries of the directory at the host path by name, each with its own node number,
	// and the names of the character devices among them; false when it cannot be read.
	virtual bool Scan(const std::string& hostPath, std::map<std::string, ino_t>* names,
	                  std::vector<std::string>* characterDevices) = 0;
	// At an attribute change of the node at the host path: true (once) when opening it was
	// refused for its permissions and it opens now (RefusedNodes.h). Default: never.
	virtual bool TakeRefused(const std::string&) { return false; }
	// The entry at the host path is gone: a refusal of its node no longer counts (another
	// node may get its name). Default: nothing.
	virtual void ForgetRefused(const std::string&) {}
};

// The file system itself.
NodeEventFileSystem& host_file_system();

// The entries of a directory by name, each with its own node number (lstat, or the
// directory entry's number when that fails), and the character devices among them when
// characterDevices is not null. Takes fd, a descriptor of the directory open for reading, and
// closes it.
std::map<std::string, ino_t> scan_directory(int fd, std::vector<std::string>* characterDevices);

// A node that another thread saw an entry have.
struct NodeHint {
	ino_t node;
	// How many reads the translator had begun when the hint was taken.
	uint64 reads;
};

struct WatchedDirectory {
	dev_t device = 0;
	ino_t node = 0;
	// Both empty once the directory has moved to where the monitor cannot follow it.
	std::string bePath;
	std::string hostPath;
	std::map<std::string, ino_t> names;
	// Nodes that others saw by name and the monitor may not have, oldest first: each
	// belongs to a creation or arrival of the name still to be handled.
	std::map<std::string, std::deque<NodeHint>> hints;
};

// One inotify event, with what the translator learnt of its entry.
struct InotifyEvent {
	int wd = -1;
	uint32 mask = 0;
	uint32 cookie = 0;
	std::string name;
	// Filled by the translator.
	bool statTried = false;
	bool statOK = false;
	struct stat st {};
	bool consumed = false;
	uint64 read = 0;
};

// One notice for the targets of some watches.
struct NodeNotice {
	static constexpr int64 kNone = -1;

	int32 opcode = 0; // B_ENTRY_CREATED, B_ENTRY_REMOVED or B_ENTRY_MOVED
	uint32 device = 0;
	// B_ENTRY_CREATED and B_ENTRY_REMOVED.
	int64 directory = kNone;
	// B_ENTRY_MOVED: -1 for a directory outside every watch.
	int64 fromDirectory = kNone;
	int64 toDirectory = kNone;
	// B_ENTRY_REMOVED and B_ENTRY_MOVED: -1 when unknown.
	int64 node = kNone;
	std::string name;
	// The watches whose targets get it, in order, without repeats.
	std::vector<int> watches;
	// A character device node to wait for before the notice goes out, or empty.
	std::string readyPath;

	bool operator==(const NodeNotice&) const = default;
	// The message, with its fields in the order NodeMonitor.h gives; null without memory.
	std::unique_ptr<BMessage> ToMessage() const;
};

// A change of the storage kit's directory registry (StorageInternal.h).
struct DirectoryChange {
	enum Kind { kRemember, kForget, kMove };
	Kind kind = kRemember;
	dev_t device = 0;
	ino_t node = 0;
	std::string path;
	// kMove: where it went, or empty when out of sight.
	std::string newPath;

	bool operator==(const DirectoryChange&) const = default;
};

struct NodeTranslation {
	std::vector<NodeNotice> notices;
	std::vector<DirectoryChange> directories;
};

class NodeEventTranslator {
public:
	explicit NodeEventTranslator(NodeEventFileSystem& fileSystem);

	// The table of watches, by inotify watch descriptor.
	WatchedDirectory* Find(int wd);
	// The watch of the directory with this very device and node, or null (*wd its descriptor);
	// the lowest descriptor when several watch it. Looked up by node, not by a walk of the
	// table: every entry that a walk of a watched directory stats asks this.
	WatchedDirectory* FindByNode(dev_t device, ino_t node, int* wd);
	// The descriptors of the watches of directories with this node number (on any device),
	// in order, or null when there is none.
	const std::set<int>* DescriptorsOf(ino_t node) const;
	// Adds the watch, or replaces the one of descriptor wd.
	void Add(int wd, WatchedDirectory watch);
	void Remove(int wd);
	size_t Count() const { return fWatches.size(); }
	// Read-only: the index by node follows Add and Remove.
	const std::map<int, WatchedDirectory>& Watches() const { return fWatches; }

	// Another thread saw the entry leaf of the watch's directory have node: kept as a hint
	// unless the translator knows that node for the name or the latest hint has it already.
	void Hint(WatchedDirectory& watch, const std::string& leaf, ino_t node);

	// The events of one read of inotify, from its raw bytes, appended to events.
	static void Parse(const char* bytes, size_t size, std::vector<InotifyEvent>* events);
	// Begins a read: numbers its events and lstats the entries its creations and arrivals
	// name (not those that are gone again within the read), before any of them is translated.
	void BeginRead(std::vector<InotifyEvent>& events);
	// Turns events[index] of the read begun last into notices and directory changes,
	// appended to out. The departure of a rename uses up its arrival later in the read. An
	// IN_IGNORED ends its watch; an IN_Q_OVERFLOW rescans every watched directory. An
	// IN_ATTRIB of a known entry that the file system's TakeRefused names (a device node
	// refused for its permissions that opens now) becomes its removal and its creation, so
	// that its owner opens it anew.
	void Translate(std::vector<InotifyEvent>& events, size_t index, NodeTranslation* out);

private:
	void _Stat(InotifyEvent& event, const WatchedDirectory& watch);
	ino_t _ArrivalNode(WatchedDirectory& watch, const InotifyEvent& event, const std::string& name);
	void _Created(WatchedDirectory& watch, int wd, InotifyEvent& event, NodeTranslation* out);
	void _Removed(WatchedDirectory& watch, int wd, const InotifyEvent& event, NodeTranslation* out);
	void _Departed(WatchedDirectory& watch, int wd, std::vector<InotifyEvent>& events, size_t index,
	               NodeTranslation* out);
	void _Arrived(WatchedDirectory& watch, int wd, InotifyEvent& event, NodeTranslation* out);
	void _AttributesChanged(WatchedDirectory& watch, int wd, const InotifyEvent& event, NodeTranslation* out);
	void _Resync(NodeTranslation* out);
	void _MoveWatchPaths(const std::string& oldBe, const std::string& oldHost, const std::string& newBe,
	                     const std::string& newHost);

	void _Unindex(int wd, ino_t node);

	NodeEventFileSystem& fFileSystem;
	std::map<int, WatchedDirectory> fWatches;
	// The descriptors of fWatches by the node of their directory.
	std::map<ino_t, std::set<int>> fByNode;
	uint64 fReads = 0;
};

} // namespace platform
