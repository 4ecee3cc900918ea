// The storage kit over a real temporary directory that stands for /dev/bus/usb: the path map,
// BPath, BEntry, BDirectory and BFile.

#include <Directory.h>
#include <Entry.h>
#include <File.h>
#include <Node.h>
#include <Path.h>
#include <PathMap.h>
#include <StorageDefs.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "TestFiles.h"

namespace {

struct stat lstat_of(const std::string& path)
{
	struct stat st;
	memset(&st, 0, sizeof(st));
	EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::generic_category().message(errno);
	return st;
}

// A temporary directory made the USB root for the test; the previous root comes back after.
class StorageTest : public testing::Test {
protected:
	// The old root has to be read before the new one is set, or TearDown would have nothing to put
	// back. The directory is made first, so the root exists when a test body starts.
	void SetUp() override
	{
		ASSERT_FALSE(fTemp.Path().empty());
		fPrevious = platform::usb_root();
		fRoot = fTemp.Child("usb");
		ASSERT_TRUE(fTemp.MakeDirectories("usb"));
		platform::set_usb_root(fRoot.c_str());
	}
	// Runs after a failed assertion too, so a test may change the root freely and need not restore
	// it.
	void TearDown() override { platform::set_usb_root(fPrevious.c_str()); }

	// Host and Be name the same file from two sides: for "0/7", Host gives fRoot + "/0/7" for
	// plain host calls, and Be gives "/dev/bus/usb/0/7" for the kit classes.
	std::string Host(const std::string& relative) const { return fRoot + "/" + relative; }
	static std::string Be(const std::string& relative) { return "/dev/bus/usb/" + relative; }

	// A fixture object is built for each test, so no test sees files left by another.
	TempDir fTemp{"storage"};
	std::string fRoot;
	std::string fPrevious;
};

// ---- The path map ----

TEST_F(StorageTest, PathMapTranslatesBothWays)
{
	struct Case {
		std::string be;
		std::string host;
	};
	const Case cases[] = {
	    {"/dev/bus/usb", fRoot},
	    {"/dev/bus/usb/0", fRoot + "/0"},
	    {"/dev/bus/usb/3/17", fRoot + "/3/17"},
	};
	// Each row is checked in both directions, so the two functions must be exact inverses for
	// paths at or below the root.
	for (const Case& c : cases) {
		EXPECT_EQ(platform::to_host_path(c.be.c_str()), c.host) << c.be;
		EXPECT_EQ(platform::to_be_path(c.host.c_str()), c.be) << c.host;
	}

	// Only whole components match, in either direction; other paths are the host's own.
	const std::string untouched[] = {"/dev/bus/usbx", "/dev/bus/us", "/etc/passwd", "/dev/bus"};
	// "/dev/bus/usbx" begins with the root's characters but continues the last component, so a
	// plain prefix comparison would wrongly map it. "/dev/bus" is the parent and lies outside the
	// map.
	for (const std::string& path : untouched)
		EXPECT_EQ(platform::to_host_path(path.c_str()), path);
	// The same boundary from the host side: fRoot + "x/1" ends its shared prefix inside a
	// component, and fTemp.Path() is the directory that holds the root.
	const std::string hostOnly[] = {fRoot + "x/1", fTemp.Path(), "/etc/passwd"};
	for (const std::string& path : hostOnly)
		EXPECT_EQ(platform::to_be_path(path.c_str()), path);
	// Null is accepted and gives an empty string in both directions.
	EXPECT_EQ(platform::to_host_path(nullptr), "");
	EXPECT_EQ(platform::to_be_path(nullptr), "");
}

TEST_F(StorageTest, UsbRootIsKeptAbsoluteWithoutTrailingSlash)
{
	// Both trailing slashes must go. Otherwise joining the root with "/1" would give doubled
	// slashes, and the comparison in to_be_path would miss paths written normally.
	platform::set_usb_root((fRoot + "//").c_str());
	EXPECT_EQ(platform::usb_root(), fRoot);
	EXPECT_EQ(platform::to_host_path("/dev/bus/usb/1"), fRoot + "/1");

	char cwd[PATH_MAX];
	ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
	// A relative root is resolved against the current directory when it is set. The directory is
	// not created here, so resolving must not depend on its existence.
	platform::set_usb_root("relative/root");
	EXPECT_EQ(platform::usb_root(), std::string(cwd) + "/relative/root");

	// No root (null or empty) is the host's own /dev/bus/usb: the map is then the identity.
	platform::set_usb_root(nullptr);
	EXPECT_EQ(platform::usb_root(), "/dev/bus/usb");
	EXPECT_EQ(platform::to_host_path("/dev/bus/usb/2/5"), "/dev/bus/usb/2/5");
	EXPECT_EQ(platform::to_be_path("/dev/bus/usb/2/5"), "/dev/bus/usb/2/5");
	// Empty is tested after null to show that both end in the same default root.
	platform::set_usb_root("");
	EXPECT_EQ(platform::usb_root(), "/dev/bus/usb");
}

// ---- BPath ----

TEST(StoragePathTest, PathAndLeaf)
{
	struct Case {
		const char* path;
		const char* leaf;
		const char* expectedPath;
		const char* expectedLeaf;
	};
	// Trailing slashes are dropped except for "/" itself, whose leaf is then an empty string. An
	// empty leaf argument adds nothing, so "/a" with "" stays "/a", while a leaf of several
	// components, such as "c/d", is joined whole and Leaf() gives just "d".
	const Case cases[] = {
	    {"/dev/bus/usb/0/1", nullptr, "/dev/bus/usb/0/1", "1"},
	    {"/dev/bus/usb/", nullptr, "/dev/bus/usb", "usb"},
	    {"/dev/bus/usb", "0", "/dev/bus/usb/0", "0"},
	    {"/dev/bus/usb/", "0", "/dev/bus/usb/0", "0"},
	    {"/a/b", "c/d", "/a/b/c/d", "d"},
	    {"/", nullptr, "/", ""},
	    {"/", "etc", "/etc", "etc"},
	    {"/a", "", "/a", "a"},
	};
	for (const Case& c : cases) {
		BPath path(c.path, c.leaf);
		ASSERT_EQ(path.InitCheck(), B_OK) << c.path;
		EXPECT_STREQ(path.Path(), c.expectedPath) << c.path;
		EXPECT_STREQ(path.Leaf(), c.expectedLeaf) << c.path;
	}
}

TEST(StoragePathTest, RefusesBadInputAndCopies)
{
	BPath empty;
	// An unset path answers null for both its path and its leaf, unlike "/", whose leaf is an
	// empty string. Appending does not initialise it.
	EXPECT_EQ(empty.InitCheck(), B_NO_INIT);
	EXPECT_EQ(empty.Path(), nullptr);
	EXPECT_EQ(empty.Leaf(), nullptr);
	EXPECT_EQ(empty.Append("x"), B_NO_INIT);

	// The cast selects the constructor: a bare nullptr would fit both the string and the BEntry
	// pointer overloads.
	EXPECT_EQ(BPath(static_cast<const char*>(nullptr)).InitCheck(), B_BAD_VALUE);
	EXPECT_EQ(BPath("").InitCheck(), B_BAD_VALUE);
	// A leaf must be relative, so an absolute one is refused rather than replacing the directory.
	EXPECT_EQ(BPath("/a", "/b").InitCheck(), B_BAD_VALUE);
	EXPECT_EQ(BPath(static_cast<const BEntry*>(nullptr)).InitCheck(), B_BAD_VALUE);
	BEntry unset;
	// A path made from an entry takes over the entry's own failure status, here B_NO_INIT, where a
	// null entry pointer gives B_BAD_VALUE.
	EXPECT_EQ(BPath(&unset).InitCheck(), B_NO_INIT);
	// The string is a slash followed by PATH_MAX letters, PATH_MAX + 1 characters in all.
	EXPECT_EQ(BPath(std::string(PATH_MAX, 'a').insert(0, "/").c_str()).InitCheck(), B_NAME_TOO_LONG);

	BPath path("/dev/bus/usb");
	ASSERT_EQ(path.Append("2"), B_OK);
	EXPECT_STREQ(path.Path(), "/dev/bus/usb/2");
	// A refused append leaves the path as it was: the copy made next still reads "/dev/bus/usb/2".
	EXPECT_EQ(path.Append("/abs"), B_BAD_VALUE);
	// The copy must hold its own text, because the source is unset before the copy is read.
	BPath copy(path);
	path.Unset();
	EXPECT_STREQ(copy.Path(), "/dev/bus/usb/2");
	EXPECT_STREQ(copy.Leaf(), "2");
	BPath assigned;
	assigned = copy;
	EXPECT_STREQ(assigned.Path(), "/dev/bus/usb/2");
}

// ---- BEntry ----

TEST_F(StorageTest, EntryOfAFileReportsItsNodeAndNames)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/0"));
	ASSERT_TRUE(fTemp.WriteFile("usb/0/7", "abc"));
	// Taken straight from the host, so the entry's inode and device are compared with an
	// independent answer.
	struct stat expected = lstat_of(Host("0/7"));

	BEntry entry(Be("0/7").c_str());
	ASSERT_EQ(entry.InitCheck(), B_OK);
	EXPECT_TRUE(entry.Exists());
	EXPECT_TRUE(entry.IsFile());
	EXPECT_FALSE(entry.IsDirectory());
	EXPECT_FALSE(entry.IsSymLink());

	struct stat st;
	ASSERT_EQ(entry.GetStat(&st), B_OK);
	EXPECT_EQ(st.st_ino, expected.st_ino);
	// The file was written with "abc", hence three bytes.
	EXPECT_EQ(st.st_size, 3);
	node_ref ref;
	ASSERT_EQ(entry.GetNodeRef(&ref), B_OK);
	// A node_ref is the pair of device and inode, so it identifies the file whatever its path.
	EXPECT_EQ(ref, node_ref(expected.st_dev, expected.st_ino));

	char name[B_FILE_NAME_LENGTH];
	ASSERT_EQ(entry.GetName(name), B_OK);
	EXPECT_STREQ(name, "7");
	BPath path;
	ASSERT_EQ(entry.GetPath(&path), B_OK);
	// The entry reports the name it was asked for, not the temporary host path that it was
	// translated to.
	EXPECT_STREQ(path.Path(), "/dev/bus/usb/0/7");
	EXPECT_STREQ(BPath(&entry).Leaf(), "7");

	// The root itself, and a path given with "." and ".." and doubled slashes.
	BEntry root("/dev/bus/usb");
	ASSERT_EQ(root.InitCheck(), B_OK);
	EXPECT_TRUE(root.IsDirectory());
	ASSERT_EQ(root.GetStat(&st), B_OK);
	// The root has no component below /dev/bus/usb, so this checks that it maps to fRoot itself.
	EXPECT_EQ(st.st_ino, lstat_of(fRoot).st_ino);
	// There is no "x" on disk, so "x/.." has to be cancelled in the text; asking the host to walk
	// it would fail. Dropping the doubled slash, "." and the final slash as well leaves
	// "/dev/bus/usb/0/7".
	BEntry messy("/dev/bus/usb//0/./x/../7/");
	ASSERT_EQ(messy.InitCheck(), B_OK);
	EXPECT_STREQ(messy.Path(), "/dev/bus/usb/0/7");
}

TEST_F(StorageTest, EntryStatusesForMissingAndBadPaths)
{
	// A missing leaf in an existing directory is a valid entry that does not exist.
	BEntry missingLeaf(Be("nothing").c_str());
	EXPECT_EQ(missingLeaf.InitCheck(), B_OK);
	EXPECT_FALSE(missingLeaf.Exists());
	struct stat st;
	// The constructor succeeded, so the absence shows up here, in the calls that need the node.
	EXPECT_EQ(missingLeaf.GetStat(&st), B_ENTRY_NOT_FOUND);
	node_ref ref;
	EXPECT_EQ(missingLeaf.GetNodeRef(&ref), B_ENTRY_NOT_FOUND);
	EXPECT_FALSE(missingLeaf.IsDirectory());

	struct Case {
		const char* path;
		status_t status;
	};
	// Gives the "file/below" case a parent that exists but is not a directory. That is reported as
	// not found, the same as a missing parent.
	ASSERT_TRUE(fTemp.WriteFile("usb/file", ""));
	const Case cases[] = {
	    {nullptr, B_BAD_VALUE},
	    {"", B_BAD_VALUE},
	    {"relative/path", B_BAD_VALUE},
	    {"/dev/bus/usb/no/such", B_ENTRY_NOT_FOUND},
	    {"/dev/bus/usb/file/below", B_ENTRY_NOT_FOUND},
	};
	for (const Case& c : cases) {
		BEntry entry(c.path);
		EXPECT_EQ(entry.InitCheck(), c.status) << (c.path != nullptr ? c.path : "(null)");
		// A failed entry keeps no path, and its getters repeat the constructor's status instead of
		// giving a new one.
		EXPECT_EQ(entry.Path(), nullptr);
		EXPECT_EQ(entry.GetStat(&st), c.status);
		EXPECT_EQ(entry.GetNodeRef(&ref), c.status);
		EXPECT_FALSE(entry.Exists());
		char name[B_FILE_NAME_LENGTH];
		EXPECT_EQ(entry.GetName(name), c.status);
	}

	// The USB root missing: what the roster meets on a host without USB. With the directory
	// above it missing too, the entry itself fails; otherwise it is an entry that does not
	// exist. Either way it cannot be read as a directory.
	platform::set_usb_root(fTemp.Child("absent/usb").c_str());
	// Neither "absent" nor "absent/usb" exists, so the parent is missing and the entry fails at
	// once.
	BEntry root("/dev/bus/usb");
	EXPECT_EQ(root.InitCheck(), B_ENTRY_NOT_FOUND);
	// A directory built from a failed entry fails with the same status, and so does its
	// GetNodeRef.
	BDirectory directory(&root);
	EXPECT_EQ(directory.InitCheck(), B_ENTRY_NOT_FOUND);
	EXPECT_EQ(directory.GetNodeRef(&ref), B_ENTRY_NOT_FOUND);

	platform::set_usb_root(fTemp.Child("absent").c_str());
	BEntry leafOnly("/dev/bus/usb");
	// Now the root is "absent", whose parent is the temporary directory. Just the leaf is missing,
	// so the entry is valid and the failure moves to BDirectory.
	EXPECT_EQ(leafOnly.InitCheck(), B_OK);
	EXPECT_FALSE(leafOnly.Exists());
	EXPECT_EQ(BDirectory(&leafOnly).InitCheck(), B_ENTRY_NOT_FOUND);
}

TEST_F(StorageTest, NamesOfNameMaxBytesWorkAndLongerAreRefused)
{
	// NAME_MAX counts bytes without the terminating null, so this is the longest name the host's
	// limit allows, and tooLong exceeds it by one.
	const std::string longest(NAME_MAX, 'n');
	const std::string tooLong(NAME_MAX + 1, 'n');

	BFile file(Be(longest).c_str(), B_WRITE_ONLY | B_CREATE_FILE | B_ERASE_FILE);
	ASSERT_EQ(file.InitCheck(), B_OK);
	EXPECT_EQ(file.Write("x", 1), 1);
	BEntry entry(Be(longest).c_str());
	ASSERT_EQ(entry.InitCheck(), B_OK);
	EXPECT_TRUE(entry.IsFile());
	// The buffer has to hold NAME_MAX bytes and a terminating null; a smaller B_FILE_NAME_LENGTH
	// would fail with this name.
	char name[B_FILE_NAME_LENGTH];
	ASSERT_EQ(entry.GetName(name), B_OK);
	EXPECT_EQ(std::string(name), longest);
	EXPECT_EQ(std::string(BPath(&entry).Leaf()), longest);

	entry_ref ref;
	ASSERT_EQ(entry.GetRef(&ref), B_OK);
	// Goes from entry to ref and back, so a name cut short in the entry_ref would show as a
	// different path.
	BEntry fromRef(&ref);
	ASSERT_EQ(fromRef.InitCheck(), B_OK);
	EXPECT_EQ(std::string(fromRef.Path()), Be(longest));

	BDirectory directory("/dev/bus/usb");
	ASSERT_EQ(directory.InitCheck(), B_OK);
	BEntry listed;
	// The root holds just this one file, so the first entry listed must be it.
	ASSERT_EQ(directory.GetNextEntry(&listed), B_OK);
	EXPECT_EQ(std::string(listed.Path()), Be(longest));

	// One byte more: every kind of object refuses it cleanly.
	EXPECT_EQ(BEntry(Be(tooLong).c_str()).InitCheck(), B_NAME_TOO_LONG);
	// The long name is a middle component here. The status must still be B_NAME_TOO_LONG and not
	// "not found" for the missing parent.
	EXPECT_EQ(BEntry(Be(tooLong + "/x").c_str()).InitCheck(), B_NAME_TOO_LONG);
	EXPECT_EQ(BEntry(&directory, tooLong.c_str()).InitCheck(), B_NAME_TOO_LONG);
	EXPECT_EQ(BFile(Be(tooLong).c_str(), B_WRITE_ONLY | B_CREATE_FILE).InitCheck(), B_NAME_TOO_LONG);
	EXPECT_EQ(BDirectory(Be(tooLong).c_str()).InitCheck(), B_NAME_TOO_LONG);
	// Device and directory come from a ref that worked, so the name alone can cause the refusal.
	entry_ref longRef(ref.device, ref.directory, tooLong.c_str());
	EXPECT_EQ(BEntry(&longRef).InitCheck(), B_NAME_TOO_LONG);
	struct stat st;
	EXPECT_NE(lstat(Host(tooLong).c_str(), &st), 0);
}

TEST_F(StorageTest, EntryRefsResolveThroughDirectoriesMet)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/5"));
	ASSERT_TRUE(fTemp.WriteFile("usb/5/9", ""));
	struct stat directory = lstat_of(Host("5"));

	// The directory is met through its node_ref, as the roster meets it before watching.
	BEntry directoryEntry(Be("5").c_str());
	node_ref directoryRef;
	// This call is needed although directoryRef is not read later: asking for the node_ref is what
	// makes the directory known, so that the refs below can be turned into paths.
	ASSERT_EQ(directoryEntry.GetNodeRef(&directoryRef), B_OK);

	// The ref holds a device, a directory inode and a leaf name but no path, so "/dev/bus/usb/5"
	// must come from what was remembered.
	entry_ref ref(directory.st_dev, directory.st_ino, "9");
	BEntry entry(&ref);
	ASSERT_EQ(entry.InitCheck(), B_OK);
	EXPECT_STREQ(entry.Path(), "/dev/bus/usb/5/9");
	struct stat st;
	ASSERT_EQ(entry.GetStat(&st), B_OK);
	EXPECT_EQ(st.st_ino, lstat_of(Host("5/9")).st_ino);
	// The device as it travels in a notice (int32) finds the same directory.
	entry_ref narrowed(dev_t(int32(directory.st_dev)), directory.st_ino, "9");
	EXPECT_EQ(BEntry(&narrowed).InitCheck(), B_OK);

	// GetRef names the parent by node, and the ref leads back to the entry.
	entry_ref back;
	ASSERT_EQ(entry.GetRef(&back), B_OK);
	EXPECT_EQ(back, ref);

	struct Case {
		entry_ref ref;
		status_t status;
	};
	// The first four rows use a known directory, so their names cause the refusal: a ref's name
	// must be one plain component. The last row has a good name but an unknown directory.
	const Case cases[] = {
	    {entry_ref(directory.st_dev, directory.st_ino, nullptr), B_BAD_VALUE},
	    {entry_ref(directory.st_dev, directory.st_ino, ""), B_BAD_VALUE},
	    {entry_ref(directory.st_dev, directory.st_ino, "a/b"), B_BAD_VALUE},
	    {entry_ref(directory.st_dev, directory.st_ino, ".."), B_BAD_VALUE},
	    // A directory node never met.
	    {entry_ref(directory.st_dev, ino_t(0x7ffffff0), "9"), B_ENTRY_NOT_FOUND},
	};
	for (const Case& c : cases)
		EXPECT_EQ(BEntry(&c.ref).InitCheck(), c.status) << (c.ref.name != nullptr ? c.ref.name : "(null)");
	EXPECT_EQ(BEntry(static_cast<const entry_ref*>(nullptr)).InitCheck(), B_BAD_VALUE);

	// Once the directory is gone, its refs no longer resolve, even though it was met.
	ASSERT_TRUE(TempDir::RemoveTree(Host("5")));
	// Resolving therefore checks the disk and does not rely on the remembered path alone.
	EXPECT_EQ(BEntry(&ref).InitCheck(), B_ENTRY_NOT_FOUND);
}

TEST_F(StorageTest, LinksAreNotTraversedUnlessAsked)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/real"));
	ASSERT_EQ(symlink("real", Host("link").c_str()), 0);
	// This target is a host path under fRoot, so following it must translate the result back to
	// the /dev/bus/usb form.
	ASSERT_EQ(symlink((fRoot + "/real").c_str(), Host("absolute").c_str()), 0);
	ASSERT_EQ(symlink("nowhere", Host("dangling").c_str()), 0);
	ino_t real = lstat_of(Host("real")).st_ino;

	for (const char* name : {"link", "absolute"}) {
		BEntry link(Be(name).c_str());
		ASSERT_EQ(link.InitCheck(), B_OK);
		EXPECT_TRUE(link.IsSymLink()) << name;
		EXPECT_FALSE(link.IsDirectory()) << name;
		struct stat st;
		ASSERT_EQ(link.GetStat(&st), B_OK);
		// The link's own inode, not its target's, shows that GetStat did not follow it.
		EXPECT_NE(st.st_ino, real);

		// The second argument asks for the link to be followed; the entry then names the target,
		// so Path() ends in "real" for both links.
		BEntry followed(Be(name).c_str(), true);
		ASSERT_EQ(followed.InitCheck(), B_OK);
		EXPECT_TRUE(followed.IsDirectory()) << name;
		EXPECT_STREQ(followed.Path(), "/dev/bus/usb/real") << name;
	}
	BEntry dangling(Be("dangling").c_str(), true);
	// Following leads to "nowhere", which is missing from an existing directory, so the entry is
	// valid like any missing leaf.
	EXPECT_EQ(dangling.InitCheck(), B_OK);
	EXPECT_FALSE(dangling.IsDirectory());
}

// ---- BDirectory ----

TEST_F(StorageTest, DirectoryListsEntriesWithoutItselfOrItsParent)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/1/sub"));
	ASSERT_TRUE(fTemp.WriteFile("usb/1/a", ""));
	ASSERT_TRUE(fTemp.WriteFile("usb/1/.hidden", ""));
	// "..b" and ".hidden" are ordinary names. They would be lost if the walk skipped whatever
	// starts with a dot instead of exactly "." and "..".
	ASSERT_TRUE(fTemp.WriteFile("usb/1/..b", ""));
	ASSERT_EQ(symlink("a", Host("1/link").c_str()), 0);

	BEntry entry(Be("1").c_str());
	BDirectory directory(&entry);
	ASSERT_EQ(directory.InitCheck(), B_OK);
	EXPECT_STREQ(directory.Path(), "/dev/bus/usb/1");
	node_ref ref;
	ASSERT_EQ(directory.GetNodeRef(&ref), B_OK);
	struct stat st = lstat_of(Host("1"));
	EXPECT_EQ(ref, node_ref(st.st_dev, st.st_ino));

	const std::set<std::string> expected = {"/dev/bus/usb/1/sub", "/dev/bus/usb/1/a",
	                                        "/dev/bus/usb/1/.hidden", "/dev/bus/usb/1/..b",
	                                        "/dev/bus/usb/1/link"};
	// The second pass starts from Rewind and must give the same set. Sets are compared because the
	// host promises no order.
	for (int pass = 0; pass < 2; pass++) {
		std::set<std::string> seen;
		BEntry child;
		while (directory.GetNextEntry(&child) == B_OK) {
			// The insert reports false for a name already seen, which catches an entry listed
			// twice.
			EXPECT_TRUE(seen.insert(child.Path()).second) << child.Path();
			if (strcmp(BPath(&child).Leaf(), "sub") == 0) {
				EXPECT_TRUE(child.IsDirectory());
			}
			if (strcmp(BPath(&child).Leaf(), "link") == 0) {
				EXPECT_TRUE(child.IsSymLink());
			}
		}
		EXPECT_EQ(seen, expected) << "pass " << pass;
		// Asking again after the end gives the same status, and the child is left unset, so a
		// caller cannot take the last entry for a new one.
		EXPECT_EQ(directory.GetNextEntry(&child), B_ENTRY_NOT_FOUND);
		EXPECT_EQ(child.InitCheck(), B_NO_INIT);
		ASSERT_EQ(directory.Rewind(), B_OK);
	}
	// The five are sub, a, .hidden, ..b and link. The Rewind that closes the last pass has put the
	// walk back at the start.
	EXPECT_EQ(directory.CountEntries(), 5);
	EXPECT_EQ(directory.GetNextEntry(nullptr), B_BAD_VALUE);

	// Not a directory, missing, never set.
	EXPECT_EQ(BDirectory(Be("1/a").c_str()).InitCheck(), B_NOT_A_DIRECTORY);
	EXPECT_EQ(BDirectory(Be("1/none").c_str()).InitCheck(), B_ENTRY_NOT_FOUND);
	EXPECT_EQ(BDirectory(static_cast<const char*>(nullptr)).InitCheck(), B_BAD_VALUE);
	BDirectory unset;
	BEntry child;
	// The unset directory is refused before the child is filled, with its own B_NO_INIT status.
	EXPECT_EQ(unset.GetNextEntry(&child), B_NO_INIT);
	EXPECT_EQ(unset.Path(), nullptr);
}

TEST_F(StorageTest, DirectoryRemovedWhileReadEndsTheWalk)
{
	const int kFiles = 300;
	std::set<std::string> names;
	ASSERT_TRUE(fTemp.MakeDirectories("usb/gone"));
	for (int i = 0; i < kFiles; i++) {
		std::string name = "file" + std::to_string(i);
		ASSERT_TRUE(fTemp.WriteFile("usb/gone/" + name, ""));
		names.insert("/dev/bus/usb/gone/" + name);
	}

	BDirectory directory(Be("gone").c_str());
	ASSERT_EQ(directory.InitCheck(), B_OK);
	BEntry entry;
	// One entry is read before the removal, so the walk is already under way when the files
	// vanish.
	ASSERT_EQ(directory.GetNextEntry(&entry), B_OK);
	EXPECT_EQ(names.count(entry.Path()), 1u);

	ASSERT_TRUE(TempDir::RemoveTree(Host("gone")));
	int more = 0;
	status_t status;
	// The host may have read names ahead, so entries can still arrive after the removal. They are
	// accepted if they are names that were created.
	while ((status = directory.GetNextEntry(&entry)) == B_OK) {
		EXPECT_EQ(names.count(entry.Path()), 1u) << entry.Path();
		// One of the 300 files was read already, so at most 299 can follow. The limit also stops a
		// walk that would not end.
		ASSERT_LT(++more, kFiles);
	}
	EXPECT_EQ(status, B_ENTRY_NOT_FOUND);
	// The open directory can still be rewound after its removal; it then simply has no entries.
	EXPECT_EQ(directory.Rewind(), B_OK);
	EXPECT_EQ(directory.GetNextEntry(&entry), B_ENTRY_NOT_FOUND);
	// Zero or a negative status is accepted; a positive count would mean stale names.
	EXPECT_LE(directory.CountEntries(), 0);
}

// An entry met in a walk answers its kind and stat from the walk; what was removed since is
// still seen to be gone by whatever opens it or asks whether it exists.
TEST_F(StorageTest, WalkedEntryRemovedLaterIsSeenGone)
{
	ASSERT_TRUE(fTemp.MakeDirectories("usb/2/sub"));
	ASSERT_TRUE(fTemp.WriteFile("usb/2/node", "x"));
	struct stat nodeStat = lstat_of(Host("2/node"));

	BDirectory directory(Be("2").c_str());
	ASSERT_EQ(directory.InitCheck(), B_OK);
	BEntry sub;
	BEntry node;
	BEntry child;
	while (directory.GetNextEntry(&child) == B_OK) {
		// Copies are kept because child is refilled by each call and unset at the end. The
		// directory holds two entries, so whatever is not "sub" is "node".
		if (strcmp(BPath(&child).Leaf(), "sub") == 0)
			sub = child;
		else
			node = child;
	}
	// Kind and stat are asked before the removal, while the walk's answers still match the disk.
	ASSERT_TRUE(sub.IsDirectory());
	struct stat st;
	ASSERT_EQ(node.GetStat(&st), B_OK);
	EXPECT_EQ(st.st_ino, nodeStat.st_ino);

	ASSERT_TRUE(TempDir::RemoveTree(Host("2/sub")));
	ASSERT_EQ(unlink(Host("2/node").c_str()), 0);
	// Exists has to ask the host again here; an answer kept from the walk would say the entry is
	// still there.
	EXPECT_FALSE(sub.Exists());
	EXPECT_FALSE(node.Exists());
	EXPECT_EQ(BDirectory(&sub).InitCheck(), B_ENTRY_NOT_FOUND);
}

// ---- BFile ----

TEST_F(StorageTest, FileWriteOnlyCreateEraseMakesOrEmptiesTheFile)
{
	const uint32 kDumpMode = B_WRITE_ONLY | B_CREATE_FILE | B_ERASE_FILE;
	ASSERT_EQ(kDumpMode, 0x601u);
	const std::string path = Be("log.txt");

	{
		BFile file(path.c_str(), kDumpMode);
		ASSERT_EQ(file.InitCheck(), B_OK);
		EXPECT_EQ(file.Write("first line\nsecond\n", 18), 18);
		char buffer[4];
		EXPECT_LT(file.Read(buffer, sizeof(buffer)), 0); // write-only
	}
	EXPECT_EQ(read_test_file(Host("log.txt")), "first line\nsecond\n");
	mode_t mask = umask(0);
	umask(mask);
	EXPECT_EQ(lstat_of(Host("log.txt")).st_mode & 0777, 0644u & ~mask);

	{
		BFile file(path.c_str(), kDumpMode);
		ASSERT_EQ(file.InitCheck(), B_OK);
		EXPECT_EQ(read_test_file(Host("log.txt")), "");
		EXPECT_EQ(file.Write("new", 3), 3);
	}
	EXPECT_EQ(read_test_file(Host("log.txt")), "new");

	BFile reader(path.c_str(), B_READ_ONLY);
	ASSERT_EQ(reader.InitCheck(), B_OK);
	char buffer[16] = {};
	EXPECT_EQ(reader.Read(buffer, sizeof(buffer)), 3);
	EXPECT_STREQ(buffer, "new");
	EXPECT_EQ(reader.Read(buffer, sizeof(buffer)), 0);
	EXPECT_LT(reader.Write("x", 1), 0);

	BFile appender(path.c_str(), B_WRITE_ONLY | B_OPEN_AT_END);
	ASSERT_EQ(appender.InitCheck(), B_OK);
	EXPECT_EQ(appender.Write("+", 1), 1);
	EXPECT_EQ(read_test_file(Host("log.txt")), "new+");
}

TEST_F(StorageTest, FileOpenFailuresAreStatuses)
{
	ASSERT_TRUE(fTemp.WriteFile("usb/exists", "keep"));
	ASSERT_TRUE(fTemp.MakeDirectories("usb/dir"));
	struct Case {
		const char* path;
		uint32 mode;
		status_t status;
	};
	const Case cases[] = {
	    {"/dev/bus/usb/missing", B_READ_ONLY, B_ENTRY_NOT_FOUND},
	    {"/dev/bus/usb/no/dir", B_WRITE_ONLY | B_CREATE_FILE, B_ENTRY_NOT_FOUND},
	    {"/dev/bus/usb/exists", B_WRITE_ONLY | B_CREATE_FILE | B_FAIL_IF_EXISTS, B_FILE_EXISTS},
	    {"/dev/bus/usb/dir", B_READ_ONLY, B_IS_A_DIRECTORY},
	    {"/dev/bus/usb/dir", B_WRITE_ONLY | B_CREATE_FILE | B_ERASE_FILE, B_IS_A_DIRECTORY},
	    {"/dev/bus/usb/exists", 0x0003, B_BAD_VALUE},
	    {"/dev/bus/usb/exists", B_READ_ONLY | 0x10000, B_BAD_VALUE},
	    {nullptr, B_READ_ONLY, B_BAD_VALUE},
	    {"", B_READ_ONLY, B_BAD_VALUE},
	};
	for (const Case& c : cases) {
		BFile file(c.path, c.mode);
		EXPECT_EQ(file.InitCheck(), c.status)
		    << (c.path != nullptr ? c.path : "(null)") << " mode " << c.mode;
		char buffer[4];
		EXPECT_EQ(file.Read(buffer, sizeof(buffer)), c.status);
		EXPECT_EQ(file.Write("x", 1), c.status);
	}
	EXPECT_EQ(read_test_file(Host("exists")), "keep");
	BFile unset;
	EXPECT_EQ(unset.InitCheck(), B_NO_INIT);
	EXPECT_EQ(unset.Write("x", 1), B_NO_INIT);
}

} // namespace
