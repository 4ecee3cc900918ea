// TempDir: a fresh directory under $TMPDIR (or /tmp) for one test, removed with everything
// in it when the object goes.
//
//   TempDir temp("storage");                 // e.g. /tmp/storage-Xa81Qz
//   std::string file = temp.Child("a/b");     // temp.Path() + "/a/b"
//   temp.MakeDirectories("a/b");             // mkdir -p below the directory
//
// Threads: belongs to the thread that made it; nothing blocks beyond file system calls.
// Failures to make the directory are gtest failures (ADD_FAILURE) and leave Path() empty.
#pragma once

#include <string>

class TempDir {
public:
	explicit TempDir(const char* prefix = "wacom-test");
	// Removes the whole tree (not following symbolic links).
	~TempDir();
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;

	const std::string& Path() const { return fPath; }
	// Path() + "/" + relative.
	std::string Child(const std::string& relative) const;
	// Makes relative and the directories above it, below Path(); true when it exists after.
	bool MakeDirectories(const std::string& relative) const;
	// Writes a file below Path() (its directory must exist); true on success.
	bool WriteFile(const std::string& relative, const std::string& contents) const;

	// Removes a tree anywhere (rm -r, not following links); true when it is gone.
	static bool RemoveTree(const std::string& path);

private:
	std::string fPath;
};
