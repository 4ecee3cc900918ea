// Hotplug under load: two threads plug and unplug devices across nested directories, and
// make and remove directories that hold devices, while the roster offers and withdraws them.
#include <unistd.h>

#include <sys/stat.h>

#include <deque>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RecordingRoster.h"
#include "Roster.h"
#include "RosterFixture.h"

using ::testing::IsEmpty;
using Kind = RecordingRoster::Kind;

namespace {

// Cycles 5, 15 and so on up to 95 are directory cycles, so a worker makes 90 plug cycles with one
// device and 10 directory cycles with two.
constexpr int kCyclesPerWorker = 100; // two workers: 200 plug and unplug cycles
constexpr size_t kLivePerWorker = 3;

// Waits for an offer of path, whatever the answer was: a refused device is recorded as kAdded too,
// so the wait also ends for names ending in x. Names are not used twice in a run, so an old event
// cannot match.
bool offered(const RecordingRoster& roster, const std::string& path)
{
	return roster.WaitUntil([&](const std::vector<RecordingRoster::Event>& events) {
		for (const auto& event : events) {
			if (event.kind == Kind::kAdded && event.path == path)
				return true;
		}
		return false;
	});
}

// Waits for "entry" in the journal at or after position mark.
bool journal_has(const std::string& entry, size_t mark)
{
	return Journal::Get().WaitUntil([&](const std::vector<std::string>& entries) {
		// A node number can come back after its directory is gone, so entries before mark may
		// speak of an earlier directory and must not count.
		for (size_t i = mark; i < entries.size(); i++) {
			if (entries[i] == entry)
				return true;
		}
		return false;
	});
}

// One thread's share of the load. Ordinary changes hold fGate shared, so both workers can make
// them at once; removing a directory holds it alone. fLive, fPlugged and fFailure have no lock:
// the worker's thread uses them while it runs, and the test reads them only after join.
class Worker {
public:
	Worker(UsbRoot& root, RecordingRoster& roster, std::shared_mutex& gate, std::mutex& stageLock, int id,
	       std::vector<std::string> directories, std::string newDirectoryParent)
	    : fRoot(root), fRoster(roster), fGate(gate), fStageLock(stageLock), fId(id),
	      fDirectories(std::move(directories)), fNewDirectoryParent(std::move(newDirectoryParent))
	{
	}

	void Run()
	{
		for (int cycle = 0; cycle < kCyclesPerWorker && fFailure.empty(); cycle++) {
			if (cycle % 10 == 5)
				_DirectoryCycle(cycle);
			else
				_PlugCycle(cycle);
		}
		while (!fLive.empty() && fFailure.empty())
			_UnplugOldest();
	}

	const std::string& Failure() const { return fFailure; }
	const std::vector<std::string>& Plugged() const { return fPlugged; }

private:
	// Cycle 8 of worker 0 gives d0_8x, cycle 15 with tag a gives d0_15a. Directory cycles end in
	// 5, so their devices are never refused.
	std::string _Name(int cycle, const char* tag) const
	{
		// Every fifth device is refused by the owner ("x" ends its name).
		return "d" + std::to_string(fId) + "_" + std::to_string(cycle) + tag + (cycle % 5 == 3 ? "x" : "");
	}

	bool _Plug(const std::string& relative)
	{
		std::string staged;
		{
			// Stage counts its files up without a lock of its own, so two workers staging at once
			// could get the same file.
			std::lock_guard<std::mutex> lock(fStageLock);
			staged = fRoot.Stage();
		}
		std::shared_lock<std::shared_mutex> gate(fGate);
		if (!fRoot.Link(staged, relative))
			return _Fail("cannot plug " + relative);
		fPlugged.push_back(UsbRoot::Be(relative));
		return true;
	}

	bool _Unplug(const std::string& relative)
	{
		// Waiting for the offer first makes sure that the roster sees the device before it goes.
		// The wait is done without the gate, since a shared hold would keep the other worker from
		// removing its directory.
		if (!offered(fRoster, UsbRoot::Be(relative)))
			return _Fail("never offered: " + relative);
		std::shared_lock<std::shared_mutex> gate(fGate);
		if (unlink(fRoot.Host(relative).c_str()) != 0)
			return _Fail("cannot unplug " + relative);
		return true;
	}

	void _UnplugOldest()
	{
		std::string oldest = fLive.front();
		fLive.pop_front();
		_Unplug(oldest);
	}

	void _PlugCycle(int cycle)
	{
		const std::string& directory = fDirectories[size_t(cycle) % fDirectories.size()];
		std::string relative = directory + "/" + _Name(cycle, "");
		if (!_Plug(relative))
			return;
		fLive.push_back(relative);
		if (fLive.size() > kLivePerWorker)
			_UnplugOldest();
	}

	// A new directory with two devices, which are unplugged before the directory goes. The
	// removal holds every other file system change back until the roster has let go of the
	// directory, so that its node number cannot name a new entry while its item stands.
	void _DirectoryCycle(int cycle)
	{
		std::string directory =
		    fNewDirectoryParent + "/n" + std::to_string(fId) + "_" + std::to_string(cycle);
		// Taken before mkdir: the watch may start at once, and a later mark could lie behind its
		// entry.
		size_t mark = Journal::Get().Entries().size();
		{
			std::shared_lock<std::shared_mutex> gate(fGate);
			if (mkdir(fRoot.Host(directory).c_str(), 0755) != 0) {
				_Fail("cannot make " + directory);
				return;
			}
		}
		ino_t node = fRoot.Node(directory);
		if (!journal_has("watch " + std::to_string(node), mark)) {
			_Fail("never watched: " + directory);
			return;
		}
		std::string first = directory + "/" + _Name(cycle, "a");
		std::string second = directory + "/" + _Name(cycle, "c");
		if (!_Plug(first) || !_Plug(second) || !_Unplug(second) || !_Unplug(first))
			return;

		// _Plug and _Unplug lock the gate themselves, so it is taken here only after they have
		// returned; one thread must not lock a shared_mutex twice.
		std::unique_lock<std::shared_mutex> gate(fGate);
		mark = Journal::Get().Entries().size();
		if (rmdir(fRoot.Host(directory).c_str()) != 0) {
			_Fail("cannot remove " + directory);
			return;
		}
		if (!journal_has("stop " + std::to_string(node), mark))
			_Fail("watch never stopped: " + directory);
	}

	bool _Fail(const std::string& failure)
	{
		if (fFailure.empty())
			fFailure = failure;
		return false;
	}

	UsbRoot& fRoot;
	RecordingRoster& fRoster;
	std::shared_mutex& fGate;
	std::mutex& fStageLock;
	int fId;
	std::vector<std::string> fDirectories;
	std::string fNewDirectoryParent;
	std::deque<std::string> fLive;
	std::vector<std::string> fPlugged;
	std::string fFailure;
};

TEST(RosterHotplug, EveryOfferIsMatchedByOneWithdrawalUnderLoad)
{
	Journal::Get().Clear();
	UsbRoot root;
	JournalObserver observer;
	for (const char* directory : {"0", "1", "1/2", "1/2/3"})
		root.MakeDir(directory);
	root.Plug("1/2/3/present");

	RecordingRoster roster;
	roster.SetPolicy([](const std::string& path) { return path.back() == 'x' ? B_ERROR : B_OK; });
	StderrCapture capture;
	roster.Start();
	ASSERT_EQ(roster.CountEvents(), 1u);

	std::shared_mutex gate;
	std::mutex stageLock;
	// The list is walked by cycle modulo its length: cycles 0 and 1 plug into 0, cycle 2 into 1,
	// cycle 3 into 0 again. Directory 1 is in both lists, so the workers meet there.
	Worker first(root, roster, gate, stageLock, 0, {"0", "0", "1"}, "0");
	Worker second(root, roster, gate, stageLock, 1, {"1/2", "1/2/3", "1"}, "1/2/3");
	std::thread one([&] { first.Run(); });
	std::thread two([&] { second.Run(); });
	one.join();
	two.join();
	ASSERT_EQ(first.Failure(), "");
	ASSERT_EQ(second.Failure(), "");

	root.Unplug("1/2/3/present");
	ASSERT_TRUE(roster.WaitUntil([](const std::vector<RecordingRoster::Event>& events) {
		// An accepted offer adds 1, a refused one 0, and a withdrawal takes 1 away. The workers
		// waited for each offer before unplugging, so none is still to come, and a sum of 0 means
		// that all accepted devices are withdrawn.
		long held = 0;
		for (const auto& event : events)
			held += event.kind == Kind::kRemoved ? -1 : event.answer == B_OK ? 1 : 0;
		return held == 0;
	})) << roster.HeldDevices().size()
	    << " devices still held";
	// Every removal finds its item, also that of a device which a new directory's walk
	// found and which went again before the node monitor had looked at it.
	ASSERT_EQ(capture.Finish(), "");

	std::vector<RecordingRoster::Event> events = roster.Events();
	roster.Stop();
	EXPECT_EQ(roster.CountEvents(), events.size()) << "nothing left for Stop to withdraw";
	EXPECT_THAT(roster.Faults(), IsEmpty());

	std::map<std::string, int> offers;
	std::map<std::string, int> withdrawals;
	for (const auto& event : events) {
		(event.kind == Kind::kAdded ? offers : withdrawals)[event.path]++;
		// Offers are left out here, as Start offered the present device on this thread.
		// Withdrawals must come from another thread, because none was left to Stop.
		if (event.kind == Kind::kRemoved) {
			EXPECT_NE(event.thread, std::this_thread::get_id()) << event.path;
		}
	}
	std::vector<std::string> plugged = first.Plugged();
	plugged.insert(plugged.end(), second.Plugged().begin(), second.Plugged().end());
	plugged.push_back("/dev/bus/usb/1/2/3/present");
	// Per worker 90 devices from plug cycles and 20 from directory cycles; with the present one
	// that is 2 * 110 + 1 = 221.
	EXPECT_EQ(plugged.size(), 2u * (90 + 2 * 10) + 1);
	for (const std::string& path : plugged) {
		EXPECT_EQ(offers[path], 1) << path;
		EXPECT_EQ(withdrawals[path], path.back() == 'x' ? 0 : 1) << path;
		EXPECT_EQ(Journal::Get().Count("closed " + path), 1u) << path;
	}
	// With one offer for each plugged path, equal sizes rule out an offer of any other path.
	EXPECT_EQ(offers.size(), plugged.size());
	Journal::Get().Clear();
}

} // namespace
