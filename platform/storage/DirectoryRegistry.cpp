/*
 * Keeps one process-wide map from a directory's device and node to the BeOS path it was last met
 * at, so that a node can be turned back into a path. The map functions hold its lock for the whole
 * call and never look at the disk, so whoever uses a found path must check that it still leads to
 * the node.
 */
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "PathMap.h"
#include "StorageInternal.h"

namespace platform {

namespace {

typedef std::pair<uint32, ino_t> Key;

struct Registry {
	std::mutex lock;
	std::map<Key, std::string> paths;
};

Registry& registry()
{
	// Never destroyed: the node monitor's thread may still use it while the process exits.
	static Registry* sRegistry = new Registry;
	return *sRegistry;
}

// Whether path is prefix or lies below it.
bool at_or_below(const std::string& path, const std::string& prefix)
{
	// The slash test keeps siblings apart: "/dev/bus2" starts with "/dev/bus" but has '2' at index
	// 8, so it does not match.
	return path.compare(0, prefix.size(), prefix) == 0 &&
	       (path.size() == prefix.size() || path[prefix.size()] == '/');
}

} // namespace

void remember_directory(dev_t device, ino_t node, const std::string& bePath)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> guard(r.lock);
	r.paths[Key(device_key(device), node)] = bePath;
}

bool find_directory(dev_t device, ino_t node, std::string* bePath)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> guard(r.lock);
	auto found = r.paths.find(Key(device_key(device), node));
	if (found == r.paths.end())
		return false;
	*bePath = found->second;
	return true;
}

void forget_directory(dev_t device, ino_t node, const std::string& bePath)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> guard(r.lock);
	auto found = r.paths.find(Key(device_key(device), node));
	// The node may have been remembered under a newer path since; a late removal of the old path
	// must not drop that.
	if (found != r.paths.end() && found->second == bePath)
		r.paths.erase(found);
}

void move_directories(const std::string& oldPath, const std::string& newPath)
{
	Registry& r = registry();
	std::lock_guard<std::mutex> guard(r.lock);
	for (auto it = r.paths.begin(); it != r.paths.end();) {
		if (!at_or_below(it->second, oldPath)) {
			++it;
		} else if (newPath.empty()) {
			it = r.paths.erase(it);
		} else {
			// With "/a/b" moved to "/c", "/a/b/x" keeps its tail "/x" and becomes "/c/x".
			it->second = newPath + it->second.substr(oldPath.size());
			++it;
		}
	}
}

int stat_be_path(const std::string& bePath, bool traverse, struct stat* st)
{
	std::string host = to_host_path(bePath.c_str());
	int result = traverse ? stat(host.c_str(), st) : lstat(host.c_str(), st);
	return result == 0 ? 0 : errno;
}

} // namespace platform
