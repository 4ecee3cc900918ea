/*
 * Gives USB interfaces back to their kernel drivers once the main process has ended, however it
 * ended. start_driver_handback forks a watchdog that reads from a pipe; handback_taken and
 * handback_returned write one text line each to tell it which interfaces are held. When the pipe's
 * write end closes, the watchdog runs give_back_interface for each interface still listed, reports
 * the outcome on standard error and exits. Start must succeed first, as lines sent earlier are
 * dropped.
 */
#include "DriverHandback.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace platform::usbraw {

namespace {

// Write end of the pipe to the watchdog, -1 until it has been started.
std::atomic<int> sPipe{-1};
std::mutex sPipeLock;

void say(const std::string& line)
{
	// Built as one string so that the line goes out in a single write.
	std::string whole = "input-host: " + line + "\n";
	ssize_t ignored = ::write(STDERR_FILENO, whole.data(), whole.size());
	(void)ignored;
}

int get_driver(int fd, uint8 interface, std::string* driver)
{
	usbdevfs_getdriver request = {};
	request.interface = interface;
	if (ioctl(fd, USBDEVFS_GETDRIVER, &request) != 0)
		return -errno;
	request.driver[sizeof(request.driver) - 1] = '\0';
	*driver = request.driver;
	return 0;
}

int connect_interface(int fd, uint8 interface)
{
	usbdevfs_ioctl request = {};
	request.ifno = interface;
	request.ioctl_code = USBDEVFS_CONNECT;
	request.data = nullptr;
	// A non-negative result counts as success, so only values below zero become an errno.
	if (ioctl(fd, USBDEVFS_IOCTL, &request) < 0)
		return -errno;
	return 0;
}

struct Taken {
	int fd = -1;
	std::string driver;
};

// The watchdog's life: commands until end of file, then the handback.
[[noreturn]] void watchdog(int commands)
{
	prctl(PR_SET_NAME, "input-host-hb", 0, 0, 0);
	// Ctrl-C reaches the whole process group: the watchdog outlives the main process on purpose.
	signal(SIGINT, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	signal(SIGHUP, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);
	// Keyed by device path and interface number, so several interfaces of one device are tracked
	// separately.
	std::map<std::pair<std::string, int>, Taken> taken;
	std::string pending;
	char buffer[1024];
	while (true) {
		ssize_t n = ::read(commands, buffer, sizeof(buffer));
		if (n < 0 && errno == EINTR)
			continue;
		// Zero is end of file: the last write end has closed. A read error other than EINTR also
		// starts the handback.
		if (n <= 0)
			break;
		pending.append(buffer, size_t(n));
		size_t end;
		// A read may end inside a line; the rest stays in pending until its newline arrives. "T 0
		// usbhid /dev/bus/usb/001/004" gives interface 0, driver usbhid, and the remainder as the
		// path, spaces included.
		while ((end = pending.find('\n')) != std::string::npos) {
			std::istringstream line(pending.substr(0, end));
			pending.erase(0, end + 1);
			char kind = 0;
			int interface = -1;
			std::string driver, path;
			line >> kind >> interface;
			if (kind == 'T')
				line >> driver;
			line >> std::ws;
			std::getline(line, path);
			auto key = std::make_pair(path, interface);
			if (kind == 'T' && taken.count(key) == 0) {
				// The descriptor stays open for the ioctls at the end. If the open fails, nothing
				// is recorded and no handback is tried.
				int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
				if (fd >= 0)
					taken[key] = Taken{fd, driver};
			} else if (kind == 'R') {
				auto found = taken.find(key);
				if (found != taken.end()) {
					close(found->second.fd);
					taken.erase(found);
				}
			}
		}
	}
	for (auto& [key, entry] : taken) {
		int fd = entry.fd;
		HandbackProbes probes;
		probes.getDriver = [fd](uint8 interface, std::string* driver) {
			return get_driver(fd, interface, driver);
		};
		probes.connect = [fd](uint8 interface) { return connect_interface(fd, interface); };
		probes.pause = [](bigtime_t microseconds) { usleep(useconds_t(microseconds)); };
		std::string driver;
		// AlreadyBound and Gone need no action from the user and print nothing.
		HandbackResult result = give_back_interface(uint8(key.second), probes, &driver);
		if (result == HandbackResult::Returned)
			say("gave " + key.first + " back to the kernel's driver " + driver);
		else if (result == HandbackResult::TimedOut)
			say("could not give " + key.first + " back to " + entry.driver +
			    ": it is still claimed; unplug it and plug it in again");
		else if (result == HandbackResult::NoDriver)
			say("could not give " + key.first + " back to " + entry.driver +
			    ": no kernel driver takes it (is the driver's module loaded?); load it, or unplug the tablet "
			    "and plug it in again");
		else if (result == HandbackResult::Failed)
			say("could not give " + key.first + " back to " + entry.driver + ": " + driver +
			    "; unplug it and plug it in again");
		close(fd);
	}
	// Skips the exit handlers and static destructors copied from the main process by fork.
	_exit(0);
}

} // namespace

// Asks who holds the interface until a driver other than usbfs does. Time is counted in slices,
// not measured: with a limit of 1000 and a slice of 100 it probes at 0, 100 and so on to 1000,
// pausing ten times. The slice must be positive for the loop to end.
HandbackResult give_back_interface(uint8 interface, const HandbackProbes& probes, std::string* driver)
{
	for (bigtime_t waited = 0;; waited += probes.slice) {
		std::string holder;
		int result = probes.getDriver(interface, &holder);
		if (result == 0 && holder != "usbfs") {
			*driver = holder;
			return waited == 0 ? HandbackResult::AlreadyBound : HandbackResult::Returned;
		}
		// No driver is bound, so the kernel is asked to bind one. EBUSY is not a failure here:
		// someone else may have claimed the interface meanwhile, which the next probe shows.
		if (result == -ENODATA) {
			int connected = probes.connect(interface);
			if (connected == -ENODEV)
				return HandbackResult::Gone;
			if (connected < 0 && connected != -EBUSY) {
				*driver = std::generic_category().message(-connected);
				return HandbackResult::Failed;
			}
			// Bound now (or by someone else meanwhile): say by whom on the next turn.
			if (probes.getDriver(interface, &holder) == 0 && holder != "usbfs") {
				*driver = holder;
				return HandbackResult::Returned;
			}
		} else if (result != 0) {
			return result == -ENODEV || result == -ENOENT ? HandbackResult::Gone : HandbackResult::Failed;
		}
		// The last probe tells the two timeouts apart: nothing bound means no driver took it,
		// otherwise usbfs still holds it.
		if (waited >= probes.limit)
			return result == -ENODATA ? HandbackResult::NoDriver : HandbackResult::TimedOut;
		probes.pause(probes.slice);
	}
}

bool start_driver_handback(std::string* reason)
{
	if (sPipe.load() >= 0)
		return true;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		*reason = std::string("pipe: ") + std::generic_category().message(errno);
		return false;
	}
	// Empties the stdio buffers so that the child does not inherit a copy of unprinted text.
	fflush(nullptr);
	pid_t child = fork();
	if (child < 0) {
		*reason = std::string("fork: ") + std::generic_category().message(errno);
		close(fds[0]);
		close(fds[1]);
		return false;
	}
	if (child == 0) {
		// If the child kept its own write end, its read would never reach end of file.
		close(fds[1]);
		// Keep only standard error: a reader of the main process' output must not wait for us.
		int null = open("/dev/null", O_RDWR | O_CLOEXEC);
		if (null >= 0) {
			dup2(null, STDIN_FILENO);
			dup2(null, STDOUT_FILENO);
		}
		watchdog(fds[0]);
	}
	close(fds[0]);
	sPipe.store(fds[1]);
	return true;
}

bool driver_handback_running()
{
	return sPipe.load() >= 0;
}

namespace {

void send(const std::string& line)
{
	int fd = sPipe.load();
	if (fd < 0)
		return;
	// Keeps lines from different threads from mixing in the pipe.
	std::lock_guard<std::mutex> lock(sPipeLock);
	ssize_t ignored = ::write(fd, line.data(), line.size());
	(void)ignored;
}

} // namespace

// The driver must be one non-empty word, since the watchdog splits it from the path at white
// space.
void handback_taken(const std::string& hostPath, uint8 interface, const std::string& driver)
{
	send("T " + std::to_string(interface) + " " + driver + " " + hostPath + "\n");
}

void handback_returned(const std::string& hostPath, uint8 interface)
{
	send("R " + std::to_string(interface) + " " + hostPath + "\n");
}

} // namespace platform::usbraw
