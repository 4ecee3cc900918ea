/*
 * Builds the temporary tree that stands in for /dev/bus/usb and records what happens around it.
 * The watch_node spy and JournalObserver both write into the single process-wide Journal, whose
 * order and waits the tests rely on. UsbRoot writes device files outside the watched tree and
 * links them in, so each plug shows up as one finished file. A UsbRoot must exist before a roster
 * starts or a DirectLooper is made, because its constructor sets the mapping they walk.
 */
#include "RosterFixture.h"

#include <AppDefs.h>
#include <Entry.h>
#include <Node.h>
#include <NodeMonitor.h>
#include <PathMap.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Roster.h"
#include "WatchItem.h"

// A spy on the node monitor: every directory watch that starts or stops goes into the
// journal, then on to the storage kit's own watch_node.
status_t watch_node(const node_ref* node, uint32 flags,
                    BMessenger target) // NOLINT(performance-unnecessary-value-param): the kit's signature
{
	using WatchNode = status_t (*)(const node_ref*, uint32, BMessenger);
	// Looked up once, by the mangled name of this exact signature; if the parameter types change,
	// the string must change with them.
	static const WatchNode real =
	    reinterpret_cast<WatchNode>(dlsym(RTLD_NEXT, "_Z10watch_nodePK8node_refj10BMessenger"));
	if (real == nullptr) {
		fprintf(stderr, "roster tests: the storage kit's watch_node is not found\n");
		abort();
	}
	// Journaled before the real call, so "watch N" stands ahead of whatever that watch later
	// reports.
	if (node != nullptr)
		Journal::Get().Add((flags == B_STOP_WATCHING ? "stop " : "watch ") + std::to_string(node->node));
	return real(node, flags, target);
}

// #pragma mark - Journal

Journal& Journal::Get()
{
	static Journal journal;
	return journal;
}

void Journal::Add(const std::string& entry)
{
	{
		// The inner scope frees the mutex before the notification, so a woken waiter need not
		// block on it again.
		std::lock_guard<std::mutex> lock(fLock);
		fEntries.push_back(entry);
	}
	fChanged.notify_all();
}

void Journal::Clear()
{
	std::lock_guard<std::mutex> lock(fLock);
	fEntries.clear();
}

std::vector<std::string> Journal::Entries() const
{
	std::lock_guard<std::mutex> lock(fLock);
	// A copy, so the caller can go through it while other threads add entries.
	return fEntries;
}

size_t Journal::Count(const std::string& entry) const
{
	std::lock_guard<std::mutex> lock(fLock);
	// Compares whole entries: "opened /dev/bus/usb/0/1" does not count one for 0/10.
	return std::count(fEntries.begin(), fEntries.end(), entry);
}

long Journal::IndexOf(const std::string& entry, size_t from) const
{
	std::lock_guard<std::mutex> lock(fLock);
	for (size_t i = from; i < fEntries.size(); i++) {
		if (fEntries[i] == entry)
			return long(i);
	}
	return -1;
}

bool Journal::WaitFor(const std::string& entry, std::chrono::milliseconds timeout) const
{
	// Also true at once for an entry made earlier, if no Clear came in between.
	return WaitUntil(
	    [&](const std::vector<std::string>& entries) {
		    return std::find(entries.begin(), entries.end(), entry) != entries.end();
	    },
	    timeout);
}

bool Journal::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& condition,
                        std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lock(fLock);
	// The condition runs with fLock held, so it must use the entries it is given and not call back
	// into the Journal. On a timeout it is checked one last time.
	return fChanged.wait_for(lock, timeout, [&] { return condition(fEntries); });
}

// #pragma mark - JournalObserver

JournalObserver::JournalObserver()
{
	platform::usbraw::set_observer(this);
}

JournalObserver::~JournalObserver()
{
	// Leaves no observer installed instead of restoring an earlier one, so two of these must not
	// overlap.
	platform::usbraw::set_observer(nullptr);
}

void JournalObserver::NodeOpened(const std::string& bePath)
{
	Journal::Get().Add("opened " + bePath);
}

void JournalObserver::NodeOpenFailed(const std::string& bePath, const std::string&)
{
	Journal::Get().Add("open-failed " + bePath);
}

void JournalObserver::NodeClosed(const std::string& bePath)
{
	Journal::Get().Add("closed " + bePath);
}

void JournalObserver::NodeExhausted(const std::string&) {}

// #pragma mark - UsbRoot

const std::string UsbRoot::kValidDevice =
    "N: test device\nI: 3 056a 0010\nE: 0.000000 8 02 00 00 00 00 00 00 00\n";
const std::string UsbRoot::kInvalidDevice = "N: broken\nQ: not a statement\n";

UsbRoot::UsbRoot(bool withRoot, bool missingParent)
{
	const char* tmp = getenv("TMPDIR");
	// An empty TMPDIR counts as unset, giving /tmp/roster-test-XXXXXX.
	std::string pattern =
	    std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/roster-test-XXXXXX";
	std::vector<char> buffer(pattern.begin(), pattern.end());
	// mkdtemp overwrites the X characters in place and needs a writable, terminated buffer.
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr) {
		ADD_FAILURE() << "mkdtemp failed";
		return;
	}
	fBase = buffer.data();
	// Beside the USB root, not in it: hard links need the same file system, and writing here
	// raises no notice in the watched tree.
	fStaging = fBase + "/staging";
	std::filesystem::create_directory(fStaging);
	fRoot = missingParent ? fBase + "/absent/usb" : fBase + "/usb";
	if (withRoot && !missingParent)
		std::filesystem::create_directory(fRoot);
	platform::set_usb_root(fRoot.c_str());
}

UsbRoot::~UsbRoot()
{
	// The error_code form keeps remove_all from throwing inside a destructor.
	std::error_code error;
	std::filesystem::remove_all(fBase, error);
}

std::string UsbRoot::Host(const std::string& relative) const
{
	return relative.empty() ? fRoot : fRoot + "/" + relative;
}

std::string UsbRoot::Be(const std::string& relative)
{
	return relative.empty() ? std::string("/dev/bus/usb") : "/dev/bus/usb/" + relative;
}

void UsbRoot::MakeDir(const std::string& relative) const
{
	// A failed ASSERT returns from this helper only; the calling test goes on with the failure
	// recorded.
	ASSERT_EQ(mkdir(Host(relative).c_str(), 0755), 0) << relative;
}

void UsbRoot::RemoveDir(const std::string& relative) const
{
	ASSERT_EQ(rmdir(Host(relative).c_str()), 0) << relative;
}

std::string UsbRoot::Stage(const std::string& content)
{
	std::string staged = fStaging + "/" + std::to_string(fStaged++);
	// The temporary stream closes at the end of this statement, so the file is complete before its
	// path is returned.
	std::ofstream(staged) << content;
	return staged;
}

bool UsbRoot::Link(const std::string& staged, const std::string& relative) const
{
	// Returns a result instead of asserting, and changes no member, so a hook on the looper's
	// thread can call it.
	return link(staged.c_str(), Host(relative).c_str()) == 0;
}

void UsbRoot::Plug(const std::string& relative, const std::string& content)
{
	ASSERT_TRUE(Link(Stage(content), relative)) << relative;
}

void UsbRoot::CreateRoot() const
{
	std::filesystem::create_directories(fRoot);
}

void UsbRoot::Unplug(const std::string& relative) const
{
	ASSERT_EQ(unlink(Host(relative).c_str()), 0) << relative;
}

void UsbRoot::MoveIn(const std::string& relative, const std::string& content)
{
	std::string staged = Stage(content);
	std::string moved = staged + "-moved";
	// A second name is moved, so the staged one keeps the node number in use.
	ASSERT_EQ(link(staged.c_str(), moved.c_str()), 0);
	ASSERT_EQ(rename(moved.c_str(), Host(relative).c_str()), 0) << relative;
}

ino_t UsbRoot::Node(const std::string& relative) const
{
	// The entry must still exist, so a caller needs to ask before it removes the file or
	// directory.
	struct stat st;
	if (lstat(Host(relative).c_str(), &st) != 0) {
		ADD_FAILURE() << "no node " << relative;
		return -1;
	}
	return ino_t(st.st_ino);
}

// #pragma mark - StderrCapture

StderrCapture::StderrCapture()
{
	// Text still buffered belongs to the old standard error and must go out before the switch.
	fflush(stderr);
	char path[] = "/tmp/roster-stderr-XXXXXX";
	fFile = mkstemp(path);
	fPath = path;
	fSaved = dup(STDERR_FILENO);
	dup2(fFile, STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
	// Restores standard error when a failed ASSERT left the test before Finish.
	if (fSaved >= 0)
		Finish();
}

std::string StderrCapture::Finish()
{
	if (fSaved < 0)
		return {};
	// Flushed while descriptor 2 still leads to the file; after dup2 the text would escape the
	// capture.
	fflush(stderr);
	dup2(fSaved, STDERR_FILENO);
	close(fSaved);
	fSaved = -1;
	std::string text;
	char buffer[512];
	// The duplicated descriptor shares its offset with fFile, which therefore stands at the end of
	// the text.
	lseek(fFile, 0, SEEK_SET);
	for (ssize_t length; (length = read(fFile, buffer, sizeof(buffer))) > 0;)
		text.append(buffer, size_t(length));
	close(fFile);
	unlink(fPath.c_str());
	return text;
}

// #pragma mark - DirectLooper

DirectLooper::DirectLooper(USBRoster* roster) : fLooper(new USBRosterLooper(roster)) {}

DirectLooper::~DirectLooper()
{
	// Quit needs the looper locked and deletes it, so fLooper is not deleted here and must not be
	// used afterwards.
	fLooper->Lock();
	fLooper->DestroyItem(fLooper->Root());
	fLooper->Quit();
}

// #pragma mark - Notices

BMessage CreatedNotice(dev_t device, ino_t directory, const char* name)
{
	// The field types matter: the cases in NoticeTest swap int32 and int64 to get a notice
	// dropped.
	BMessage notice(B_NODE_MONITOR);
	notice.AddInt32("opcode", B_ENTRY_CREATED);
	notice.AddInt32("device", device);
	notice.AddInt64("directory", directory);
	notice.AddString("name", name);
	return notice;
}

BMessage RemovedNotice(dev_t device, ino_t directory, ino_t node)
{
	// Names the entry by its node number; there is no name field.
	BMessage notice(B_NODE_MONITOR);
	notice.AddInt32("opcode", B_ENTRY_REMOVED);
	notice.AddInt32("device", device);
	notice.AddInt64("directory", directory);
	notice.AddInt64("node", node);
	return notice;
}

dev_t RootDevice(const UsbRoot&)
{
	// Asks the storage kit through the mapped path, which is why a UsbRoot must exist although the
	// argument itself is not read.
	BEntry entry("/dev/bus/usb");
	node_ref ref;
	entry.GetNodeRef(&ref);
	return ref.device;
}
