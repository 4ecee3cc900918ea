/*
 * Polls a device node until it is worth opening, and gives up after a limit.
 * host_node_readiness_probes supplies the questions as lambdas over stat, open, udev and sysfs;
 * await_node_readiness runs the loop on whatever probes it is handed, and await_device_node_ready
 * joins the two. It drops the outcome, so its caller goes on alike after success, refusal or
 * timeout.
 */
#include "DeviceNodeReady.h"

#include <ReplayClock.h>
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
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
		udev* context = udev_new();
		if (context == nullptr)
			return true;
		bool initialised = false;
		if (udev_device* device = udev_device_new_from_devnum(context, 'c', st.st_rdev)) {
			// A negative result (an error) counts as not initialised, so the loop keeps waiting.
			initialised = udev_device_get_is_initialized(device) > 0;
			udev_device_unref(device);
		}
		udev_unref(context);
		return initialised;
	};
	probes.configured = [](const std::string& path) {
		struct stat st;
		if (stat(path.c_str(), &st) != 0)
			return true;
		// A node with device number 189:5 is looked up as /sys/dev/char/189:5.
		std::string sys =
		    "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
		std::ifstream value(sys + "/bConfigurationValue");
		if (!value)
			return true; // no USB device in sysfs: nothing the kernel configures
		int configuration = 0;
		// An attribute that reads as empty fails the extraction and counts as unconfigured, as 0
		// does.
		return bool(value >> configuration) && configuration > 0;
	};
	probes.pause = [](bigtime_t microseconds) {
		return wait_until(monotonic_time() + microseconds) != B_INTERRUPTED;
	};
	return probes;
}

NodeReadiness await_node_readiness(const std::string& hostPath, const NodeReadinessProbes& probes)
{
	if (!probes.isCharacterDevice(hostPath))
		return NodeReadiness::NotCharacterDevice;
	// The limit is tested after the probes: with slice 10 and limit 30 they run at 0, 10, 20 and
	// 30, four tries with three pauses.
	for (bigtime_t waited = 0;; waited += probes.slice) {
		bool configured = !probes.configured || probes.configured(hostPath);
		int error = probes.tryOpen(hostPath);
		// Only a lack of permission may pass with time; EBUSY, say, ends the wait at once as
		// Refused.
		if (error != 0 && error != EACCES && error != EPERM)
			return error == ENOENT ? NodeReadiness::NotCharacterDevice : NodeReadiness::Refused;
		if (configured && error == 0)
			return NodeReadiness::Opened;
		if (configured && probes.udevSettled(hostPath))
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
