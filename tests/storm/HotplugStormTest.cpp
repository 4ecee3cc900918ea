// A hotplug storm through the real input device: 8 virtual tablets stream in real time while
// thousands of plug and unplug events hit nested directories of a temporary USB root (whole
// directories removed too), with Stop, Start, SystemShuttingDown and control code 8 in
// between.
//
// What must hold: every device the owner accepts is withdrawn exactly once (DeviceAdded matched
// by one DeviceRemoved, counted per device by a subclass that forwards to the real hooks); no
// device is withdrawn that was not accepted; at every Stop nothing is held any more; no message
// reaches the input host between the return of Stop and the next Start; every Start offers the
// 8 streaming tablets again, and they send messages; the click speed follows every control
// code 8. Leaks are the address sanitizer's to find when the test program ends.
//
// WACOM_STORM_EVENTS sets the number of file-system events (default 1000; 10000 for the full
// storm), WACOM_STORM_SEED the seed of the event sequence (default 1).
//
// Threads: the test's thread makes the file-system events and calls the hooks (the input
// server's thread); the roster's looper thread runs DeviceAdded and DeviceRemoved for nodes
// that come and go; the platform's node-monitor thread posts the notices; each running tablet
// has its polling thread, which enqueues into the capturing host. The storm device's counters
// are guarded by its own mutex, a leaf lock taken inside the roster's callbacks and by the
// test's thread.
#include <AppDefs.h>
#include <Device.h>
#include <InterfaceDefs.h>
#include <Message.h>
#include <OS.h>
#include <PathMap.h>
#include <ReplayClock.h>
#include <WacomServerDevice.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingInputHost.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;

// The input device with its two roster callbacks counted per device and passed on.
class StormDevice : public WacomServerDevice {
public:
	~StormDevice() override
	{
		// Keeps notices away from this part of the object while it goes (see USBRoster).
		LockLooper();
	}

	status_t DeviceAdded(USBDevice* device) override
	{
		status_t status = WacomServerDevice::DeviceAdded(device);
		const char* location = device->Location();
		std::lock_guard<std::mutex> lock(fLock);
		fOffered++;
		fLocations.insert(location != nullptr ? location : "");
		if (status == B_OK) {
			fAdded++;
			if (!fHeld.emplace(device, location != nullptr ? location : "").second)
				fDoubleOffers++;
		} else {
			fRefused++;
		}
		fChanged.notify_all();
		return status;
	}

	void DeviceRemoved(USBDevice* device) override
	{
		{
			std::lock_guard<std::mutex> lock(fLock);
			fRemoved++;
			if (fHeld.erase(device) != 1)
				fStrayRemovals++;
		}
		WacomServerDevice::DeviceRemoved(device);
	}

	// Waits (boundedly) until a device at this location has been offered.
	bool WaitForOffer(const std::string& location, std::chrono::seconds timeout)
	{
		std::unique_lock<std::mutex> lock(fLock);
		return fChanged.wait_for(lock, timeout, [&] { return fLocations.count(location) != 0; });
	}

	struct Counts {
		int64 offered, added, refused, removed, strayRemovals, doubleOffers;
		size_t held;
	};

	Counts Snapshot()
	{
		std::lock_guard<std::mutex> lock(fLock);
		return {fOffered, fAdded, fRefused, fRemoved, fStrayRemovals, fDoubleOffers, fHeld.size()};
	}

	std::set<std::string> HeldLocations()
	{
		std::lock_guard<std::mutex> lock(fLock);
		std::set<std::string> locations;
		for (const auto& held : fHeld)
			locations.insert(held.second);
		return locations;
	}

private:
	std::mutex fLock;
	std::condition_variable fChanged;
	std::map<USBDevice*, std::string> fHeld;
	std::set<std::string> fLocations;
	int64 fOffered = 0;
	int64 fAdded = 0;
	int64 fRefused = 0;
	int64 fRemoved = 0;
	int64 fStrayRemovals = 0;
	int64 fDoubleOffers = 0;
};

long environment_number(const char* name, long fallback)
{
	const char* value = getenv(name);
	if (value == nullptr || *value == '\0')
		return fallback;
	return strtol(value, nullptr, 10);
}

// A recording whose E: lines repeat until they span at least the given seconds, so that a
// tablet streams for the whole storm.
std::string looped_recording(const std::string& text, double seconds)
{
	std::vector<std::pair<double, std::string>> events;
	std::string head;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		if (line.rfind("E: ", 0) == 0) {
			std::istringstream fields(line.substr(3));
			double time = 0;
			fields >> time;
			std::string rest;
			std::getline(fields, rest);
			events.emplace_back(time, rest);
		} else if (line.rfind("X: after-last", 0) != 0) {
			head += line + "\n";
		}
	}
	if (events.empty())
		return text;
	const double period = events.back().first + 0.008;
	std::string out = head;
	char stamp[32];
	for (long round = 0; round * period < seconds; round++) {
		const double offset = (double)round * period;
		for (const auto& event : events) {
			double time = offset + event.first;
			long micros = std::lround(time * 1e6);
			snprintf(stamp, sizeof(stamp), "%ld.%06ld", micros / 1000000, micros % 1000000);
			out += std::string("E: ") + stamp + event.second + "\n";
		}
	}
	return out;
}

// The first lines of a recording, up to its first maxReports E: lines.
std::string short_recording(const std::string& text, int maxReports)
{
	std::string out;
	std::istringstream lines(text);
	std::string line;
	int reports = 0;
	while (std::getline(lines, line)) {
		if (line.rfind("E: ", 0) == 0 && ++reports > maxReports)
			break;
		out += line + "\n";
	}
	return out;
}

// The USB root and the staging folder beside it, on the same file system, so that a node is
// plugged whole with one hard link (docs/virtual-devices.md).
class StormRoot {
public:
	StormRoot()
	{
		char pattern[] = "/tmp/wacom-storm-XXXXXX";
		if (mkdtemp(pattern) == nullptr)
			ADD_FAILURE() << "mkdtemp failed";
		fBase = pattern;
		fRoot = fBase + "/usb";
		fStaging = fBase + "/staging";
		fs::create_directories(fRoot);
		fs::create_directories(fStaging);
	}

	~StormRoot()
	{
		std::error_code error;
		fs::remove_all(fBase, error);
	}

	const std::string& Root() const { return fRoot; }

	void MakeDir(const std::string& relative) const { mkdir((fRoot + "/" + relative).c_str(), 0755); }

	void Plug(const std::string& relative, const std::string& content)
	{
		std::string staged = fStaging + "/" + std::to_string(fStaged++);
		{
			std::ofstream stream(staged);
			stream << content;
		}
		if (link(staged.c_str(), (fRoot + "/" + relative).c_str()) != 0)
			ADD_FAILURE() << "cannot plug " << relative;
		unlink(staged.c_str());
	}

	void Unplug(const std::string& relative) const { unlink((fRoot + "/" + relative).c_str()); }

	void RemoveTree(const std::string& relative) const
	{
		std::error_code error;
		fs::remove_all(fRoot + "/" + relative, error);
	}

private:
	std::string fBase;
	std::string fRoot;
	std::string fStaging;
	int fStaged = 0;
};

int depth(const std::string& relative)
{
	return 1 + (int)std::count(relative.begin(), relative.end(), '/');
}

// Standard error goes to a file while it exists: the storm's diagnostics ("no item", "USBKit:
// Cannot open ...") are counted instead of shown.
class StderrFile {
public:
	StderrFile()
	{
		char pattern[] = "/tmp/wacom-storm-stderr-XXXXXX";
		int file = mkstemp(pattern);
		fPath = pattern;
		fflush(stderr);
		fSaved = dup(2);
		dup2(file, 2);
		close(file);
	}

	~StderrFile()
	{
		Restore();
		unlink(fPath.c_str());
	}

	void Restore()
	{
		if (fSaved < 0)
			return;
		fflush(stderr);
		dup2(fSaved, 2);
		close(fSaved);
		fSaved = -1;
	}

	std::string Text() const { return read_test_file(fPath); }

private:
	std::string fPath;
	int fSaved = -1;
};

size_t count_of(const std::string& text, const std::string& what)
{
	size_t count = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		count++;
	return count;
}

const char kForeignDevice[] = "N: a mouse of another vendor\nI: 3 046d c077\nE: 0.000000 4 00 01 01 00\n";
const char kUnsupportedWacom[] = "N: a Wacom product without a model\nI: 3 056a 0061\n";
const char kMalformedDevice[] = "I: 3 056a\n";

class HotplugStorm : public ::testing::Test {
protected:
	void SetUp() override
	{
		fEvents = environment_number("WACOM_STORM_EVENTS", 1000);
		fRandom.seed((unsigned)environment_number("WACOM_STORM_SEED", 1));
		platform::set_usb_root(fRoot.Root().c_str());

		for (const char* name : {"graphire", "intuos2", "pl500", "wacom-usb"}) {
			std::string text = read_test_file(recording_path(std::string(name) + ".vusb"));
			ASSERT_FALSE(text.empty()) << name;
			fStreams.push_back(looped_recording(text, 40.0));
			fShortTablets.push_back(short_recording(text, 40));
		}

		fHost.SetClickSpeed(300000);
		fHost.SetOnMessage([this](const BMessage&) {
			fMessages.fetch_add(1, std::memory_order_relaxed);
			if (fStopped.load(std::memory_order_acquire))
				fMessagesWhileStopped.fetch_add(1, std::memory_order_relaxed);
		});

		// The 8 streaming tablets, in nested directories that the storm leaves alone.
		for (const char* directory : {"0", "1", "1/2", "1/2/3"})
			fRoot.MakeDir(directory);
		for (int i = 0; i < 8; i++) {
			std::string relative = (i < 4 ? "0/" : i < 6 ? "1/2/" : "1/2/3/") + std::to_string(i + 1);
			fRoot.Plug(relative, fStreams[i % fStreams.size()]);
			fStreaming.insert("/" + relative);
		}
	}

	void TearDown() override { platform::set_usb_root(nullptr); }

	// --- the hooks, each with what must hold right after it ----------------------------

	void Start()
	{
		const bool walks = fStopped.load(std::memory_order_acquire);
		fStopped.store(false, std::memory_order_release);
		fDevice->Start(nullptr, nullptr);
		if (walks)
			fStarts++;
		else
			fRestarts++;
		// The walk on this thread has offered every node present: the streaming tablets are held.
		std::set<std::string> held = fDevice->HeldLocations();
		for (const std::string& location : fStreaming)
			EXPECT_EQ(held.count(location), 1u) << location << " after start " << fStarts;
	}

	void Stop()
	{
		fDevice->Stop(nullptr, nullptr);
		fStopped.store(true, std::memory_order_release);
		fStops++;
		StormDevice::Counts counts = fDevice->Snapshot();
		EXPECT_EQ(counts.held, 0u) << "after stop " << fStops;
		EXPECT_EQ(counts.added, counts.removed) << "after stop " << fStops;
		EXPECT_EQ(counts.strayRemovals, 0) << "after stop " << fStops;
		EXPECT_EQ(counts.doubleOffers, 0) << "after stop " << fStops;
		fShutDown = false;
	}

	void ShutDown()
	{
		fDevice->SystemShuttingDown();
		fShutdowns++;
		fShutDown = true;
	}

	void ClickSpeedChanged()
	{
		bool fail = fRandom() % 3 == 0;
		bigtime_t interval = 100000 + (bigtime_t)(fRandom() % 400000);
		fHost.SetClickSpeed(interval, fail ? B_ERROR : B_OK);
		fDevice->Control(nullptr, nullptr, B_CLICK_SPEED_CHANGED, nullptr);
		EXPECT_EQ(fDevice->ClickSpeed(), fail ? 250000 : interval);
		fControls++;
	}

	// --- the file-system side ----------------------------------------------------------

	std::string NewName() { return "n" + std::to_string(fNextName++); }

	const std::string& Content()
	{
		uint32 which = fRandom() % 20;
		if (which < 12)
			return fShortTablets[which % fShortTablets.size()];
		static const std::string foreign = kForeignDevice;
		static const std::string unsupported = kUnsupportedWacom;
		static const std::string malformed = kMalformedDevice;
		return which < 16 ? foreign : which < 18 ? unsupported : malformed;
	}

	void PlugOne()
	{
		if (fDirectories.empty() || fRandom() % 8 == 0) {
			MakeDirectory();
			return;
		}
		const std::string& directory = fDirectories[fRandom() % fDirectories.size()];
		std::string relative = directory + "/" + (fRandom() % 40 == 0 ? std::string("unload") : NewName());
		if (std::find(fNodes.begin(), fNodes.end(), relative) != fNodes.end())
			return;
		fRoot.Plug(relative, Content());
		fNodes.push_back(relative);
		fPlugs++;
	}

	void UnplugOne()
	{
		if (fNodes.empty()) {
			PlugOne();
			return;
		}
		size_t which = fRandom() % fNodes.size();
		fRoot.Unplug(fNodes[which]);
		fNodes.erase(fNodes.begin() + (long)which);
		fUnplugs++;
	}

	void MakeDirectory()
	{
		// A new top-level directory, or one below an existing directory, at most 3 deep.
		std::string relative = "c" + std::to_string(fNextName++);
		if (!fDirectories.empty() && fRandom() % 3 != 0) {
			const std::string& parent = fDirectories[fRandom() % fDirectories.size()];
			if (depth(parent) < 3)
				relative = parent + "/d" + std::to_string(fNextName++);
		}
		fRoot.MakeDir(relative);
		fDirectories.push_back(relative);
		fMkdirs++;
	}

	void RemoveDirectory()
	{
		if (fDirectories.empty()) {
			MakeDirectory();
			return;
		}
		std::string relative = fDirectories[fRandom() % fDirectories.size()];
		fRoot.RemoveTree(relative);
		auto inside = [&](const std::string& path) {
			return path == relative || path.rfind(relative + "/", 0) == 0;
		};
		fDirectories.erase(std::remove_if(fDirectories.begin(), fDirectories.end(), inside),
		                   fDirectories.end());
		fNodes.erase(std::remove_if(fNodes.begin(), fNodes.end(), inside), fNodes.end());
		fRmdirs++;
	}

	void FileSystemEvent()
	{
		uint32 which = fRandom() % 100;
		if (which < 48)
			PlugOne();
		else if (which < 90)
			UnplugOne();
		else if (which < 95)
			MakeDirectory();
		else
			RemoveDirectory();
	}

	// Lets the roster catch up: a marker node goes in last and is waited for, since notices
	// are handled in the order they came. Only while the roster runs.
	void Sync()
	{
		std::string marker = "m" + std::to_string(fNextName++);
		fRoot.Plug(marker, kForeignDevice);
		EXPECT_TRUE(fDevice->WaitForOffer("/" + marker, std::chrono::seconds(60))) << marker;
		fRoot.Unplug(marker);
		fHost.ClearMessages();
	}

	StormRoot fRoot;
	CapturingInputHost fHost;
	ScopedInputHost fInstalled{&fHost};
	std::unique_ptr<StormDevice> fDevice;
	std::mt19937 fRandom;
	long fEvents = 0;

	std::vector<std::string> fStreams;
	std::vector<std::string> fShortTablets;
	std::set<std::string> fStreaming;
	std::vector<std::string> fDirectories;
	std::vector<std::string> fNodes;
	int fNextName = 0;

	std::atomic<bool> fStopped{true};
	bool fShutDown = false;
	std::atomic<int64> fMessages{0};
	std::atomic<int64> fMessagesWhileStopped{0};

	int fPlugs = 0, fUnplugs = 0, fMkdirs = 0, fRmdirs = 0;
	int fStarts = 0, fRestarts = 0, fStops = 0, fShutdowns = 0, fControls = 0;
};

TEST_F(HotplugStorm, EveryDeviceAddedIsRemovedAndNothingComesAfterStop)
{
	const bigtime_t begin = platform::monotonic_time();
	StderrFile diagnostics;
	fDevice = std::make_unique<StormDevice>();
	ASSERT_EQ(fDevice->InitCheck(), B_OK);
	Start();
	// The streams run in real time: messages come without any event.
	ASSERT_TRUE(fHost.WaitForMessages(50, 20000000)) << "the streaming tablets send nothing";

	bool started = true;
	for (long event = 1; event <= fEvents; event++) {
		FileSystemEvent();
		// The pace of the storm (not a wait for anything): about 2000 events a second, so that
		// the streams run through it.
		std::this_thread::sleep_for(std::chrono::microseconds(500));
		if (started && event % 50 == 0)
			Sync();
		if (event % 97 != 0)
			continue;
		switch (fRandom() % 4) {
		case 0:
		case 1:
			if (started) {
				Stop();
				started = false;
				// Nodes come and go while nothing watches; the next walk sees the outcome.
				for (int i = 0; i < 5; i++)
					FileSystemEvent();
				EXPECT_EQ(fMessagesWhileStopped.load(), 0) << "messages after stop " << fStops;
			} else {
				Start();
				started = true;
			}
			break;
		case 2:
			// The tablets' threads stop; a Start without a Stop runs them again.
			if (started && !fShutDown) {
				ShutDown();
			} else if (started) {
				Start();
				fShutDown = false;
			}
			break;
		case 3:
			ClickSpeedChanged();
			break;
		}
	}
	if (!started)
		Start();
	Sync();
	const int64 messagesBeforeStop = fMessages.load();
	Stop();
	const int64 messagesAtStop = fMessages.load();
	const StormDevice::Counts counts = fDevice->Snapshot();

	// The teardown of the nodes and of the device after Stop sends nothing either.
	for (const std::string& node : fNodes)
		fRoot.Unplug(node);
	fDevice.reset();
	EXPECT_EQ(fMessages.load(), messagesAtStop);
	EXPECT_EQ(fMessagesWhileStopped.load(), 0);

	// The roster was told of every change: the node monitor's queue never overflowed.
	diagnostics.Restore();
	const std::string stderrText = diagnostics.Text();
	EXPECT_EQ(stderrText.find("overflowed"), std::string::npos) << stderrText.substr(0, 2000);

	// The storm did what it is for: tablets were taken and withdrawn, others refused, and the
	// streams reached the host.
	EXPECT_GT(counts.added, (int64)fStreaming.size() * fStarts);
	EXPECT_GT(counts.refused, 0);
	EXPECT_GT(messagesBeforeStop, 0);

	const bigtime_t seconds = (platform::monotonic_time() - begin) / 1000000;
	printf("storm: %ld file-system events (%d plugs, %d unplugs, %d directories made, %d removed), "
	       "%d starts (and %d after a shutdown), %d stops, %d shutdowns, %d click speed changes; "
	       "%lld devices offered, %lld taken, %lld refused, %lld withdrawn; %lld messages; "
	       "%zu \"no item\" and %zu \"Cannot open\" lines; %lld s\n",
	       fEvents, fPlugs, fUnplugs, fMkdirs, fRmdirs, fStarts, fRestarts, fStops, fShutdowns, fControls,
	       (long long)counts.offered, (long long)counts.added, (long long)counts.refused,
	       (long long)counts.removed, (long long)messagesBeforeStop, count_of(stderrText, "no item\n"),
	       count_of(stderrText, "USBKit: Cannot open"), (long long)seconds);
}

} // namespace
