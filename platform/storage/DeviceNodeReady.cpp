/*
 * Holds the caller back until a new device node opens for reading and writing, or until more
 * waiting would not help. The loop works only through replaceable probes; the host's set asks the
 * file system and udev, and sleeps in wait_until so that a kill ends the pause. The public call
 * drops the verdict, so its caller learns only that the wait is over.
 */
#include "DeviceNodeReady.h"

#include <ReplayClock.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "DeviceNodeReadiness.h"

namespace platform {

namespace {

bool exists(const std::string& path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

} // namespace

NodeReadinessProbes host_node_readiness_probes()
{
	NodeReadinessProbes probes;
	probes.isCharacterDevice = [](const std::string& path) {
		struct stat st;
		return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
	};
	probes.tryOpen = [](const std::string& path) {
		int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return errno;
		close(fd);
		return 0;
	};
	probes.udevSettled = [](const std::string& path) {
		// Without udev nothing will change the node's mode.
		if (!exists("/run/udev/control"))
			return true;
		struct stat st;
		if (stat(path.c_str(), &st) != 0)
			return true;
		// udev records a device in its database once it has handled it; the queue file exists
		// while events wait.
		std::string entry =
		    "/run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
		return exists(entry) && !exists("/run/udev/queue");
	};
	probes.pause = [](bigtime_t microseconds) {
		// An early wake (B_WOULD_BLOCK) counts as a full pause; only a kill gives false.
		return wait_until(monotonic_time() + microseconds) != B_INTERRUPTED;
	};
	return probes;
}

NodeReadiness await_node_readiness(const std::string& hostPath, const NodeReadinessProbes& probes)
{
	if (!probes.isCharacterDevice(hostPath))
		return NodeReadiness::NotCharacterDevice;
	// Adds up pauses, not clock time: limit 2000000 with slice 20000 allows 100 pauses and 101
	// tries, the last after the final pause.
	for (bigtime_t waited = 0;; waited += probes.slice) {
		int error = probes.tryOpen(hostPath);
		if (error == 0)
			return NodeReadiness::Opened;
		// Only a permission error may pass once udev sets the mode; ENOENT means the node went
		// away after the first check.
		if (error != EACCES && error != EPERM)
			return error == ENOENT ? NodeReadiness::NotCharacterDevice : NodeReadiness::Refused;
		if (probes.udevSettled(hostPath))
			return NodeReadiness::UdevSettled;
		if (waited >= probes.limit)
			return NodeReadiness::TimedOut;
		if (!probes.pause(probes.slice))
			return NodeReadiness::Interrupted;
	}
}

void await_device_node_ready(const std::string& hostPath)
{
	static const NodeReadinessProbes probes = host_node_readiness_probes();
	await_node_readiness(hostPath, probes);
}

} // namespace platform
