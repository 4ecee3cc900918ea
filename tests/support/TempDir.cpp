/*
 * Makes a uniquely named directory, creates files and directories below it, and removes the tree
 * on destruction. An empty fPath marks a failed constructor; MakeDirectories, WriteFile and the
 * destructor test it first, so they do not act on paths at the file system root.
 */
#include "TempDir.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

int remove_one(const char* path, const struct stat*, int, struct FTW*)
{
	// An entry that is already gone counts as removed; any other error returns non-zero, which
	// ends the walk.
	if (remove(path) != 0 && errno != ENOENT)
		return -1;
	return 0;
}

} // namespace

TempDir::TempDir(const char* prefix)
{
	const char* base = getenv("TMPDIR");
	if (base == nullptr || base[0] == '\0')
		base = "/tmp";
	std::string pattern = std::string(base) + "/" + (prefix != nullptr ? prefix : "wacom-test") + "-XXXXXX";
	// mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
	std::vector<char> name(pattern.begin(), pattern.end());
	name.push_back('\0');
	if (mkdtemp(name.data()) == nullptr) {
		ADD_FAILURE() << "cannot make a temporary directory from " << pattern << ": "
		              << std::generic_category().message(errno);
		return;
	}
	fPath = name.data();
}

TempDir::~TempDir()
{
	if (!fPath.empty() && !RemoveTree(fPath))
		fprintf(stderr, "TempDir: could not remove %s completely\n", fPath.c_str());
}

std::string TempDir::Child(const std::string& relative) const
{
	return fPath + "/" + relative;
}

bool TempDir::MakeDirectories(const std::string& relative) const
{
	if (fPath.empty())
		return false;
	std::string path = fPath;
	size_t start = 0;
	while (start <= relative.size()) {
		size_t end = relative.find('/', start);
		if (end == std::string::npos)
			end = relative.size();
		// Empty parts are skipped, so "a//b/" makes the same directories as "a/b".
		if (end > start) {
			path += "/" + relative.substr(start, end - start);
			if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
		start = end + 1;
	}
	// EEXIST is also given for a plain file, so the last path is checked to be a directory.
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool TempDir::WriteFile(const std::string& relative, const std::string& contents) const
{
	if (fPath.empty())
		return false;
	int fd = open(Child(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	bool ok = write(fd, contents.data(), contents.size()) == ssize_t(contents.size());
	return close(fd) == 0 && ok;
}

bool TempDir::RemoveTree(const std::string& path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT;
	if (!S_ISDIR(st.st_mode))
		return unlink(path.c_str()) == 0;
	// FTW_DEPTH visits contents before their directory, which must be empty to be removed; the
	// lstat below decides the result.
	nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
	return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}
