// e2e-evdev: prints the events of the evdev devices that match, with their times.
//
//   e2e-evdev [--name TEXT] [--phys TEXT] [--vendor HEX] [--ready FILE] [--until-gone]
//
// Watches /dev/input/event* (looking again every 100 ms, so devices that come later are read
// too) and reads every device whose name and physical path contain the texts given and whose
// vendor is the one given. Each device's clock is set to CLOCK_MONOTONIC, the clock of
// input-host's "when" and of usbmon's text. Output, one record a line:
//
//   D <dev> <node> name="<name>" phys="<phys>" id=<bus>:<vendor>:<product>:<version> props=<hex>
//   A <dev> <code> <value> <min> <max> <fuzz> <flat> <resolution>     one per absolute axis
//   K <dev> <code>...                                                  the keys and buttons
//   R <dev> <code>...                                                  the relative axes
//   S <dev> <code>...                                                  the keys down at open
//   E <dev> <sec>.<usec> <read_us> <type> <code> <value>               one per event
//   G <dev>                                                            the device went away
//
// <dev> numbers the devices from 0 in the order they were opened; codes are those of
// linux/input-event-codes.h, in decimal; <read_us> is the monotonic time at which the read()
// that returned the event came back. --ready FILE is created once the first device is open;
// --until-gone ends the program once every device it opened has gone. SIGTERM or SIGINT end
// it at any time; everything read is written first.
//
// One thread: poll() on the devices, woken by the signals (their handler only sets a flag).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "GuestIO.h"

namespace {

volatile sig_atomic_t gStop = 0;

void on_signal(int)
{
	gStop = 1;
}

struct Options {
	std::string name;
	std::string phys;
	long vendor = -1;
	const char* ready = nullptr;
	bool untilGone = false;
};

struct Device {
	int fd = -1;
	int index = 0;
};

std::string quoted(const char* text)
{
	std::string out = "\"";
	for (const char* p = text; *p != '\0'; p++) {
		auto c = static_cast<unsigned char>(*p);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c >= 0x7f) {
			char hex[8];
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out + "\"";
}

bool test_bit(const std::vector<unsigned long>& bits, unsigned bit)
{
	const unsigned width = 8 * sizeof(unsigned long);
	return bit / width < bits.size() && ((bits[bit / width] >> (bit % width)) & 1) != 0;
}

std::vector<unsigned long> event_bits(int fd, unsigned type, unsigned max)
{
	std::vector<unsigned long> bits(max / (8 * sizeof(unsigned long)) + 1, 0);
	if (ioctl(fd, EVIOCGBIT(type, bits.size() * sizeof(unsigned long)), bits.data()) < 0)
		bits.assign(bits.size(), 0);
	return bits;
}

// The header lines of one device.
std::string describe(int fd, int index, const std::string& node, const char* name, const char* phys,
                     const input_id& id)
{
	std::string out;
	unsigned long props = 0;
	ioctl(fd, EVIOCGPROP(sizeof(props)), &props);
	char line[512];
	snprintf(line, sizeof(line), "D %d %s name=%s phys=%s id=%04x:%04x:%04x:%04x props=0x%lx\n", index,
	         node.c_str(), quoted(name).c_str(), quoted(phys).c_str(), id.bustype, id.vendor, id.product,
	         id.version, props);
	out += line;
	std::vector<unsigned long> abs = event_bits(fd, EV_ABS, ABS_MAX);
	for (unsigned code = 0; code <= ABS_MAX; code++) {
		input_absinfo info{};
		if (!test_bit(abs, code) || ioctl(fd, EVIOCGABS(code), &info) < 0)
			continue;
		snprintf(line, sizeof(line), "A %d %u %d %d %d %d %d %d\n", index, code, info.value, info.minimum,
		         info.maximum, info.fuzz, info.flat, info.resolution);
		out += line;
	}
	struct BitSet {
		char letter;
		unsigned type;
		unsigned max;
	};
	for (BitSet set : {BitSet{'K', EV_KEY, KEY_MAX}, BitSet{'R', EV_REL, REL_MAX}}) {
		std::vector<unsigned long> bits = event_bits(fd, set.type, set.max);
		std::string codes;
		for (unsigned code = 0; code <= set.max; code++) {
			if (test_bit(bits, code))
				codes += " " + std::to_string(code);
		}
		if (!codes.empty())
			out += std::string(1, set.letter) + " " + std::to_string(index) + codes + "\n";
	}
	// The keys held down when the device was opened (a tool already in proximity).
	std::vector<unsigned long> down(KEY_MAX / (8 * sizeof(unsigned long)) + 1, 0);
	if (ioctl(fd, EVIOCGKEY(down.size() * sizeof(unsigned long)), down.data()) >= 0) {
		std::string codes;
		for (unsigned code = 0; code <= KEY_MAX; code++) {
			if (test_bit(down, code))
				codes += " " + std::to_string(code);
		}
		if (!codes.empty())
			out += "S " + std::to_string(index) + codes + "\n";
	}
	return out;
}

class Reader {
public:
	explicit Reader(Options options) : fOptions(std::move(options)) {}

	// Opens the matching devices not yet open; their header lines go to out.
	void Scan(std::string& out)
	{
		DIR* directory = opendir("/dev/input");
		if (directory == nullptr)
			return;
		while (dirent* entry = readdir(directory)) {
			if (strncmp(entry->d_name, "event", 5) != 0)
				continue;
			std::string node = std::string("/dev/input/") + entry->d_name;
			struct stat status {};
			if (stat(node.c_str(), &status) < 0)
				continue;
			auto key = std::make_pair(node, status.st_ino);
			if (!fSeen.insert(key).second)
				continue;
			_Open(node, out);
		}
		closedir(directory);
	}

	// Reads what the devices have; false once --until-gone says to end.
	bool Poll(std::string& out)
	{
		std::vector<pollfd> fds;
		for (const Device& device : fDevices)
			fds.push_back({device.fd, POLLIN, 0});
		int ready = poll(fds.data(), fds.size(), 100);
		if (ready <= 0)
			return true;
		for (size_t i = 0; i < fds.size(); i++) {
			if (fds[i].revents == 0)
				continue;
			_Read(fDevices[i], out);
		}
		std::erase_if(fDevices, [](const Device& device) { return device.fd < 0; });
		return !(fOptions.untilGone && fOpened > 0 && fDevices.empty());
	}

	// True once after the first device opened, when --ready asks to say so.
	bool TakeReady()
	{
		bool ready = fReadyPending;
		fReadyPending = false;
		return ready;
	}

private:
	void _Open(const std::string& node, std::string& out)
	{
		int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return;
		char name[256] = "";
		char phys[256] = "";
		input_id id{};
		ioctl(fd, EVIOCGNAME(sizeof(name) - 1), name);
		ioctl(fd, EVIOCGPHYS(sizeof(phys) - 1), phys);
		ioctl(fd, EVIOCGID, &id);
		bool match = strstr(name, fOptions.name.c_str()) != nullptr &&
		             strstr(phys, fOptions.phys.c_str()) != nullptr &&
		             (fOptions.vendor < 0 || id.vendor == fOptions.vendor);
		int clock = CLOCK_MONOTONIC;
		if (!match || ioctl(fd, EVIOCSCLOCKID, &clock) < 0) {
			close(fd);
			return;
		}
		Device device{fd, fOpened++};
		out += describe(fd, device.index, node, name, phys, id);
		fDevices.push_back(device);
		if (fOptions.ready != nullptr && device.index == 0)
			fReadyPending = true;
	}

	void _Read(Device& device, std::string& out)
	{
		input_event events[64];
		for (;;) {
			ssize_t got = read(device.fd, events, sizeof(events));
			int64_t now = e2e::monotonic_us();
			if (got < 0 && errno == EINTR)
				continue;
			if (got < 0 && errno == EAGAIN)
				return;
			if (got <= 0) {
				out += "G " + std::to_string(device.index) + "\n";
				close(device.fd);
				device.fd = -1;
				return;
			}
			char line[128];
			for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(input_event); i++) {
				const input_event& event = events[i];
				snprintf(line, sizeof(line), "E %d %lld.%06lld %lld %u %u %d\n", device.index,
				         static_cast<long long>(event.input_event_sec),
				         static_cast<long long>(event.input_event_usec), static_cast<long long>(now),
				         event.type, event.code, event.value);
				out += line;
			}
		}
	}

	Options fOptions;
	std::set<std::pair<std::string, ino_t>> fSeen;
	std::vector<Device> fDevices;
	int fOpened = 0;
	bool fReadyPending = false;
};

int usage()
{
	fprintf(stderr,
	        "usage: e2e-evdev [--name TEXT] [--phys TEXT] [--vendor HEX] [--ready FILE] [--until-gone]\n");
	return 2;
}

} // namespace

int main(int argc, char** argv)
{
	Options options;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		bool hasValue = i + 1 < argc;
		if (arg == "--name" && hasValue)
			options.name = argv[++i];
		else if (arg == "--phys" && hasValue)
			options.phys = argv[++i];
		else if (arg == "--vendor" && hasValue)
			options.vendor = strtol(argv[++i], nullptr, 16);
		else if (arg == "--ready" && hasValue)
			options.ready = argv[++i];
		else if (arg == "--until-gone")
			options.untilGone = true;
		else
			return usage();
	}

	struct sigaction action {};
	action.sa_handler = on_signal;
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);

	Reader reader(options);
	std::string out;
	int64_t nextScan = 0;
	bool running = true;
	while (running && gStop == 0) {
		int64_t now = e2e::monotonic_us();
		if (now >= nextScan) {
			reader.Scan(out);
			nextScan = now + 100000;
		}
		running = reader.Poll(out);
		if (!out.empty()) {
			if (!e2e::write_all(STDOUT_FILENO, out)) {
				perror("e2e-evdev: write");
				return 1;
			}
			out.clear();
		}
		if (reader.TakeReady())
			e2e::touch(options.ready);
	}
	return 0;
}
