// Discovery: how long Start takes to offer every device node present, and how soon a node
// plugged while the roster runs is offered.
//
//   Discovery [--nodes 10,100,1000] [--rounds 1] [--burst 100] [--roster-only] [--json FILE]
//
// --json writes every figure in Google Benchmark's JSON layout (bench/BenchJson.h).
//
// Nodes are virtual Graphire files (docs/virtual-devices.md) spread over nested directories,
// ROOT/<i % 10>/<(i / 10) % 10>/<i>, each its own inode. Two owners are timed:
//   roster:  a USBRoster that keeps every device offered (the walk, the node monitor's
//            watches, the USB kit opening each node and reading its descriptors);
//   add-on:  the add-on's own WacomServerDevice (also sets each tablet up and starts its
//            polling thread).
// "until last DeviceAdded" runs from just before Start to the last DeviceAdded. Each timed run
// starts from a settled heap (malloc_trim: the run before it freed its thousands of devices,
// and the allocator would otherwise sort those chunks out inside the next run's first
// allocation). The add-on's run also counts its polling threads: every tablet's must start
// and stay running, or the run fails (a thread that cannot be made, under a limit such as
// kernel.pid_max or vm.max_map_count, would otherwise pass unseen). The burst
// plugs nodes one after another into the running roster (written beside the tree, then
// hard-linked in) and times each from the link's return to its DeviceAdded. With --rounds R
// every size is timed R times, the sizes taking turns (a spell of a busy machine then falls on
// every size alike), and each figure is the median of its rounds; each round's figures are
// printed under the table.
// Not a test: it prints a table, then "metric: NAME VALUE" lines, and exits 0 unless a run
// could not be made.
#include <InputHost.h>
#include <Message.h>
#include <OS.h>
#include <PathMap.h>
#include <Roster.h>
#include <ThreadObserver.h>
#include <USBKit.h>
#include <WacomServerDevice.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "BenchJson.h"

namespace {

int64_t now_ns()
{
	// The monotonic clock keeps the differences right when the wall clock is set during a run.
	// Start times, link times and stamps must all come from here, or subtracting them means
	// nothing.
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char kNode[] = "N: Wacom Graphire USB\nI: 3 056a 0010\n";

bool write_node(const std::string& path)
{
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr)
		return false;
	fputs(kNode, out);
	// The text may still sit in the stdio buffer, so a write that fails, on a full disk for
	// instance, shows up at fclose.
	return fclose(out) == 0;
}

bool make_dirs(const std::string& path)
{
	// Makes the parents first: for "/tmp/a" the prefixes are "/tmp", then "/tmp/a". Starting at 1
	// skips the leading slash, which would give an empty name. A directory that is already there
	// counts as made, so nodes can share parents.
	for (size_t i = 1; i <= path.size(); i++) {
		if (i == path.size() || path[i] == '/') {
			std::string part = path.substr(0, i);
			if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
				return false;
		}
	}
	return true;
}

// Relative to the root: "<i % 10>/<(i / 10) % 10>/<i>".
std::string node_name(int i)
{
	// Node 123 becomes "3/2/123". The two digits allow at most 100 leaf directories, so 1000 nodes
	// put ten in each.
	return std::to_string(i % 10) + "/" + std::to_string((i / 10) % 10) + "/" + std::to_string(i);
}

bool lay_out(const std::string& root, int nodes)
{
	for (int i = 0; i < nodes; i++) {
		std::string path = root + "/" + node_name(i);
		if (!make_dirs(path.substr(0, path.rfind('/'))) || !write_node(path))
			return false;
	}
	return true;
}

// Time stamps of DeviceAdded, by location. A hash table made room for beforehand: the stamp
// is taken on the timed thread, and should cost the same at every size.
class Stamps {
public:
	explicit Stamps(size_t expected) { fAt.reserve(expected); }
	void Add(const char* location)
	{
		int64_t t = now_ns();
		std::lock_guard<std::mutex> lock(fLock);
		fAt[location != nullptr ? location : ""] = t;
		fLast = t;
		fChanged.notify_all();
	}
	bool WaitFor(size_t count, int64_t timeoutNs)
	{
		std::unique_lock<std::mutex> lock(fLock);
		return fChanged.wait_for(lock, std::chrono::nanoseconds(timeoutNs),
		                         [&] { return fAt.size() >= count; });
	}
	size_t Count()
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fAt.size();
	}
	int64_t Last()
	{
		std::lock_guard<std::mutex> lock(fLock);
		return fLast;
	}
	int64_t At(const std::string& location)
	{
		std::lock_guard<std::mutex> lock(fLock);
		auto it = fAt.find(location);
		return it == fAt.end() ? -1 : it->second;
	}

private:
	std::mutex fLock;
	std::condition_variable fChanged;
	std::unordered_map<std::string, int64_t> fAt;
	int64_t fLast = 0;
};

class KeepingRoster : public USBRoster {
public:
	explicit KeepingRoster(Stamps& stamps) : fStamps(stamps) {}
	// Stops the roster while this class's DeviceAdded and fStamps still exist. It also covers the
	// early returns of time_burst, which leave the roster running.
	~KeepingRoster() override { Stop(); }
	status_t DeviceAdded(USBDevice* device) override
	{
		fStamps.Add(device->Location());
		return B_OK;
	}
	void DeviceRemoved(USBDevice*) override {}

private:
	Stamps& fStamps;
};

class StampingAddOn : public WacomServerDevice {
public:
	explicit StampingAddOn(Stamps& stamps) : fStamps(stamps) {}
	status_t DeviceAdded(USBDevice* device) override
	{
		// The base sets up the tablet and, when active, starts its polling before the stamp is
		// taken, so that work is part of the add-on's figure. The stamp is set whatever status
		// comes back.
		status_t status = WacomServerDevice::DeviceAdded(device);
		fStamps.Add(device->Location());
		return status;
	}

private:
	Stamps& fStamps;
};

class QuietHost : public platform::InputHost {
public:
	status_t DevicesRegistered(BInputServerDevice*, input_device_ref**) override { return B_OK; }
	status_t MessageEnqueued(BInputServerDevice*, BMessage* message) override
	{
		// The host owns the message it is handed, so dropping it means deleting it.
		delete message;
		return B_OK;
	}
};

struct Result {
	double ms = -1;
	size_t added = 0;
	// The add-on's polling threads: made, not made, and ended without being asked.
	size_t threads = 0, threadsFailed = 0, threadsEnded = 0;
};

class CountingObserver : public platform::ThreadObserver {
public:
	// The kits' own threads (the roster's looper, the node monitor) are not the add-on's.
	void ThreadSpawned(thread_id, const char* name) override
	{
		if (strcmp(name, "looper") != 0 && strcmp(name, "node monitor") != 0)
			fSpawned++;
	}
	void ThreadSpawnFailed(const char*, status_t) override { fFailed++; }
	void ThreadEnded(thread_id, const char*, bool killed) override
	{
		if (!killed)
			fEnded++;
	}

	std::atomic<size_t> fSpawned{0}, fFailed{0}, fEnded{0};
};

// Before each timed run: hands back what the previous run freed.
void settle_heap()
{
	malloc_trim(0);
}

Result time_roster(const std::string& root, int nodes)
{
	platform::set_usb_root(root.c_str());
	Stamps stamps{size_t(nodes)};
	Result r;
	{
		KeepingRoster roster(stamps);
		settle_heap();
		int64_t start = now_ns();
		roster.Start();
		stamps.WaitFor(size_t(nodes), 10 * 1000000000LL);
		r.added = stamps.Count();
		r.ms = double(stamps.Last() - start) / 1e6;
		roster.Stop();
	}
	return r;
}

Result time_addon(const std::string& root, int nodes)
{
	platform::set_usb_root(root.c_str());
	QuietHost host;
	platform::set_input_host(&host);
	Stamps stamps{size_t(nodes)};
	CountingObserver threads;
	Result r;
	{
		StampingAddOn addOn(stamps);
		if (addOn.InitCheck() == B_OK) {
			settle_heap();
			platform::set_thread_observer(&threads);
			int64_t start = now_ns();
			addOn.Start(nullptr, nullptr);
			stamps.WaitFor(size_t(nodes), 10 * 1000000000LL);
			r.added = stamps.Count();
			r.ms = double(stamps.Last() - start) / 1e6;
			r.threads = threads.fSpawned.load();
			r.threadsFailed = threads.fFailed.load();
			r.threadsEnded = threads.fEnded.load();
			addOn.Stop(nullptr, nullptr);
			platform::set_thread_observer(nullptr);
		}
	}
	platform::set_input_host(nullptr);
	return r;
}

struct Burst {
	double p50 = -1, p99 = -1, max = -1, totalMs = -1;
	size_t added = 0;
};

Burst time_burst(const std::string& root, const std::string& staging, int plugs)
{
	Burst b;
	for (int bus = 0; bus < 10; bus++)
		make_dirs(root + "/" + std::to_string(bus));
	make_dirs(staging);
	for (int i = 0; i < plugs; i++) {
		if (!write_node(staging + "/" + std::to_string(i)))
			return b;
	}
	platform::set_usb_root(root.c_str());
	Stamps stamps{size_t(plugs)};
	KeepingRoster roster(stamps);
	roster.Start();
	std::vector<int64_t> created(size_t(plugs), -1);
	std::vector<std::string> names((size_t)plugs);
	for (int i = 0; i < plugs; i++) {
		names[size_t(i)] = "/" + std::to_string(i % 10) + "/" + std::to_string(1000 + i);
		std::string from = staging + "/" + std::to_string(i);
		std::string to = root + names[size_t(i)];
		if (link(from.c_str(), to.c_str()) != 0)
			return b;
		created[size_t(i)] = now_ns();
		unlink(from.c_str());
	}
	stamps.WaitFor(size_t(plugs), 10 * 1000000000LL);
	roster.Stop();
	b.added = stamps.Count();
	std::vector<int64_t> latency;
	for (int i = 0; i < plugs; i++) {
		int64_t at = stamps.At(names[size_t(i)]);
		if (at >= 0)
			latency.push_back(at - created[size_t(i)]);
	}
	if (latency.empty())
		return b;
	std::sort(latency.begin(), latency.end());
	auto q = [&](double p) {
		size_t i = size_t(std::ceil(p * double(latency.size()))) - 1;
		return double(latency[std::min(i, latency.size() - 1)]) / 1000.0;
	};
	b.p50 = q(0.5);
	b.p99 = q(0.99);
	b.max = double(latency.back()) / 1000.0;
	b.totalMs = double(stamps.Last() - created[0]) / 1e6;
	return b;
}

std::vector<int> parse_list(const char* text)
{
	std::vector<int> values;
	for (const char* p = text; *p != '\0';) {
		char* end = nullptr;
		long v = strtol(p, &end, 10);
		// A non-number, a value below 1 or a stray separator empties the whole list, which main
		// treats as a usage error. A trailing comma passes: "10," gives 10.
		if (end == p || v <= 0 || (*end != ',' && *end != '\0'))
			return {};
		values.push_back(int(v));
		p = *end == ',' ? end + 1 : end;
	}
	return values;
}

// The median of the rounds' times.
double median_ms(const std::vector<Result>& runs)
{
	std::vector<double> ms;
	ms.reserve(runs.size());
	for (const Result& run : runs)
		ms.push_back(run.ms);
	return bench::median_of(ms);
}

} // namespace

int main(int argc, char** argv)
{
	std::vector<int> counts = {10, 100, 1000};
	int plugs = 100, rounds = 1;
	bool withAddOn = true;
	std::string json;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--nodes" && i + 1 < argc)
			counts = parse_list(argv[++i]);
		else if (a == "--roster-only")
			withAddOn = false;
		else if (a == "--json" && i + 1 < argc)
			json = argv[++i];
		else if (a == "--burst" && i + 1 < argc)
			plugs = atoi(argv[++i]);
		else if (a == "--rounds" && i + 1 < argc)
			rounds = atoi(argv[++i]);
		else
			counts.clear();
	}
	if (counts.empty() || plugs <= 0 || plugs > 1000 || rounds <= 0 || rounds > 99) {
		fprintf(stderr, "usage: Discovery [--nodes 10,100,1000] [--rounds 1] [--burst 100] [--roster-only] "
		                "[--json FILE]\n");
		return 2;
	}
	char scratchTemplate[] = "/tmp/discovery.XXXXXX";
	if (mkdtemp(scratchTemplate) == nullptr)
		return 1;
	std::string scratch = scratchTemplate;

	bool ok = true;
	std::vector<bench::Figure> figures;
	std::string metrics; // "metric: NAME VALUE" lines for scripts/bench
	printf("Discovery: virtual Graphire nodes in ROOT/<bus>/<hub>/<node>.\n\n");
	printf("| nodes | roster: until last DeviceAdded (ms) | add-on: until last DeviceAdded (ms) |\n");
	printf("|---:|---:|---:|\n");
	fflush(stdout);
	for (int n : counts) {
		if (!lay_out(scratch + "/walk-" + std::to_string(n), n)) {
			fprintf(stderr, "Discovery: cannot lay out %s/walk-%d\n", scratch.c_str(), n);
			return 1;
		}
	}
	// By size, then by round.
	std::vector<std::vector<Result>> rosterRuns(counts.size()), addOnRuns(counts.size());
	for (int round = 0; round < rounds; round++) {
		for (size_t k = 0; k < counts.size(); k++) {
			int n = counts[k];
			std::string root = scratch + "/walk-" + std::to_string(n);
			Result roster = time_roster(root, n);
			Result addOn;
			if (withAddOn)
				addOn = time_addon(root, n);
			if (roster.added != size_t(n) || (withAddOn && addOn.added != size_t(n))) {
				fprintf(stderr, "Discovery: %d nodes: the roster offered %zu, the add-on took %zu\n", n,
				        roster.added, addOn.added);
				ok = false;
			}
			if (withAddOn &&
			    (addOn.threads != size_t(n) || addOn.threadsFailed != 0 || addOn.threadsEnded != 0)) {
				fprintf(stderr,
				        "Discovery: %d nodes: the add-on started %zu polling threads, %zu could not be made, "
				        "%zu ended by themselves\n",
				        n, addOn.threads, addOn.threadsFailed, addOn.threadsEnded);
				ok = false;
			}
			rosterRuns[k].push_back(roster);
			addOnRuns[k].push_back(addOn);
		}
	}
	std::string byRound;
	for (size_t k = 0; k < counts.size(); k++) {
		int n = counts[k];
		double roster = median_ms(rosterRuns[k]), addOn = median_ms(addOnRuns[k]);
		printf("| %d | %.1f | %.1f |\n", n, roster, addOn);
		if (rounds > 1) {
			byRound += std::to_string(n) + " nodes by round (roster / add-on, ms):";
			for (int round = 0; round < rounds; round++) {
				char one[64];
				snprintf(one, sizeof(one), " %.1f / %.1f", rosterRuns[k][size_t(round)].ms,
				         addOnRuns[k][size_t(round)].ms);
				byRound += one;
			}
			byRound += "\n";
		}
		metrics += "metric: discovery" + std::to_string(n) + "_roster_ms " + std::to_string(roster) + "\n";
		figures.push_back({"Discovery/roster/nodes:" + std::to_string(n), roster, "ms", {}});
		if (withAddOn) {
			metrics += "metric: discovery" + std::to_string(n) + "_addon_ms " + std::to_string(addOn) + "\n";
			figures.push_back({"Discovery/addon/nodes:" + std::to_string(n), addOn, "ms", {}});
		}
	}
	if (!byRound.empty())
		printf("\n%s", byRound.c_str());
	fflush(stdout);
	Burst b = time_burst(scratch + "/burst", scratch + "/staging", plugs);
	if (b.added != size_t(plugs)) {
		fprintf(stderr, "Discovery: burst: %zu of %d plugs offered\n", b.added, plugs);
		ok = false;
	}
	printf("\nBurst of %d plugs into a running roster: creation to DeviceAdded p50 %.0f µs, p99 %.0f µs, max "
	       "%.0f "
	       "µs; first plug to last DeviceAdded %.1f ms.\n",
	       plugs, b.p50, b.p99, b.max, b.totalMs);
	figures.push_back({"Discovery/burst_p50/plugs:" + std::to_string(plugs), b.p50, "us", {}});
	figures.push_back({"Discovery/burst_p99/plugs:" + std::to_string(plugs), b.p99, "us", {}});
	printf("\n%s", metrics.c_str());
	if (!json.empty() && !bench::write_figures(json, "Discovery", figures)) {
		fprintf(stderr, "Discovery: cannot write %s\n", json.c_str());
		ok = false;
	}
	std::string command = "rm -rf '" + scratch + "'";
	if (system(command.c_str()) != 0)
		fprintf(stderr, "Discovery: could not remove %s\n", scratch.c_str());
	return ok ? 0 : 1;
}
