/*
 * Drives the kernel's virtual USB host controller through the text files under fRoot. Status files
 * are parsed into a list of ports, from which a free one can be picked; attaching and detaching
 * are single lines written to control files. Once a device is attached, its bus and device numbers
 * are found by working out from the port number which hub directory it appears under.
 */
#include "VhciController.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace usbip {

namespace {

// Ports are numbered through all controllers, 16 to each: the first 8 on its high-speed hub, the
// next 8 on the other.
constexpr int kPortsPerHub = 8;
constexpr int kPortsPerController = 16;

bool read_file(const std::string& path, std::string* text)
{
	std::ifstream in(path);
	if (!in)
		return false;
	std::ostringstream out;
	out << in.rdbuf();
	*text = out.str();
	return true;
}

// The text goes out in one write, since a sysfs file takes each write as a complete request. errno
// is saved before close can change it. A short write returns false with *error 0.
bool write_file(const std::string& path, const std::string& text, int* error)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		*error = errno;
		return false;
	}
	ssize_t written = ::write(fd, text.data(), text.size());
	*error = written < 0 ? errno : 0;
	::close(fd);
	return written == ssize_t(text.size());
}

bool read_number(const std::string& path, int* value)
{
	std::string text;
	if (!read_file(path, &text))
		return false;
	std::istringstream in(text);
	return static_cast<bool>(in >> *value);
}

} // namespace

// Appends to *ports without clearing it, so that Ports can gather several files; after a failure
// the lines read so far remain in it.
bool parse_vhci_status(std::string_view text, std::vector<VhciPort>* ports, std::string* reason)
{
	std::istringstream lines{std::string(text)};
	std::string line;
	while (std::getline(lines, line)) {
		if (line.empty() || line.rfind("hub ", 0) == 0)
			continue;
		std::istringstream fields(line);
		std::string hub;
		VhciPort port;
		// Only the first three columns are read, and numbers are decimal despite leading zeros:
		// "hs 0008 004" gives port 8, status 4.
		if (!(fields >> hub >> port.port >> port.status) || (hub != "hs" && hub != "ss")) {
			*reason = "a status line that is not one: '" + line + "'";
			return false;
		}
		port.highSpeedHub = hub == "hs";
		ports->push_back(port);
	}
	return true;
}

// Takes the first match in list order, or -1. Ports in busy are passed over even when their status
// says free.
int free_full_speed_port(const std::vector<VhciPort>& ports, const std::vector<int>& busy)
{
	constexpr int kFree = 4;
	for (const VhciPort& port : ports) {
		if (port.highSpeedHub && port.status == kFree &&
		    std::find(busy.begin(), busy.end(), port.port) == busy.end())
			return port.port;
	}
	return -1;
}

bool VhciController::Check(std::string* reason, bool* missing) const
{
	std::string attach = fRoot + "/attach";
	*missing = ::access(fRoot.c_str(), F_OK) != 0 || ::access(attach.c_str(), F_OK) != 0;
	if (*missing) {
		*reason = "there is no USB/IP virtual host controller (" + fRoot +
		          "): load its module with 'modprobe vhci-hcd' (as root)";
		return false;
	}
	if (::access(attach.c_str(), W_OK) != 0) {
		*reason = "attaching a device needs root (" + attach + " cannot be written): run vusb-attach as root";
		return false;
	}
	return true;
}

bool VhciController::Ports(std::vector<VhciPort>* ports, std::string* reason) const
{
	ports->clear();
	// Controller 0 has "status", the next "status.1", and so on; the first file that cannot be
	// read ends the list, and is an error only for controller 0.
	for (int controller = 0;; controller++) {
		std::string path = fRoot + (controller == 0 ? "/status" : "/status." + std::to_string(controller));
		std::string text;
		if (!read_file(path, &text)) {
			if (controller == 0) {
				*reason = "cannot read " + path;
				return false;
			}
			return true;
		}
		if (!parse_vhci_status(text, ports, reason)) {
			*reason = path + ": " + *reason;
			return false;
		}
	}
}

bool VhciController::Attach(int port, int fd, uint32 devid, int speed, int* error) const
{
	char line[64];
	// fd is written as a number, which the kernel looks up in the writing process, so this process
	// must hold the socket open. Four numbers at their longest fit in 64 bytes.
	std::snprintf(line, sizeof(line), "%d %d %u %d", port, fd, unsigned(devid), speed);
	return write_file(fRoot + "/attach", line, error);
}

bool VhciController::Detach(int port, int* error) const
{
	return write_file(fRoot + "/detach", std::to_string(port), error);
}

bool VhciController::FindDevice(int port, int* bus, int* device) const
{
	// The root hub of the port's controller and speed: one of the usbN directories of
	// vhci_hcd.<controller>, the high-speed one answering 480 in its speed file.
	int controller = port / kPortsPerController;
	// Port 19 is on controller 1, and 19 % 16 = 3 makes it high-speed, at root port 4, as hub
	// ports count from 1.
	bool highSpeed = port % kPortsPerController < kPortsPerHub;
	int rootPort = port % kPortsPerHub + 1;
	std::string base = fRoot;
	if (controller != 0) {
		// Swaps the number after the last dot: a root ending in "vhci_hcd.0" becomes "vhci_hcd.1"
		// for controller 1.
		size_t dot = base.rfind('.');
		base = (dot == std::string::npos ? base : base.substr(0, dot)) + "." + std::to_string(controller);
	}
	DIR* directory = ::opendir(base.c_str());
	if (directory == nullptr)
		return false;
	bool found = false;
	while (dirent* entry = ::readdir(directory)) {
		std::string name = entry->d_name;
		if (name.rfind("usb", 0) != 0 || name.size() == 3)
			continue;
		std::string hub = base;
		hub += "/";
		hub += name;
		int speed = 0;
		if (!read_number(hub + "/speed", &speed) || (speed == 480) != highSpeed)
			continue;
		std::string number = name.substr(3);
		std::string child = hub;
		// Under usb3, root port 4 gives "usb3/3-4".
		child += "/" + number;
		child += "-" + std::to_string(rootPort);
		// Fails while the device's directory is not there. *bus may be set even if devnum cannot
		// be read, so both count only when true is returned.
		if (read_number(child + "/busnum", bus) && read_number(child + "/devnum", device)) {
			found = true;
			break;
		}
	}
	::closedir(directory);
	return found;
}

} // namespace usbip
