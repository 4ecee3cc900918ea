// ExitCleanup::RemoveTree while other threads change the tree: a stop that is cut short
// removes the scratch directory while the program's threads still plug and unplug nodes in
// it. The changes are made at a known point of the removal: this program's openat (every
// call of the program's own code resolves to it; it passes each call to the kernel) first
// runs the change given for the name it is asked to open.
#include <ExitCleanup.h>
#include <TempDir.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The name whose opening runs sChange first (once), and how often that happened.
const char* sTrigger = nullptr;
std::function<void(int directory)> sChange;
int sChanges = 0;

} // namespace

extern "C" int openat(int directory, const char* path, int flags, ...)
{
	mode_t mode = 0;
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list more;
		va_start(more, flags);
		mode = va_arg(more, mode_t); // NOLINT(clang-analyzer-valist.Uninitialized): started above
		va_end(more);
	}
	if (sTrigger != nullptr && strcmp(path, sTrigger) == 0) {
		sTrigger = nullptr;
		sChanges++;
		sChange(directory);
	}
	return int(syscall(SYS_openat, directory, path, flags, mode));
}

namespace {

namespace fs = std::filesystem;

struct Change {
	const char* name;
	// Opened by the removal: the change runs just before (with the directory it is opened in).
	const char* trigger;
	std::function<void(int directory)> change;
};

// The tree the program's scratch directory could hold: its lock, a bus with two nodes, a
// link to a recording.
void make_tree(const TempDir& temp, const std::string& top)
{
	ASSERT_TRUE(temp.MakeDirectories(top + "/usb/0/hub"));
	ASSERT_TRUE(temp.MakeDirectories(top + "/usb/1"));
	ASSERT_TRUE(temp.WriteFile(top + "/lock", ""));
	ASSERT_TRUE(temp.WriteFile(top + "/usb/0/hub/1", "N: Wacom Graphire USB\n"));
	ASSERT_TRUE(temp.WriteFile(top + "/usb/0/2", "N: Wacom Graphire USB\n"));
	ASSERT_TRUE(temp.WriteFile(top + "/usb/1/1", "N: Wacom Intuos2 6x8 USB\n"));
	fs::create_symlink("/dev/null", temp.Child(top + "/recording"));
}

TEST(ExitCleanup, RemoveTreeRemovesATreeThatOtherThreadsChangeMeanwhile)
{
	const std::vector<Change> changes = {
	    {"nothing changes", nullptr, [](int) {}},
	    // A thread unplugged the bus (its nodes and folders) after the bus was listed.
	    {"a folder removed after it was listed", "1",
	     [](int usb) {
		     EXPECT_EQ(unlinkat(usb, "1/1", 0), 0);
		     EXPECT_EQ(unlinkat(usb, "1", AT_REMOVEDIR), 0);
	     }},
	    // A thread plugged a node into the top after it was listed, and one into a folder
	    // already gone over.
	    {"entries made after their folder was listed", "hub",
	     [](int zero) {
		     int made = openat(zero, "3", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		     EXPECT_GE(made, 0);
		     close(made);
		     EXPECT_EQ(mkdirat(zero, "../../late", 0700), 0);
	     }},
	};
	for (const Change& one : changes) {
		SCOPED_TRACE(one.name);
		TempDir temp("exit-cleanup");
		make_tree(temp, "input-host.AbCdEf");
		const std::string top = temp.Child("input-host.AbCdEf");
		sChanges = 0;
		sChange = one.change;
		sTrigger = one.trigger;
		EXPECT_TRUE(ExitCleanup::RemoveTree(top.c_str()));
		sTrigger = nullptr;
		EXPECT_EQ(sChanges, one.trigger != nullptr ? 1 : 0) << "the change was not made";
		std::string left;
		std::error_code ignored;
		if (fs::exists(top))
			for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top, ignored))
				left += " " + entry.path().string().substr(top.size() + 1);
		EXPECT_FALSE(fs::exists(top)) << "left:" << left;
	}
}

// A file half written when the program ends is removed, and one cleared before is not (it
// was renamed into place by then: what has its name now is someone else's).
TEST(ExitCleanup, RunNowRemovesTheFileHalfWrittenAndNotOneClearedBefore)
{
	TempDir temp("exit-cleanup");
	ASSERT_TRUE(temp.WriteFile(".picture.png.AbCdEf", "half"));
	ASSERT_TRUE(temp.WriteFile(".picture.png.GhIjKl", "whole"));
	const std::string half = temp.Child(".picture.png.AbCdEf");
	const std::string renamed = temp.Child(".picture.png.GhIjKl");

	ExitCleanup::SetTemporaryFile(renamed.c_str());
	ExitCleanup::ClearTemporaryFile();
	ExitCleanup::RunNow();
	EXPECT_TRUE(fs::exists(renamed));

	ExitCleanup::SetTemporaryFile(half.c_str());
	ExitCleanup::RunNow();
	EXPECT_FALSE(fs::exists(half));
	// Once: a later run of the cleanup leaves the name alone.
	ASSERT_TRUE(temp.WriteFile(".picture.png.AbCdEf", "someone else's"));
	ExitCleanup::RunNow();
	EXPECT_TRUE(fs::exists(half));
}

// A part that cannot be removed stays (here: folders deeper than the removal goes), and so
// does the lock beside it, by which the next run knows the directory for one whose owner is
// gone.
TEST(ExitCleanup, RemoveTreeKeepsTheLockOfATreeItCannotRemoveWhole)
{
	TempDir temp("exit-cleanup");
	make_tree(temp, "input-host.AbCdEf");
	const std::string top = temp.Child("input-host.AbCdEf");
	std::string deep = "input-host.AbCdEf/usb/1";
	for (int level = 0; level < 20; level++)
		deep += "/d";
	ASSERT_TRUE(temp.MakeDirectories(deep));
	EXPECT_FALSE(ExitCleanup::RemoveTree(top.c_str()));
	EXPECT_TRUE(fs::exists(top + "/lock"));
	EXPECT_TRUE(fs::exists(top + "/usb/1"));
	EXPECT_FALSE(fs::exists(top + "/usb/0"));
	EXPECT_FALSE(fs::exists(top + "/recording"));
}

} // namespace
