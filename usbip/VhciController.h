// Linux's USB/IP virtual host controller (vhci-hcd) as its sysfs files show it: the ports
// and their state (status, status.1, ...), attach and detach, and the bus and device number
// that the kernel gives an attached device.
//
// The files live under a root directory (/sys/devices/platform/vhci_hcd.0 on a real system;
// tests give a directory of their own). Each controller has 8 high-speed ports (hub "hs",
// which take low-, full- and high-speed devices) and 8 SuperSpeed ones ("ss"); port numbers
// count over all controllers: controller n has ports 16n to 16n + 15.
//
// Threads: any thread; the calls read and write small files and do not block otherwise.
#pragma once

#include <SupportDefs.h>

#include <string>
#include <string_view>
#include <vector>

namespace usbip {

struct VhciPort {
	bool highSpeedHub = false; // "hs" (else "ss")
	int port = 0;
	int status = 0; // 4: free (VDEV_ST_NULL), 5: not assigned, 6: in use, 7: error
};

// The lines of a status file ("hub port sta spd dev sockfd local_busid", then one per port).
// False with *reason set for a line that is not one.
bool parse_vhci_status(std::string_view text, std::vector<VhciPort>* ports, std::string* reason);
// The first free port of a high-speed hub that is not in busy, or -1.
int free_full_speed_port(const std::vector<VhciPort>& ports, const std::vector<int>& busy);

constexpr const char* kVhciRoot = "/sys/devices/platform/vhci_hcd.0";
constexpr int kSpeedFull = 2; // enum usb_device_speed

class VhciController {
public:
	explicit VhciController(std::string root = kVhciRoot) : fRoot(std::move(root)) {}

	// Whether the controller is there and its attach file can be written: false with the
	// reason and the command that fixes it ("modprobe vhci-hcd", or running as root).
	// *missing tells which of the two it is.
	bool Check(std::string* reason, bool* missing) const;
	// Every port of every controller.
	bool Ports(std::vector<VhciPort>* ports, std::string* reason) const;
	// Writes "<port> <fd> <devid> <speed>" to the attach file. On failure *error is the errno
	// value (EBUSY: the port was taken meanwhile).
	bool Attach(int port, int fd, uint32 devid, int speed, int* error) const;
	bool Detach(int port, int* error) const;
	// The bus and device number of the device attached at the port, once the kernel has
	// enumerated it (its sysfs directory, bus-port under the port's root hub, has them).
	bool FindDevice(int port, int* bus, int* device) const;

private:
	std::string fRoot;
};

} // namespace usbip
