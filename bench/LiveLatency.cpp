// Latency and CPU of the live path: N virtual Graphire tablets stream in real time through
// input-host (--usb-root), and at the same time as many devices of their own are read by the
// floor: a minimal program (this one, run as "LiveLatency --floor-of ROOT N") that does the
// add-on's raw transfers and pauses and writes one line per report to its standard output,
// read by a reader of its own through the same kind of pipe. Both are measured alike, under
// the same load: latency to the line's receipt, CPU from the process's threads.
//
//   LiveLatency [--host PATH] [--tablets 1,4,16] [--seconds S] [--rate HZ] [--rounds N]
//               [--keep DIR] [--json FILE] [--samples DIR]
//
// --rounds runs every number of tablets N times, one after the other (1, 4, 16, 1, 4, 16 ...),
// so that a slow spell of the machine falls on all of them alike: the latencies are the rounds'
// samples together, the CPU figures the median of the rounds' (each round's are printed too),
// and the CPU against the floor's the median of the rounds' own ratios (the two programs run
// at the same time in a round).
//
// --json writes every figure in Google Benchmark's JSON layout (bench/BenchJson.h); --samples
// writes each latency, in microseconds, one a line, to DIR/written-N.txt (ours, to the line's
// receipt) and DIR/floor-N.txt for N tablets.
//
// Every report carries a distinct position (x steps with the report's index, y with the
// tablet's), so each message line is matched to the report it came from. A virtual device
// delivers its line k no earlier than its first transfer + (t_k - t_0); the first transfer
// takes line 0 at once. The instant of that first transfer is taken as the earliest of the
// "when"s less their reports' offsets (k intervals for line k), where "when" is:
//   ours:  the message's (system_time() in the polling thread just after the transfer returned
//          and the report was decoded);
//   floor: its line's (the clock just after its transfer returned).
// Both sit a little after the true start (by the quickest report's own delay), so both
// latencies read low by a few microseconds; the first line alone is not used, since the first
// message of a process can be late by tens of microseconds (cold caches, lazy binding). For ours two figures
// are kept: to "when" (decoded) and to the line's receipt on the reading end of the host's standard output
// (written), time-stamped on each read().
//
// CPU: the host's on-CPU time (the sum of /proc/PID/task/*/schedstat, in nanoseconds) between
// the first and the last message received, per report and as a share of one core per tablet;
// and the whole process's user+system time from wait4. Peak memory: VmHWM before SIGTERM.
//
// The reader runs under SCHED_FIFO where the process may use it (as the polling threads run
// under SCHED_RR), so that the machine's other load does not sit between the pipe and the
// time stamp. Not a test: it prints a table, then "metric: NAME VALUE" lines, and exits 0
// unless a run could not be made.
#include <OS.h>
#include <PathMap.h>
#include <UsbRawDriver.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <usb_raw.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "BenchJson.h"

namespace {

// The Graphire (product 0x0010): 8-byte reports, extent 10206 x 7422.
const double kMaxX = 10206.0;
const double kMaxY = 7422.0;
const int kX0 = 1000;
const int kXStep = 4;
const int kY0 = 1000;
const int kYStep = 300;

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Options {
	std::string host;
	std::vector<int> tablets = {1, 4, 16};
	double seconds = 10.0;
	int rate = 200;
	std::string keep;
	std::string json;
	std::string samples;
	int rounds = 1;
};

int reports_per_tablet(const Options& o)
{
	return int(std::lround(o.seconds * o.rate));
}

int64_t interval_us(const Options& o)
{
	return 1000000 / o.rate;
}

// One tablet's recording: the tip down throughout, pressure alternating so that every report
// makes a message, x = kX0 + kXStep * k, y = kY0 + kYStep * tablet.
bool write_recording(const std::string& path, int tablet, const Options& o)
{
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr) {
		fprintf(stderr, "LiveLatency: cannot write %s: %s\n", path.c_str(),
		        std::generic_category().message(errno).c_str());
		return false;
	}
	fprintf(out, "# LiveLatency: tablet %d, %d reports per second\nN: Wacom Graphire USB\nI: 3 056a 0010\n",
	        tablet, o.rate);
	int count = reports_per_tablet(o);
	int64_t step = interval_us(o);
	unsigned y = unsigned(kY0 + kYStep * tablet);
	for (int k = 0; k < count; k++) {
		unsigned x = unsigned(kX0 + kXStep * k);
		unsigned pressure = (k & 1) ? 301 : 300;
		int64_t t = step * k;
		fprintf(out, "E: %lld.%06lld 8 02 81 %02x %02x %02x %02x %02x %02x\n", (long long)(t / 1000000),
		        (long long)(t % 1000000), x & 0xff, x >> 8, y & 0xff, y >> 8, pressure & 0xff, pressure >> 8);
	}
	return fclose(out) == 0;
}

bool make_root(const std::string& root, int tablets, const Options& o)
{
	if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
		return false;
	std::string bus = root + "/0";
	if (mkdir(bus.c_str(), 0755) != 0 && errno != EEXIST)
		return false;
	for (int j = 0; j < tablets; j++) {
		if (!write_recording(bus + "/" + std::to_string(j + 1), j, o))
			return false;
	}
	return true;
}

struct Stats {
	double p50 = 0, p99 = 0, max = 0, min = 0;
	size_t count = 0;
	std::vector<int64_t> samples; // nanoseconds, sorted
};

Stats stats_of(std::vector<int64_t> ns)
{
	Stats s;
	s.count = ns.size();
	if (ns.empty())
		return s;
	std::sort(ns.begin(), ns.end());
	auto at = [&](double q) {
		size_t i = size_t(std::ceil(q * double(ns.size()))) - 1;
		return double(ns[std::min(i, ns.size() - 1)]) / 1000.0;
	};
	s.p50 = at(0.50);
	s.p99 = at(0.99);
	s.max = double(ns.back()) / 1000.0;
	s.min = double(ns.front()) / 1000.0;
	s.samples = std::move(ns);
	return s;
}

bool write_samples(const std::string& path, const Stats& stats)
{
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr)
		return false;
	for (int64_t ns : stats.samples)
		fprintf(out, "%.3f\n", double(ns) / 1000.0);
	return fclose(out) == 0;
}

// The host's on-CPU time in nanoseconds, over all its threads alive now.
int64_t process_cpu_ns(pid_t pid)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR* d = opendir(dir.c_str());
	if (d == nullptr)
		return -1;
	int64_t sum = 0;
	while (dirent* e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string path = dir + "/" + e->d_name + "/schedstat";
		FILE* f = fopen(path.c_str(), "r");
		if (f == nullptr)
			continue;
		long long onCpu = 0;
		if (fscanf(f, "%lld", &onCpu) == 1)
			sum += onCpu;
		fclose(f);
	}
	closedir(d);
	return sum;
}

long peak_rss_kib(pid_t pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/status";
	FILE* f = fopen(path.c_str(), "r");
	if (f == nullptr)
		return -1;
	char line[256];
	long kib = -1;
	while (fgets(line, sizeof(line), f) != nullptr) {
		if (strncmp(line, "VmHWM:", 6) == 0)
			kib = strtol(line + 6, nullptr, 10);
	}
	fclose(f);
	return kib;
}

bool field(const char* line, const char* key, const char** value)
{
	const char* at = strstr(line, key);
	if (at == nullptr)
		return false;
	*value = at + strlen(key);
	return true;
}

struct OursResult {
	bool ok = false;
	Stats decoded, written;
	double cpuPerReportUs = 0;
	double corePercentPerTablet = 0;
	double totalCpuMs = 0;
	long peakKiB = 0;
	size_t received = 0, expected = 0, unmatched = 0;
};

// Runs a program that streams the tablets under root as message lines on its standard output
// (input-host, or the floor below), reads its lines as they come and matches each to its report.
OursResult run_lines(const std::vector<std::string>& command, const std::string& root, int tablets,
                     const Options& o)
{
	OursResult r;
	int count = reports_per_tablet(o);
	r.expected = size_t(tablets) * size_t(count);
	int out[2];
	if (pipe(out) != 0)
		return r;
	std::string errPath = root + ".stderr";
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (err >= 0)
			dup2(err, 2);
		close(out[0]);
		close(out[1]);
		// The child does not inherit the reader's real-time policy.
		sched_param normal{};
		sched_setscheduler(0, SCHED_OTHER, &normal);
		std::vector<char*> args;
		args.reserve(command.size() + 1);
		for (const std::string& a : command)
			args.push_back(const_cast<char*>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		_exit(127);
	}
	close(out[1]);
	if (pid < 0) {
		close(out[0]);
		return r;
	}

	std::vector<std::vector<int64_t>> when(tablets, std::vector<int64_t>(count, -1));
	std::vector<std::vector<int64_t>> received(tablets, std::vector<int64_t>(count, -1));
	std::string pending;
	std::vector<char> buffer(1 << 16);
	int64_t deadline = now_ns() + int64_t((o.seconds + 10.0) * 1e9);
	int64_t cpu0 = -1, cpu1 = -1, t0 = 0, t1 = 0;
	size_t firstCount = 0;
	while (r.received < r.expected && now_ns() < deadline) {
		pollfd p{out[0], POLLIN, 0};
		int ready = poll(&p, 1, 200);
		if (ready <= 0)
			continue;
		ssize_t n = read(out[0], buffer.data(), buffer.size());
		int64_t stamp = now_ns();
		if (n <= 0)
			break;
		pending.append(buffer.data(), size_t(n));
		size_t start = 0;
		for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1) {
			pending[eol] = '\0';
			const char* line = pending.c_str() + start;
			const char *w, *x, *y;
			if (!field(line, "[\"when\",\"int64\",", &w) || !field(line, "[\"be:tablet_x\",\"float\",", &x) ||
			    !field(line, "[\"be:tablet_y\",\"float\",", &y)) {
				r.unmatched++;
				continue;
			}
			double rawX = double(strtof(x, nullptr)) * kMaxX;
			double rawY = double(strtof(y, nullptr)) * kMaxY;
			long k = std::lround((rawX - kX0) / kXStep);
			long j = std::lround((rawY - kY0) / kYStep);
			if (k < 0 || k >= count || j < 0 || j >= tablets ||
			    std::fabs(rawX - double(kX0 + kXStep * k)) > 0.05 ||
			    std::fabs(rawY - double(kY0 + kYStep * j)) > 0.05 || received[j][k] >= 0) {
				r.unmatched++;
				continue;
			}
			when[j][k] = strtoll(w, nullptr, 10) * 1000;
			received[j][k] = stamp;
			r.received++;
			if (cpu0 < 0) {
				cpu0 = process_cpu_ns(pid);
				t0 = stamp;
				firstCount = r.received;
			}
		}
		pending.erase(0, start);
	}
	cpu1 = process_cpu_ns(pid);
	t1 = now_ns();
	r.peakKiB = peak_rss_kib(pid);
	kill(pid, SIGTERM);
	// Drain what is left so that the host never blocks on a full pipe while it stops.
	while (read(out[0], buffer.data(), buffer.size()) > 0) {
	}
	close(out[0]);
	int status = 0;
	rusage usage{};
	wait4(pid, &status, 0, &usage);
	r.totalCpuMs = (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
	                double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);

	std::vector<int64_t> decoded, written;
	for (int j = 0; j < tablets; j++) {
		// The device's first transfer, as the earliest "when" less its report's offset: the line
		// of report 0 alone can be late (the first message of a process meets cold caches and
		// lazy binding), which would shift every latency of the tablet.
		int64_t start = INT64_MAX;
		for (int k = 0; k < count; k++)
			if (when[j][k] >= 0)
				start = std::min(start, when[j][k] - int64_t(k) * interval_us(o) * 1000);
		if (start == INT64_MAX)
			continue;
		for (int k = 0; k < count; k++) {
			if (when[j][k] < 0)
				continue;
			int64_t available = start + int64_t(k) * interval_us(o) * 1000;
			decoded.push_back(when[j][k] - available);
			written.push_back(received[j][k] - available);
		}
	}
	r.decoded = stats_of(decoded);
	r.written = stats_of(written);
	size_t between = r.received - firstCount;
	if (cpu0 >= 0 && cpu1 >= cpu0 && between > 0 && t1 > t0) {
		r.cpuPerReportUs = double(cpu1 - cpu0) / 1000.0 / double(between);
		r.corePercentPerTablet = 100.0 * double(cpu1 - cpu0) / double(t1 - t0) / tablets;
	}
	r.ok = r.received == r.expected && WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (!r.ok)
		fprintf(
		    stderr,
		    "LiveLatency: %d tablets: %zu of %zu messages, %zu unmatched lines, host status %d (see %s)\n",
		    tablets, r.received, r.expected, r.unmatched, status, errPath.c_str());
	return r;
}

OursResult run_ours(const std::string& root, int tablets, const Options& o)
{
	return run_lines({o.host, "--usb-root", root, "--format", "json"}, root, tablets, o);
}

// The floor: a minimal program that reads the same devices as the add-on does (one thread per
// device at the polling threads' priority 104: one blocking raw transfer, then the fixed
// 2500 µs pause) and writes one line per report, with the report's position and the time the
// transfer returned, to its standard output: the same kind of pipe to the same reader. Run as
// "LiveLatency --floor-of ROOT TABLETS" (this program again, in a process of its own).
struct FloorTablet {
	std::string path;
	int count = 0;
	int failures = 0;
};

status_t floor_loop(void* data)
{
	auto* t = static_cast<FloorTablet*>(data);
	int handle = usb_raw_open(t->path.c_str(), O_RDWR);
	if (handle < 0) {
		t->failures = t->count;
		return B_ERROR;
	}
	uchar report[8];
	char line[160];
	for (int k = 0; k < t->count; k++) {
		usb_raw_request request{};
		request.transfer.interface_index = 0;
		request.transfer.endpoint_index = 0;
		request.transfer.data = report;
		request.transfer.length = sizeof(report);
		int result = usb_raw_ioctl(handle, USB_RAW_COMMAND_INTERRUPT_TRANSFER, &request, sizeof(request));
		long long when = (long long)(now_ns() / 1000);
		if (result != 0 || request.transfer.status != USB_RAW_STATUS_SUCCESS ||
		    request.transfer.length != 8) {
			t->failures++;
		} else {
			unsigned x = unsigned(report[2]) | unsigned(report[3]) << 8;
			unsigned y = unsigned(report[4]) | unsigned(report[5]) << 8;
			int n = snprintf(line, sizeof(line),
			                 "{\"fields\":[[\"when\",\"int64\",%lld],[\"be:tablet_x\",\"float\",%.9g],"
			                 "[\"be:tablet_y\",\"float\",%.9g]]}\n",
			                 when, double(float(double(x) / kMaxX)), double(float(double(y) / kMaxY)));
			// One line is far below PIPE_BUF: each write is whole, lines of threads never mix.
			if (n <= 0 || ::write(1, line, size_t(n)) != n)
				t->failures++;
		}
		snooze(2500);
	}
	usb_raw_close(handle);
	return B_OK;
}

int floor_main(const std::string& root, int tablets, const Options& o)
{
	// Stopped like input-host, by SIGTERM once every line has been read: that is a clean end.
	signal(SIGTERM, [](int) { _exit(0); });
	platform::set_usb_root(root.c_str());
	std::vector<FloorTablet> t((size_t)tablets);
	std::vector<thread_id> threads;
	for (int j = 0; j < tablets; j++) {
		t[j].path = "/dev/bus/usb/0/" + std::to_string(j + 1);
		t[j].count = reports_per_tablet(o);
		thread_id id = spawn_thread(floor_loop, "floor", 104, &t[j]);
		if (id < 0)
			return 1;
		threads.push_back(id);
	}
	for (thread_id id : threads)
		resume_thread(id);
	int failures = 0;
	for (size_t j = 0; j < threads.size(); j++) {
		status_t ignored;
		wait_for_thread(threads[j], &ignored);
		failures += t[j].failures;
	}
	if (failures > 0)
		fprintf(stderr, "LiveLatency: floor, %d tablets: %d failed transfers or writes\n", tablets, failures);
	return failures == 0 ? 0 : 1;
}

OursResult run_floor(const std::string& self, const std::string& root, int tablets, const Options& o)
{
	char seconds[32], rate[32];
	snprintf(seconds, sizeof(seconds), "%.17g", o.seconds);
	snprintf(rate, sizeof(rate), "%d", o.rate);
	return run_lines(
	    {self, "--seconds", seconds, "--rate", rate, "--floor-of", root, std::to_string(tablets)}, root,
	    tablets, o);
}

// What one timed pause costs on this machine, in CPU and in wall time: the loop of every
// polling thread pauses twice per report (waiting for the report, then the fixed pause).
struct PauseCost {
	int count = 400;
	double cpuUs = 0;
	double wallUs = 0;
};

status_t pause_loop(void* data)
{
	auto* p = static_cast<PauseCost*>(data);
	timespec cpu0{}, cpu1{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
	int64_t wall0 = now_ns();
	for (int i = 0; i < p->count; i++)
		snooze(2500);
	int64_t wall1 = now_ns();
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
	double cpuNs = double(cpu1.tv_sec - cpu0.tv_sec) * 1e9 + double(cpu1.tv_nsec - cpu0.tv_nsec);
	p->cpuUs = cpuNs / 1000.0 / p->count;
	p->wallUs = double(wall1 - wall0) / 1000.0 / p->count;
	return B_OK;
}

PauseCost measure_pause()
{
	PauseCost p;
	thread_id id = spawn_thread(pause_loop, "pause", 104, &p);
	if (id >= 0) {
		status_t ignored;
		wait_for_thread(id, &ignored);
	}
	return p;
}

std::vector<int> parse_list(const char* text)
{
	std::vector<int> values;
	for (const char* p = text; *p != '\0';) {
		char* end = nullptr;
		long v = strtol(p, &end, 10);
		if (end == p || v <= 0)
			return {};
		values.push_back(int(v));
		p = *end == ',' ? end + 1 : end;
		if (*end != ',' && *end != '\0')
			return {};
	}
	return values;
}

std::string beside_self(const char* name)
{
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
	if (n <= 0)
		return name;
	self[n] = '\0';
	std::string path(self);
	return path.substr(0, path.rfind('/') + 1) + name;
}

// The rounds of one number of tablets as one: their latency samples together, the median of
// their CPU figures (the machine's slow spells move those), the largest peak.
OursResult merged_rounds(const std::vector<OursResult>& rounds)
{
	if (rounds.size() == 1)
		return rounds.front();
	OursResult m;
	m.ok = !rounds.empty();
	std::vector<int64_t> decoded, written;
	std::vector<double> cpu, core, total;
	for (const OursResult& r : rounds) {
		m.ok = m.ok && r.ok;
		decoded.insert(decoded.end(), r.decoded.samples.begin(), r.decoded.samples.end());
		written.insert(written.end(), r.written.samples.begin(), r.written.samples.end());
		cpu.push_back(r.cpuPerReportUs);
		core.push_back(r.corePercentPerTablet);
		total.push_back(r.totalCpuMs);
		m.peakKiB = std::max(m.peakKiB, r.peakKiB);
		m.received += r.received;
		m.expected += r.expected;
		m.unmatched += r.unmatched;
	}
	m.decoded = stats_of(std::move(decoded));
	m.written = stats_of(std::move(written));
	m.cpuPerReportUs = bench::median_of(cpu);
	m.corePercentPerTablet = bench::median_of(core);
	m.totalCpuMs = bench::median_of(total);
	return m;
}

} // namespace

int main(int argc, char** argv)
{
	Options o;
	o.host = beside_self("input-host");
	std::string floorRootArg;
	int floorTablets = 0;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		bool more = i + 1 < argc;
		if (a == "--floor-of" && i + 2 < argc) {
			floorRootArg = argv[++i];
			floorTablets = atoi(argv[++i]);
		} else if (a == "--host" && more)
			o.host = argv[++i];
		else if (a == "--tablets" && more)
			o.tablets = parse_list(argv[++i]);
		else if (a == "--seconds" && more)
			o.seconds = atof(argv[++i]);
		else if (a == "--rate" && more)
			o.rate = atoi(argv[++i]);
		else if (a == "--keep" && more)
			o.keep = argv[++i];
		else if (a == "--json" && more)
			o.json = argv[++i];
		else if (a == "--samples" && more)
			o.samples = argv[++i];
		else if (a == "--rounds" && more)
			o.rounds = atoi(argv[++i]);
		else {
			fprintf(stderr, "usage: LiveLatency [--host PATH] [--tablets 1,4,16] [--seconds S] [--rate HZ] "
			                "[--rounds N] [--keep DIR] [--json FILE] [--samples DIR]\n");
			return 2;
		}
	}
	if (o.tablets.empty() || o.seconds <= 0 || o.rate <= 0 || o.rate > 1000 || o.rounds < 1 ||
	    kX0 + kXStep * reports_per_tablet(o) >= int(kMaxX) || o.tablets.back() * kYStep + kY0 >= int(kMaxY)) {
		fprintf(stderr, "LiveLatency: too many reports or tablets for distinct positions\n");
		return 2;
	}
	if (!floorRootArg.empty())
		return floorTablets > 0 ? floor_main(floorRootArg, floorTablets, o) : 2;

	sched_param fifo{};
	fifo.sched_priority = 10;
	bool realTime = sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;

	char scratchTemplate[] = "/tmp/livelatency.XXXXXX";
	std::string scratch = o.keep;
	if (scratch.empty()) {
		if (mkdtemp(scratchTemplate) == nullptr)
			return 1;
		scratch = scratchTemplate;
	} else {
		mkdir(scratch.c_str(), 0755);
	}

	printf("Live path: Graphire tablets at %d reports/s each for %.0f s, %d round%s; reader %s.\n\n", o.rate,
	       o.seconds, o.rounds, o.rounds == 1 ? "" : "s",
	       realTime ? "SCHED_FIFO" : "SCHED_OTHER (no permission for real time)");
	PauseCost pause = measure_pause();
	printf("One snooze(2500) at priority 104 on this machine: %.1f µs of CPU, %.0f µs of wall time.\n\n",
	       pause.cpuUs, pause.wallUs);
	printf(
	    "| tablets | decoded p50 / p99 / max (µs) | written p50 / p99 / max (µs) | floor p50 / p99 / max "
	    "(µs) "
	    "| p99 written / floor | CPU per report (µs) | one core per tablet | host CPU total (ms) | peak RSS "
	    "(MiB) |\n");
	printf("|---:|---|---|---|---:|---:|---:|---:|---:|\n");
	fflush(stdout);
	bool allOk = true;
	std::vector<bench::Figure> figures;
	figures.push_back({"LiveLatency/pause_cpu", pause.cpuUs, "us", {{"wall_us", pause.wallUs}}});
	std::string metrics = "metric: pause_cpu_us " + std::to_string(pause.cpuUs) + "\n"; // for scripts/bench
	// Each number of tablets once per round, the rounds one after the other.
	std::vector<std::vector<OursResult>> ourRounds(o.tablets.size()), floorRounds(o.tablets.size());
	for (int round = 0; round < o.rounds; round++) {
		for (size_t t = 0; t < o.tablets.size(); t++) {
			int n = o.tablets[t];
			std::string tag = std::to_string(n) + (o.rounds > 1 ? "-" + std::to_string(round + 1) : "");
			std::string ours = scratch;
			ours.append("/ours-").append(tag);
			std::string floorRoot = scratch;
			floorRoot.append("/floor-").append(tag);
			if (!make_root(ours, n, o) || !make_root(floorRoot, n, o)) {
				fprintf(stderr, "LiveLatency: cannot lay out %s\n", scratch.c_str());
				return 1;
			}
			// Side by side: input-host and the floor stream at the same time, each read by a
			// reader thread of its own, so that both see the same load of the machine (run one
			// after the other, a busy second of the machine decided which of the two had the
			// worse tail).
			OursResult f;
			std::thread floorRun([&]() { f = run_floor(beside_self("LiveLatency"), floorRoot, n, o); });
			ourRounds[t].push_back(run_ours(ours, n, o));
			floorRun.join();
			floorRounds[t].push_back(std::move(f));
		}
	}
	std::string byRound;
	for (size_t t = 0; t < o.tablets.size(); t++) {
		int n = o.tablets[t];
		OursResult a = merged_rounds(ourRounds[t]);
		OursResult f = merged_rounds(floorRounds[t]);
		// The CPU against the floor's, round by round: the two ran at the same time, so each
		// round's ratio is taken under one state of the machine, which the medians of the two
		// programs' own figures (each from whichever round was its middle one) are not.
		std::vector<double> cpuRatios;
		for (size_t r = 0; r < ourRounds[t].size() && r < floorRounds[t].size(); r++)
			if (floorRounds[t][r].cpuPerReportUs > 0)
				cpuRatios.push_back(ourRounds[t][r].cpuPerReportUs / floorRounds[t][r].cpuPerReportUs);
		const double cpuRatio = bench::median_of(cpuRatios);
		if (o.rounds > 1) {
			byRound += "CPU per report by round, " + std::to_string(n) + " tablet(s) (µs):";
			for (size_t r = 0; r < ourRounds[t].size(); r++) {
				char one[80];
				snprintf(one, sizeof(one), " %.2f (floor %.2f, %.2f x)", ourRounds[t][r].cpuPerReportUs,
				         floorRounds[t][r].cpuPerReportUs, r < cpuRatios.size() ? cpuRatios[r] : 0.0);
				byRound += one;
			}
			char median[64];
			snprintf(median, sizeof(median), "; the rounds' median %.2f x\n", cpuRatio);
			byRound += median;
		}
		allOk = allOk && a.ok && f.ok;
		printf("| %d | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.0f / %.0f / %.0f | %.2f | %.2f (floor "
		       "%.2f) | "
		       "%.3f %% | %.0f | %.1f |\n",
		       n, a.decoded.p50, a.decoded.p99, a.decoded.max, a.written.p50, a.written.p99, a.written.max,
		       f.written.p50, f.written.p99, f.written.max,
		       f.written.p99 > 0 ? a.written.p99 / f.written.p99 : 0.0, a.cpuPerReportUs, f.cpuPerReportUs,
		       a.corePercentPerTablet, a.totalCpuMs, double(a.peakKiB) / 1024.0);
		fflush(stdout);
		std::string suffix = "/tablets:" + std::to_string(n);
		double reports = double(a.written.count);
		figures.push_back({"LiveLatency/decoded_p50" + suffix, a.decoded.p50, "us", {}});
		figures.push_back({"LiveLatency/decoded_p99" + suffix, a.decoded.p99, "us", {}});
		figures.push_back({"LiveLatency/written_p50" + suffix, a.written.p50, "us", {{"reports", reports}}});
		figures.push_back({"LiveLatency/written_p99" + suffix, a.written.p99, "us", {{"reports", reports}}});
		figures.push_back({"LiveLatency/written_max" + suffix, a.written.max, "us", {}});
		figures.push_back({"LiveLatency/floor_p50" + suffix, f.written.p50, "us", {}});
		figures.push_back({"LiveLatency/floor_p99" + suffix, f.written.p99, "us", {}});
		figures.push_back({"LiveLatency/floor_max" + suffix, f.written.max, "us", {}});
		figures.push_back(
		    {"LiveLatency/cpu_per_report" + suffix,
		     a.cpuPerReportUs,
		     "us",
		     {{"core_percent_per_tablet", a.corePercentPerTablet}, {"peak_rss_kib", double(a.peakKiB)}}});
		figures.push_back({"LiveLatency/floor_cpu_per_report" + suffix, f.cpuPerReportUs, "us", {}});
		figures.push_back(
		    {"LiveLatency/cpu_ratio" + suffix, cpuRatio, "x", {{"rounds", double(cpuRatios.size())}}});
		if (!o.samples.empty() &&
		    (!write_samples(o.samples + "/written-" + std::to_string(n) + ".txt", a.written) ||
		     !write_samples(o.samples + "/floor-" + std::to_string(n) + ".txt", f.written))) {
			fprintf(stderr, "LiveLatency: cannot write the samples into %s\n", o.samples.c_str());
			allOk = false;
		}
		metrics += "metric: live" + std::to_string(n) + "_cpu_per_report_us " +
		           std::to_string(a.cpuPerReportUs) + "\n";
		metrics += "metric: live" + std::to_string(n) + "_floor_cpu_per_report_us " +
		           std::to_string(f.cpuPerReportUs) + "\n";
		metrics += "metric: live" + std::to_string(n) + "_cpu_ratio " + std::to_string(cpuRatio) + "\n";
		metrics += "metric: live" + std::to_string(n) + "_p99_ratio " +
		           std::to_string(f.written.p99 > 0 ? a.written.p99 / f.written.p99 : 0.0) + "\n";
		metrics += "metric: live" + std::to_string(n) + "_core_percent_per_tablet " +
		           std::to_string(a.corePercentPerTablet) + "\n";
		metrics += "metric: live" + std::to_string(n) + "_floor_core_percent_per_tablet " +
		           std::to_string(f.corePercentPerTablet) + "\n";
	}
	if (!byRound.empty())
		printf("\n%s", byRound.c_str());
	printf("\n%s", metrics.c_str());
	if (!o.json.empty() && !bench::write_figures(o.json, "LiveLatency", figures)) {
		fprintf(stderr, "LiveLatency: cannot write %s\n", o.json.c_str());
		allOk = false;
	}
	if (o.keep.empty()) {
		std::string command = "rm -rf '" + scratch + "'";
		if (system(command.c_str()) != 0)
			fprintf(stderr, "LiveLatency: could not remove %s\n", scratch.c_str());
	}
	return allOk ? 0 : 1;
}
