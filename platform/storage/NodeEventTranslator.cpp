/*
 * Turns inotify events into node monitor notices. For each watch descriptor it keeps the names in
 * the directory with their inode numbers, because a removed entry can no longer be asked for its
 * node. A batch goes through Parse, then BeginRead, which numbers the read and stats its arrivals,
 * then Translate for each index in ascending order, since a departure looks ahead for its arrival
 * and consumes it. Translate appends notices and directory path changes to its output, and
 * ToMessage makes a notice into a BMessage. Hint adds nodes seen outside this path, and an
 * overflow rebuilds the names from a scan.
 */
#include "NodeEventTranslator.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/inotify.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "AppDefs.h"
#include "Message.h"
#include "NodeMonitor.h"
#include "RefusedNodes.h"
#include "StorageInternal.h"

namespace platform {

namespace {

// Stands for a node that was never seen. In a notice it becomes -1 where ino_t has 64 bits.
const ino_t kUnknownNode = ino_t(-1);

std::string child_path(const std::string& directory, const std::string& name)
{
	return directory == "/" ? "/" + name : directory + "/" + name;
}

bool at_or_below(const std::string& path, const std::string& prefix)
{
	// The character after the prefix must be a slash: "/dev/bus" covers "/dev/bus/usb" but not
	// "/dev/bus2".
	return path.compare(0, prefix.size(), prefix) == 0 &&
	       (path.size() == prefix.size() || path[prefix.size()] == '/');
}

NodeNotice notice_of(int32 opcode, const WatchedDirectory& watch, int wd)
{
	NodeNotice notice;
	notice.opcode = opcode;
	notice.device = device_key(watch.device);
	notice.watches.push_back(wd);
	return notice;
}

class HostFileSystem : public NodeEventFileSystem {
public:
	bool Stat(const std::string& hostPath, struct stat* st) override
	{
		return lstat(hostPath.c_str(), st) == 0;
	}

	bool TakeRefused(const std::string& hostPath) override { return take_refused_node(hostPath); }
	void ForgetRefused(const std::string& hostPath) override { forget_refused_node(hostPath); }

	bool Scan(const std::string& hostPath, std::map<std::string, ino_t>* names,
	          std::vector<std::string>* characterDevices) override
	{
		// O_NOFOLLOW makes the scan fail when a symbolic link has taken the directory's place,
		// instead of listing the link's target under the old path.
		int fd = open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			return false;
		*names = scan_directory(fd, characterDevices);
		return true;
	}
};

} // namespace

NodeEventFileSystem& host_file_system()
{
	// Never deleted, so it stays usable by a thread that still runs while static objects are
	// destroyed at exit.
	static HostFileSystem* sFileSystem = new HostFileSystem;
	return *sFileSystem;
}

// Takes over fd: closedir closes it at the end, and close does when fdopendir fails, which leaves
// the descriptor with its caller.
std::map<std::string, ino_t> scan_directory(int fd, std::vector<std::string>* characterDevices)
{
	std::map<std::string, ino_t> names;
	DIR* dir = fdopendir(fd);
	if (dir == nullptr) {
		close(fd);
		return names;
	}
	while (struct dirent* found = readdir(dir)) {
		const char* name = found->d_name;
		if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
			continue;
		struct stat st;
		// The inode of the stat is preferred to d_ino, which for a mount point names the directory
		// underneath. An entry gone since readdir (ENOENT) is left out; after another failure
		// d_ino has to do.
		if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
			names[name] = st.st_ino;
			if (characterDevices != nullptr && S_ISCHR(st.st_mode))
				characterDevices->push_back(name);
		} else if (errno != ENOENT) {
			names[name] = found->d_ino;
		}
	}
	closedir(dir);
	return names;
}

std::unique_ptr<BMessage> NodeNotice::ToMessage() const
{
	std::unique_ptr<BMessage> message(new (std::nothrow) BMessage(B_NODE_MONITOR));
	if (!message)
		return message;
	message->AddInt32("opcode", opcode);
	message->AddInt32("device", int32(device));
	// A creation carries no node field, unlike a removal. Any opcode other than these two is laid
	// out as a move.
	switch (opcode) {
	case B_ENTRY_CREATED:
		message->AddInt64("directory", directory);
		message->AddString("name", name.c_str());
		break;
	case B_ENTRY_REMOVED:
		message->AddInt64("directory", directory);
		message->AddInt64("node", node);
		message->AddString("name", name.c_str());
		break;
	default:
		message->AddInt64("from directory", fromDirectory);
		message->AddInt64("to directory", toDirectory);
		message->AddString("name", name.c_str());
		message->AddInt64("node", node);
		break;
	}
	return message;
}

NodeEventTranslator::NodeEventTranslator(NodeEventFileSystem& fileSystem) : fFileSystem(fileSystem) {}

WatchedDirectory* NodeEventTranslator::Find(int wd)
{
	auto found = fWatches.find(wd);
	return found != fWatches.end() ? &found->second : nullptr;
}

// Inode numbers are unique only within one device, so the index gives candidates and the device
// decides. wd is written only on a match.
WatchedDirectory* NodeEventTranslator::FindByNode(dev_t device, ino_t node, int* wd)
{
	auto descriptors = fByNode.find(node);
	if (descriptors == fByNode.end())
		return nullptr;
	for (int descriptor : descriptors->second) {
		auto found = fWatches.find(descriptor);
		if (found != fWatches.end() && found->second.device == device) {
			*wd = descriptor;
			return &found->second;
		}
	}
	return nullptr;
}

const std::set<int>* NodeEventTranslator::DescriptorsOf(ino_t node) const
{
	auto found = fByNode.find(node);
	return found != fByNode.end() ? &found->second : nullptr;
}

// The index is filled before the watch is stored, because the insertion may throw. A descriptor
// added again replaces its watch: if wd 3 goes from node 10 to node 20, it is entered under 20
// first and then taken from 10.
void NodeEventTranslator::Add(int wd, WatchedDirectory watch)
{
	auto [at, added] = fWatches.try_emplace(wd);
	try {
		fByNode[watch.node].insert(wd);
	} catch (...) {
		// Out of memory: the table is left as it was.
		if (added)
			fWatches.erase(at);
		throw;
	}
	if (!added && at->second.node != watch.node)
		_Unindex(wd, at->second.node);
	at->second = std::move(watch);
}

void NodeEventTranslator::Remove(int wd)
{
	auto found = fWatches.find(wd);
	if (found == fWatches.end())
		return;
	_Unindex(wd, found->second.node);
	fWatches.erase(found);
}

void NodeEventTranslator::_Unindex(int wd, ino_t node)
{
	auto descriptors = fByNode.find(node);
	if (descriptors == fByNode.end())
		return;
	descriptors->second.erase(wd);
	// An emptied set is dropped, so that DescriptorsOf gives null for the node and the index does
	// not grow with nodes no longer watched.
	if (descriptors->second.empty())
		fByNode.erase(descriptors);
}

void NodeEventTranslator::Hint(WatchedDirectory& watch, const std::string& leaf, ino_t node)
{
	// Nothing new when the monitor knows the node, or a hint has it already (the earlier
	// sight is kept).
	auto known = watch.names.find(leaf);
	if (known != watch.names.end() && known->second == node)
		return;
	// A hint is stamped with the number of reads begun so far. Events of the next read get a
	// higher number, and by that _ArrivalNode tells a hint taken before the read from one taken
	// after it. Differing nodes queue up in the order seen, one for each successive entry of the
	// name.
	std::deque<NodeHint>& hints = watch.hints[leaf];
	if (hints.empty() || hints.back().node != node)
		hints.push_back(NodeHint{node, fReads});
}

void NodeEventTranslator::Parse(const char* bytes, size_t size, std::vector<InotifyEvent>* events)
{
	for (size_t offset = 0; offset + sizeof(struct inotify_event) <= size;) {
		struct inotify_event raw;
		// Copied out because the byte buffer need not be aligned for the struct.
		memcpy(&raw, bytes + offset, sizeof(raw));
		const char* name = bytes + offset + sizeof(raw);
		size_t length = std::min<size_t>(raw.len, size - offset - sizeof(raw));
		InotifyEvent event;
		event.wd = raw.wd;
		event.mask = raw.mask;
		event.cookie = raw.cookie;
		// The kernel pads names with null bytes and counts them in len. With a 16-byte header, len
		// 16 and the name "001", the name gets 3 characters while the offset advances by 32.
		if (length > 0)
			event.name.assign(name, strnlen(name, length));
		events->push_back(std::move(event));
		offset += sizeof(raw) + raw.len;
	}
}

// Must run once for each batch before its first Translate. It stats arrivals of the whole batch up
// front, to look at new entries before they can vanish or be replaced.
void NodeEventTranslator::BeginRead(std::vector<InotifyEvent>& events)
{
	fReads++;
	for (InotifyEvent& event : events)
		event.read = fReads;
	for (size_t i = 0; i < events.size(); i++) {
		InotifyEvent& event = events[i];
		if ((event.mask & (IN_CREATE | IN_MOVED_TO)) == 0)
			continue;
		// Gone again within this read: whatever has the name now is a successor.
		bool goneAgain = false;
		for (size_t j = i + 1; j < events.size() && !goneAgain; j++) {
			goneAgain = (events[j].mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && events[j].wd == event.wd &&
			            events[j].name == event.name;
		}
		if (goneAgain) {
			// Marked as tried so that _Stat does not look later. For create, delete, create of
			// "001" in one read, the first creation gets no stat and the last one does.
			event.statTried = true;
			event.statOK = false;
			continue;
		}
		if (WatchedDirectory* watch = Find(event.wd))
			_Stat(event, *watch);
	}
}

void NodeEventTranslator::_Stat(InotifyEvent& event, const WatchedDirectory& watch)
{
	// One look for each event: calls from the handlers do nothing when BeginRead has looked
	// already. A watch that lost its path cannot be asked.
	if (event.statTried || watch.hostPath.empty())
		return;
	event.statTried = true;
	event.statOK = fFileSystem.Stat(child_path(watch.hostPath, event.name), &event.st);
}

ino_t NodeEventTranslator::_ArrivalNode(WatchedDirectory& watch, const InotifyEvent& event,
                                        const std::string& name)
{
	ino_t node = event.statOK ? event.st.st_ino : kUnknownNode;
	auto found = watch.hints.find(name);
	if (found == watch.hints.end())
		return node;
	std::deque<NodeHint>& hints = found->second;
	// Suppose a hint saw node 70 during read 4, and the entry was then replaced by node 71. The
	// creation arrives in read 5 and the lstat finds 71, but 4 < 5, so this creation gets 70 and
	// the hint is used up.
	if (hints.front().reads < event.read) {
		// Taken before the monitor looked at this read: the earlier sight of what this
		// creation made.
		node = hints.front().node;
		hints.pop_front();
	} else if (node != kUnknownNode && node == hints.front().node) {
		// Taken after the monitor's lstat, and saw the same. One that saw another node,
		// or whose entry the lstat no longer found, saw a later entry of the name: kept.
		hints.pop_front();
	}
	// The front of a queue is taken above without a check, so an empty one must not stay in the
	// map.
	if (hints.empty())
		watch.hints.erase(found);
	return node;
}

void NodeEventTranslator::Translate(std::vector<InotifyEvent>& events, size_t index, NodeTranslation* out)
{
	InotifyEvent& event = events[index];
	if (event.consumed)
		return;
	// Must come before the lookup: an overflow event belongs to no watch and has descriptor -1.
	if (event.mask & IN_Q_OVERFLOW) {
		_Resync(out);
		return;
	}
	if (event.mask & IN_IGNORED) {
		// The directory is gone (or its file system unmounted): so is its watch.
		Remove(event.wd);
		return;
	}
	WatchedDirectory* watch = Find(event.wd);
	// An event without a name concerns the watched directory itself, not an entry in it.
	if (watch == nullptr || event.name.empty())
		return;
	if (event.mask & IN_CREATE)
		_Created(*watch, event.wd, event, out);
	else if (event.mask & IN_DELETE)
		_Removed(*watch, event.wd, event, out);
	else if (event.mask & IN_MOVED_FROM)
		_Departed(*watch, event.wd, events, index, out);
	else if (event.mask & IN_MOVED_TO)
		_Arrived(*watch, event.wd, event, out);
	else if (event.mask & IN_ATTRIB)
		_AttributesChanged(*watch, event.wd, event, out);
}

void NodeEventTranslator::_AttributesChanged(WatchedDirectory& watch, int wd, const InotifyEvent& event,
                                             NodeTranslation* out)
{
	auto known = watch.names.find(event.name);
	if ((event.mask & IN_ISDIR) != 0 || known == watch.names.end() || watch.hostPath.empty())
		return;
	std::string hostPath = child_path(watch.hostPath, event.name);
	// Asked last, so directories and unknown names never reach TakeRefused.
	if (!fFileSystem.TakeRefused(hostPath))
		return;
	NodeNotice removal = notice_of(B_ENTRY_REMOVED, watch, wd);
	removal.directory = int64(watch.node);
	removal.node = int64(known->second);
	removal.name = event.name;
	NodeNotice creation = notice_of(B_ENTRY_CREATED, watch, wd);
	creation.directory = int64(watch.node);
	creation.name = event.name;
	creation.readyPath = hostPath;
	// The removal must precede the creation, or a target would end up believing the entry gone.
	// The names table stays as it is, since the entry keeps its node.
	out->notices.push_back(std::move(removal));
	out->notices.push_back(std::move(creation));
}

void NodeEventTranslator::_Created(WatchedDirectory& watch, int wd, InotifyEvent& event, NodeTranslation* out)
{
	_Stat(event, watch);
	ino_t node = kUnknownNode;
	if (auto known = watch.names.find(event.name); known != watch.names.end()) {
		// A name is known at its creation only when the entry was there when the watch
		// started (made between the watch and its scan) or a rescan saw it: a removal in
		// between would have taken the name. Seen again with the same node, nothing is
		// new. Otherwise the scan's node stays (the lstat failing, or finding a successor
		// whose own creation is still to come), and no hint is used up.
		if (event.statOK && known->second == event.st.st_ino)
			return;
		node = known->second;
	} else {
		node = _ArrivalNode(watch, event, event.name);
	}
	NodeNotice notice = notice_of(B_ENTRY_CREATED, watch, wd);
	if (event.statOK) {
		if (S_ISDIR(event.st.st_mode) && !watch.bePath.empty())
			out->directories.push_back({DirectoryChange::kRemember, event.st.st_dev, event.st.st_ino,
			                            child_path(watch.bePath, event.name), std::string()});
		if (S_ISCHR(event.st.st_mode))
			notice.readyPath = child_path(watch.hostPath, event.name);
	}
	// The notice goes out even when the node is unknown; the name is then not recorded, and its
	// later removal reports the unknown node too.
	if (node != kUnknownNode)
		watch.names[event.name] = node;
	notice.directory = int64(watch.node);
	notice.name = event.name;
	out->notices.push_back(std::move(notice));
}

void NodeEventTranslator::_Removed(WatchedDirectory& watch, int wd, const InotifyEvent& event,
                                   NodeTranslation* out)
{
	ino_t node = kUnknownNode;
	if (auto known = watch.names.find(event.name); known != watch.names.end()) {
		// The table is the only source for the node here. The name is taken out so that a later
		// creation is not mistaken for one already known.
		node = known->second;
		watch.names.erase(known);
	}
	if ((event.mask & IN_ISDIR) == 0 && !watch.hostPath.empty())
		fFileSystem.ForgetRefused(child_path(watch.hostPath, event.name));
	if ((event.mask & IN_ISDIR) != 0 && node != kUnknownNode && !watch.bePath.empty())
		out->directories.push_back({DirectoryChange::kForget, watch.device, node,
		                            child_path(watch.bePath, event.name), std::string()});
	NodeNotice notice = notice_of(B_ENTRY_REMOVED, watch, wd);
	notice.directory = int64(watch.node);
	notice.node = int64(node);
	notice.name = event.name;
	out->notices.push_back(std::move(notice));
}

void NodeEventTranslator::_Departed(WatchedDirectory& watch, int wd, std::vector<InotifyEvent>& events,
                                    size_t index, NodeTranslation* out)
{
	const InotifyEvent& event = events[index];
	ino_t node = kUnknownNode;
	if (auto known = watch.names.find(event.name); known != watch.names.end()) {
		node = known->second;
		watch.names.erase(known);
	}
	if ((event.mask & IN_ISDIR) == 0 && !watch.hostPath.empty())
		fFileSystem.ForgetRefused(child_path(watch.hostPath, event.name));
	// The arrival, when it is in this read and in a watched directory.
	WatchedDirectory* to = nullptr;
	int toWd = -1;
	InotifyEvent* arrival = nullptr;
	// Both halves of a rename share a cookie. The arrival is consumed so that Translate does not
	// tell the move twice. If it falls into a later read, this event is told as a move to nowhere
	// and _Arrived tells the other half.
	for (size_t j = index + 1; j < events.size(); j++) {
		if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == event.cookie && !events[j].consumed) {
			events[j].consumed = true;
			if (WatchedDirectory* target = Find(events[j].wd)) {
				to = target;
				toWd = events[j].wd;
				arrival = &events[j];
			}
			break;
		}
	}
	std::string newName = arrival != nullptr ? arrival->name : event.name;
	if (to != nullptr) {
		_Stat(*arrival, *to);
		// Called even when the node is known, so that a hint for the new name is used up. The
		// known node wins, as a rename keeps the inode.
		ino_t arrived = _ArrivalNode(*to, *arrival, newName);
		if (node == kUnknownNode)
			node = arrived;
		// A rename may overwrite an existing entry without a deletion event. With the node
		// unknown, the overwritten entry's node must not stay under the name.
		if (node != kUnknownNode)
			to->names[newName] = node;
		else
			to->names.erase(newName);
	}
	if ((event.mask & IN_ISDIR) != 0 && !watch.bePath.empty()) {
		// Both old paths are built before _MoveWatchPaths runs, which may rewrite paths in the
		// table they come from.
		std::string oldBe = child_path(watch.bePath, event.name);
		std::string oldHost = child_path(watch.hostPath, event.name);
		if (to != nullptr && !to->bePath.empty()) {
			std::string newBe = child_path(to->bePath, newName);
			out->directories.push_back({DirectoryChange::kMove, 0, 0, oldBe, newBe});
			_MoveWatchPaths(oldBe, oldHost, newBe, child_path(to->hostPath, newName));
		} else {
			out->directories.push_back({DirectoryChange::kMove, 0, 0, oldBe, std::string()});
			_MoveWatchPaths(oldBe, oldHost, std::string(), std::string());
		}
	}
	NodeNotice notice = notice_of(B_ENTRY_MOVED, watch, wd);
	notice.fromDirectory = int64(watch.node);
	notice.toDirectory = to != nullptr ? int64(to->node) : NodeNotice::kNone;
	notice.name = newName;
	notice.node = int64(node);
	// A rename from wd 3 to wd 4 lists both descriptors; one within wd 3 lists it once.
	if (to != nullptr && toWd != wd)
		notice.watches.push_back(toWd);
	out->notices.push_back(std::move(notice));
}

void NodeEventTranslator::_Arrived(WatchedDirectory& watch, int wd, InotifyEvent& event, NodeTranslation* out)
{
	// Moved in from a directory nobody watches.
	_Stat(event, watch);
	ino_t node = _ArrivalNode(watch, event, event.name);
	if (node != kUnknownNode)
		watch.names[event.name] = node;
	else
		watch.names.erase(event.name);
	if (event.statOK && S_ISDIR(event.st.st_mode) && !watch.bePath.empty())
		out->directories.push_back({DirectoryChange::kRemember, event.st.st_dev, event.st.st_ino,
		                            child_path(watch.bePath, event.name), std::string()});
	NodeNotice notice = notice_of(B_ENTRY_MOVED, watch, wd);
	notice.fromDirectory = NodeNotice::kNone;
	notice.toDirectory = int64(watch.node);
	notice.name = event.name;
	notice.node = int64(node);
	out->notices.push_back(std::move(notice));
}

// A watched directory (or one above it) moved: the watches at or below follow it, or lose
// their paths when it moved out of sight.
void NodeEventTranslator::_MoveWatchPaths(const std::string& oldBe, const std::string& oldHost,
                                          const std::string& newBe, const std::string& newHost)
{
	for (auto& [wd, watch] : fWatches) {
		// Both paths must lie below the moved directory, so a watch that matches by only one of
		// them is left alone.
		if (watch.bePath.empty() || !at_or_below(watch.bePath, oldBe) ||
		    !at_or_below(watch.hostPath, oldHost))
			continue;
		if (newBe.empty()) {
			// The watch stays in the table and goes on giving notices by node and name, but _Stat
			// and _Resync pass it over from now on.
			watch.bePath.clear();
			watch.hostPath.clear();
		} else {
			// If "/dev/bus/usb/001" becomes "/dev/bus/usb/009", a watch on "/dev/bus/usb/001/a"
			// keeps its tail "/a" and follows. For the moved directory itself the tail is empty.
			watch.bePath = newBe + watch.bePath.substr(oldBe.size());
			watch.hostPath = newHost + watch.hostPath.substr(oldHost.size());
		}
	}
}

// After an overflow: what changed in each watched directory since the monitor last knew
// becomes removals and creations, so the targets' picture is right again.
void NodeEventTranslator::_Resync(NodeTranslation* out)
{
	for (auto& [wd, watch] : fWatches) {
		if (watch.hostPath.empty())
			continue;
		std::map<std::string, ino_t> now;
		std::vector<std::string> characterDevices;
		// A directory that cannot be scanned keeps its old names and gives no notices, rather than
		// having all its entries reported as removed.
		if (!fFileSystem.Scan(watch.hostPath, &now, &characterDevices))
			continue;
		// Removals come first, so a name with a new node is told as gone and then as made. From
		// {001: 10, 002: 11} to {001: 10, 002: 12, 003: 13} come the removal of 002 with node 11,
		// then creations of 002 and 003.
		for (const auto& [name, node] : watch.names) {
			auto still = now.find(name);
			if (still != now.end() && still->second == node)
				continue;
			NodeNotice notice = notice_of(B_ENTRY_REMOVED, watch, wd);
			notice.directory = int64(watch.node);
			notice.node = int64(node);
			notice.name = name;
			out->notices.push_back(std::move(notice));
		}
		for (const auto& [name, node] : now) {
			auto before = watch.names.find(name);
			if (before != watch.names.end() && before->second == node)
				continue;
			NodeNotice notice = notice_of(B_ENTRY_CREATED, watch, wd);
			notice.directory = int64(watch.node);
			notice.name = name;
			if (std::find(characterDevices.begin(), characterDevices.end(), name) != characterDevices.end())
				notice.readyPath = child_path(watch.hostPath, name);
			out->notices.push_back(std::move(notice));
		}
		// Replaced only after both comparisons have used the old names. A creation event still
		// queued for an entry the scan saw then finds the same node in _Created and is not told
		// again.
		watch.names = std::move(now);
	}
	// Events were lost, and with them the order that hints rely on; the scan saw for itself.
	for (auto& [wd, watch] : fWatches)
		watch.hints.clear();
}

} // namespace platform
