/*
 * Names one entry by a BeOS path and answers questions about it from the host's file system. The
 * SetTo forms for a ref or a directory build a path and hand it to the path form, which normalises
 * it and checks the parent directory. Setting starts with Unset, so a failed call leaves no old
 * path: fPath is non-null only while fStatus is B_OK. The type tests and GetNodeRef rest on
 * GetStat, which prefers a stat kept from a directory walk to a new one.
 */
#include "Entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Directory.h"
#include "NodeMonitorInternal.h"
#include "Path.h"
#include "PathMap.h"
#include "StorageDefs.h"
#include "StorageInternal.h"

namespace {

// Lexically normalised absolute path: no empty, "." or ".." components, no trailing slash.
std::string normalize(const char* path)
{
	// Purely textual: "/a//b/../c/" gives the parts a and c, hence "/a/c", and ".." at the root is
	// dropped. A ".." after a symbolic link therefore leads to the link's own parent, not its
	// target's.
	std::vector<std::string> parts;
	const char* p = path;
	while (*p != '\0') {
		while (*p == '/')
			p++;
		const char* start = p;
		while (*p != '\0' && *p != '/')
			p++;
		std::string part(start, size_t(p - start));
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			if (!parts.empty())
				parts.pop_back();
			continue;
		}
		parts.push_back(std::move(part));
	}
	if (parts.empty())
		return "/";
	std::string result;
	for (const std::string& part : parts)
		result += "/" + part;
	return result;
}

std::string parent_of(const std::string& path)
{
	// "/a/b" gives "/a"; "/a" has its only slash at 0 and gives "/", as does "/" itself.
	size_t slash = path.rfind('/');
	return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Returns a pointer into path, valid only as long as path is; the root has no leaf and gives an
// empty string.
const char* leaf_of(const char* path)
{
	if (strcmp(path, "/") == 0)
		return "";
	const char* slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

bool has_long_component(const std::string& path)
{
	size_t start = 0;
	while (start < path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		// NAME_MAX does not count the terminating null, so a component of exactly that length
		// still passes.
		if (end - start > size_t(NAME_MAX))
			return true;
		start = end + 1;
	}
	return false;
}

// Follows symbolic links at the last component (not in the directories above it, which the
// host resolves anyway), translating host targets back to BeOS paths.
std::string resolve_links(std::string path)
{
	// The bound ends link cycles; after 40 hops the path reached so far is returned without an
	// error.
	for (int hops = 0; hops < 40; hops++) {
		std::string host = platform::to_host_path(path.c_str());
		struct stat st;
		// A missing entry ends the walk too, so a dangling link resolves to the path of its absent
		// target.
		if (lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
			return path;
		char target[PATH_MAX];
		// readlink does not terminate its result, so one byte is kept back for the null.
		ssize_t length = readlink(host.c_str(), target, sizeof(target) - 1);
		if (length <= 0)
			return path;
		target[length] = '\0';
		// An absolute target is a host path and must be mapped back; a relative one is joined to
		// the BeOS directory holding the link.
		if (target[0] == '/')
			path = normalize(platform::to_be_path(target).c_str());
		else
			path = normalize((parent_of(path) + "/" + target).c_str());
	}
	return path;
}

} // namespace

BEntry::BEntry() : fPath(nullptr), fTraverse(false), fStatus(B_NO_INIT), fHasStat(false), fStat{} {}

BEntry::BEntry(const char* path, bool traverse)
    : fPath(nullptr), fTraverse(false), fStatus(B_NO_INIT), fHasStat(false), fStat{}
{
	SetTo(path, traverse);
}

BEntry::BEntry(const entry_ref* ref, bool traverse)
    : fPath(nullptr), fTraverse(false), fStatus(B_NO_INIT), fHasStat(false), fStat{}
{
	SetTo(ref, traverse);
}

BEntry::BEntry(const BDirectory* directory, const char* leaf, bool traverse)
    : fPath(nullptr), fTraverse(false), fStatus(B_NO_INIT), fHasStat(false), fStat{}
{
	SetTo(directory, leaf, traverse);
}

BEntry::BEntry(const BEntry& other)
    : fPath(nullptr), fTraverse(false), fStatus(B_NO_INIT), fHasStat(false), fStat{}
{
	*this = other;
}

BEntry& BEntry::operator=(const BEntry& other)
{
	// Unset would free the very path that is to be copied.
	if (this == &other)
		return *this;
	Unset();
	fTraverse = other.fTraverse;
	if (other.fPath != nullptr) {
		fPath = strdup(other.fPath);
		fStatus = fPath != nullptr ? other.fStatus : B_NO_MEMORY;
		fHasStat = fPath != nullptr && other.fHasStat;
		fStat = other.fStat;
	} else {
		fStatus = other.fStatus;
	}
	return *this;
}

BEntry::~BEntry()
{
	free(fPath);
}

status_t BEntry::InitCheck() const
{
	return fStatus;
}

status_t BEntry::SetTo(const char* path, bool traverse)
{
	Unset();
	if (path == nullptr || path[0] != '/')
		return fStatus = B_BAD_VALUE;
	// Measured before normalising, so an overlong spelling is refused even if it would fold to a
	// short path.
	if (strlen(path) >= size_t(B_PATH_NAME_LENGTH))
		return fStatus = B_NAME_TOO_LONG;
	std::string name = normalize(path);
	if (has_long_component(name))
		return fStatus = B_NAME_TOO_LONG;
	if (traverse)
		name = resolve_links(name);

	// The directory that holds the entry on the host: /dev/bus/usb itself lies wherever the
	// USB root is, whatever /dev/bus is.
	std::string host = platform::to_host_path(name.c_str());
	if (host != "/") {
		struct stat st;
		// Only the parent is checked, as the entry itself may be missing. stat follows links, so a
		// parent that is a link to a directory will do.
		int error = stat(parent_of(host).c_str(), &st) == 0 ? 0 : errno;
		if (error == 0 && !S_ISDIR(st.st_mode))
			error = ENOENT;
		if (error == ENOENT || error == ENOTDIR)
			return fStatus = B_ENTRY_NOT_FOUND;
		if (error != 0)
			return fStatus = status_from_errno(error);
	}

	fPath = strdup(name.c_str());
	if (fPath == nullptr)
		return fStatus = B_NO_MEMORY;
	// Kept although links are already resolved: a link put at this path later is then followed by
	// the stats.
	fTraverse = traverse;
	return fStatus = B_OK;
}

status_t BEntry::SetTo(const entry_ref* ref, bool traverse)
{
	Unset();
	// The name must be a single component, or the joined path could name something outside the
	// ref's directory.
	if (ref == nullptr || ref->name == nullptr || ref->name[0] == '\0' || strchr(ref->name, '/') != nullptr ||
	    strcmp(ref->name, ".") == 0 || strcmp(ref->name, "..") == 0)
		return fStatus = B_BAD_VALUE;
	if (strlen(ref->name) > size_t(NAME_MAX))
		return fStatus = B_NAME_TOO_LONG;

	std::string directory;
	if (!platform::find_directory(ref->device, ref->directory, &directory))
		return fStatus = B_ENTRY_NOT_FOUND;
	// The registry may be stale (the directory moved or its node was reused): the path must
	// still lead to that node.
	struct stat st;
	if (platform::stat_be_path(directory, true, &st) != 0 ||
	    platform::device_key(st.st_dev) != platform::device_key(ref->device) || st.st_ino != ref->directory)
		return fStatus = B_ENTRY_NOT_FOUND;

	std::string path = directory == "/" ? "/" + std::string(ref->name) : directory + "/" + ref->name;
	return SetTo(path.c_str(), traverse);
}

status_t BEntry::SetTo(const BDirectory* directory, const char* leaf, bool traverse)
{
	Unset();
	if (directory == nullptr || leaf == nullptr)
		return fStatus = B_BAD_VALUE;
	// An absolute leaf replaces the directory, which then need not be initialised, though a null
	// one has already been refused.
	if (leaf[0] == '/')
		return SetTo(leaf, traverse);
	if (directory->InitCheck() != B_OK)
		return fStatus = directory->InitCheck();
	// The leaf may hold several components, which the path form folds: "/a" with "../b" gives
	// "/b", and an empty leaf gives "/a" itself.
	std::string path = std::string(directory->Path()) + "/" + leaf;
	return SetTo(path.c_str(), traverse);
}

status_t BEntry::_SetWalked(const char* path, const struct stat& st)
{
	Unset();
	fPath = strdup(path);
	if (fPath == nullptr)
		return fStatus = B_NO_MEMORY;
	// Unset has left fTraverse false, which fits a stat that did not follow links.
	fHasStat = true;
	fStat = st;
	return fStatus = B_OK;
}

void BEntry::Unset()
{
	free(fPath);
	fPath = nullptr;
	fTraverse = false;
	fStatus = B_NO_INIT;
	// fStat keeps its old bytes; this flag alone says whether they count.
	fHasStat = false;
}

bool BEntry::Exists() const
{
	if (fStatus != B_OK)
		return false;
	struct stat st;
	// Any failure counts as absence, including a directory that may not be searched. A dangling
	// link exists unless traversing.
	return platform::stat_entry(fPath, fTraverse, &st) == 0;
}

status_t BEntry::GetStat(struct stat* st) const
{
	if (fStatus != B_OK)
		return fStatus;
	if (st == nullptr)
		return B_BAD_VALUE;
	if (fHasStat) {
		*st = fStat;
		return B_OK;
	}
	// Through the node monitor, which takes what it finds as a hint for an entry of a
	// watched directory.
	int error = platform::stat_entry(fPath, fTraverse, st);
	return error == 0 ? B_OK : status_from_errno(error);
}

status_t BEntry::GetNodeRef(node_ref* ref) const
{
	if (ref == nullptr)
		return fStatus != B_OK ? fStatus : B_BAD_VALUE;
	struct stat st;
	status_t status = GetStat(&st);
	if (status != B_OK)
		return status;
	ref->device = st.st_dev;
	ref->node = st.st_ino;
	// StartWatching finds a directory's path only through the registry, so taking the node_ref
	// here is what lets watch_node accept it.
	if (S_ISDIR(st.st_mode))
		platform::remember_directory(st.st_dev, st.st_ino, fPath);
	return B_OK;
}

status_t BEntry::GetRef(entry_ref* ref) const
{
	if (fStatus != B_OK)
		return fStatus;
	if (ref == nullptr)
		return B_BAD_VALUE;
	if (strcmp(fPath, "/") == 0)
		return B_ENTRY_NOT_FOUND;
	// Named the way the host reaches it, which for /dev/bus/usb itself is the USB root's parent.
	std::string parent = platform::to_be_path(parent_of(platform::to_host_path(fPath)).c_str());
	struct stat st;
	// Follows links, because the ref must carry the node of the directory itself, not of a link to
	// it.
	int error = platform::stat_be_path(parent, true, &st);
	if (error != 0)
		return status_from_errno(error);
	// Without this, SetTo on the ref could not turn its directory node back into a path.
	platform::remember_directory(st.st_dev, st.st_ino, parent);
	// The only step on ref that can fail comes first, so a failure leaves its device and directory
	// as they were.
	status_t status = ref->set_name(leaf_of(fPath));
	if (status != B_OK)
		return status;
	ref->device = st.st_dev;
	ref->directory = st.st_ino;
	return B_OK;
}

status_t BEntry::GetPath(BPath* path) const
{
	if (path == nullptr)
		return B_BAD_VALUE;
	if (fStatus != B_OK) {
		// Clears the caller's object, so that it does not go on showing an earlier path.
		path->Unset();
		return fStatus;
	}
	return path->SetTo(fPath);
}

status_t BEntry::GetName(char* buffer) const
{
	if (fStatus != B_OK)
		return fStatus;
	if (buffer == nullptr)
		return B_BAD_VALUE;
	const char* leaf = leaf_of(fPath);
	size_t length = strlen(leaf);
	if (length >= size_t(B_FILE_NAME_LENGTH))
		return B_NAME_TOO_LONG;
	// The extra byte is the terminating null; for the root, only that is copied.
	memcpy(buffer, leaf, length + 1);
	return B_OK;
}

bool BEntry::IsDirectory() const
{
	struct stat st;
	return GetStat(&st) == B_OK && S_ISDIR(st.st_mode);
}

bool BEntry::IsFile() const
{
	struct stat st;
	return GetStat(&st) == B_OK && S_ISREG(st.st_mode);
}

bool BEntry::IsSymLink() const
{
	struct stat st;
	// Never true when traversing through a new stat, since stat reports the link's target.
	return GetStat(&st) == B_OK && S_ISLNK(st.st_mode);
}

const char* BEntry::Path() const
{
	return fPath;
}
