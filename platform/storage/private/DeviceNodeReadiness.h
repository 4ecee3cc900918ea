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
	Opened,             // the node opens for reading and writing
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
	// True when no udev runs, or udev has handled this node and has no event queued.
	std::function<bool(const std::string& path)> udevSettled;
	// Waits about the given microseconds; false when the calling thread is killed.
	std::function<bool(bigtime_t microseconds)> pause;
	bigtime_t limit = 2000000; // the whole wait, at most (counted in pauses)
	bigtime_t slice = 20000;   // one pause
};

// The probes of this host: stat, open(O_RDWR | O_NONBLOCK), udev's /run/udev/control,
// /run/udev/queue and its database entry /run/udev/data/c<major>:<minor>, and
// platform::wait_until.
NodeReadinessProbes host_node_readiness_probes();

// The decision itself: a character device node that does not open with EACCES or EPERM is
// tried again after each pause until it opens, udev has settled, or the limit is reached;
// any other failure ends the wait at once. Blocks at most about limit; no lock held or taken.
NodeReadiness await_node_readiness(const std::string& hostPath, const NodeReadinessProbes& probes);

} // namespace platform
