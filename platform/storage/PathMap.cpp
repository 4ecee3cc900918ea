/*
 * Translates paths between the add-on's fixed USB directory and one host directory, held in a
 * single string under sLock. Setting the root strips its trailing slashes first, and both
 * translations rely on that form when they join or cut text. Both directions share one prefix test
 * and return a path outside the mapped directory unchanged.
 */
#include "PathMap.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

const char kBeRoot[] = "/dev/bus/usb";
const size_t kBeRootLength = sizeof(kBeRoot) - 1;

std::mutex sLock;

std::string& root_storage()
{
	// Never destroyed: threads of this layer may translate paths while the process exits.
	static std::string* sRoot = new std::string(kBeRoot);
	return *sRoot;
}

// The part of path after prefix when path is prefix itself or lies below it ("" or "/..."),
// else null.
const char* below(const char* path, const char* prefix, size_t length)
{
	if (strncmp(path, prefix, length) != 0)
		return nullptr;
	// The match must end on a component boundary: "/dev/bus/usb/001" passes and leaves "/001",
	// while "/dev/bus/usb2" is refused.
	if (path[length] != '\0' && path[length] != '/')
		return nullptr;
	return path + length;
}

} // namespace

void set_usb_root(const char* hostDirectory)
{
	std::string root = hostDirectory != nullptr && hostDirectory[0] != '\0' ? hostDirectory : kBeRoot;
	if (root[0] != '/') {
		char cwd[PATH_MAX];
		if (getcwd(cwd, sizeof(cwd)) != nullptr)
			root = std::string(cwd) + "/" + root;
	}
	while (root.size() > 1 && root.back() == '/')
		root.pop_back();
	std::lock_guard<std::mutex> guard(sLock);
	root_storage() = root;
}

const std::string& usb_root()
{
	std::lock_guard<std::mutex> guard(sLock);
	return root_storage();
}

std::string to_host_path(const char* bePath)
{
	if (bePath == nullptr)
		return std::string();
	const char* rest = below(bePath, kBeRoot, kBeRootLength);
	if (rest == nullptr)
		return bePath;
	std::lock_guard<std::mutex> guard(sLock);
	const std::string& root = root_storage();
	// Joining would double the slash here: with root "/", the rest "/001" must give "/001", not
	// "//001".
	if (root == "/" && rest[0] == '/')
		return rest;
	return root + rest;
}

std::string to_be_path(const char* hostPath)
{
	if (hostPath == nullptr)
		return std::string();
	std::string root;
	{
		std::lock_guard<std::mutex> guard(sLock);
		root = root_storage();
	}
	// Root "/" needs its own test, because below() expects a slash after the prefix and would
	// refuse "/001".
	const char* rest =
	    root == "/" ? (hostPath[0] == '/' ? hostPath : nullptr) : below(hostPath, root.c_str(), root.size());
	if (rest == nullptr)
		return hostPath;
	if (root == "/" && strcmp(rest, "/") == 0)
		rest = "";
	return std::string(kBeRoot) + rest;
}

} // namespace platform
