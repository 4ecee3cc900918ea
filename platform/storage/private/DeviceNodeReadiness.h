// How await_device_node_ready (DeviceNodeReady.h) decides, with the host's probes replaceable
// for tests.
#pragma once

#include <SupportDefs.h>

#include <functional>
#include <string>

namespace platform {

// What ended the wait.
enum class NodeReadiness {
	NotCharacterDevice, // nothing to wait for (also a node that is gone)
	Opened,             // the node opens for reading and writing, its device configured
	Refused,            // it does not open for a reason that waiting does not change
	UdevSettled,        // udev has handled the node and has no event queued: its mode is final
	TimedOut,           // the bounded wait is over
	Interrupted,        // the waiting thread was killed
};

struct NodeReadinessProbes {
	// True when the path is a character device node (stat follows links).
	std::function<bool(const std::string& path)> isCharacterDevice;
	// 0 when the node opens O_RDWR (and is closed again), else the errno value.
	std::function<int(const std::string& path)> tryOpen;
	// True when no udev runs, or udev has handled this node (it is initialised in udev's
	// database: its mode and ACL are final).
	std::function<bool(const std::string& path)> udevSettled;
	// True when the kernel has configured the USB device behind the node (its sysfs
	// bConfigurationValue is set), or the node is no USB device the kernel configures. Empty:
	// not asked. Opening earlier lets the opener find the device unconfigured and configure it
	// a second time, and the kernel's own driver may then take the interface in between.
	std::function<bool(const std::string& path)> configured;
	// Waits about the given microseconds; false when the calling thread is killed.
	std::function<bool(bigtime_t microseconds)> pause;
	bigtime_t limit = 2000000; // the whole wait, at most (counted in pauses)
	bigtime_t slice = 20000;   // one pause
};

// The probes of this host: stat, open(O_RDWR | O_NONBLOCK), udev's initialised state of the
// device through libudev (where udev runs: /run/udev/control exists), the device's
// bConfigurationValue under /sys/dev/char/<major>:<minor>, and platform::wait_until.
NodeReadinessProbes host_node_readiness_probes();

// The decision itself: a character device node is tried after each pause until its device is
// configured and it opens or udev has settled, or the limit is reached. Failing to open with
// EACCES or EPERM is waited out; any other failure ends the wait at once. Blocks at most
// about limit; no lock held or taken.
NodeReadiness await_node_readiness(const std::string& hostPath, const NodeReadinessProbes& probes);

} // namespace platform
