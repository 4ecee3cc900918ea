/*
 * Makes a throwaway directory tree that stands in for the USB device directory, puts device files
 * into it and records when each has run its course. Every plug takes the next number from
 * _NextNode, which gives the node two names, one under fRoot for the host and one under
 * /dev/bus/usb for the add-on, and the node appears in one step by a hard link. The add-on's name
 * ties the two classes together: the caller passes it on to DeviceTracker::Expect, and events for
 * other names are ignored. The constructor reports trouble only through fError, so Error must be
 * read before the first plug.
 */
#include "VirtualBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

bool write_file(const std::string& path, const std::string& contents, std::string* error)
{
	// O_EXCL turns an existing name into an error instead of overwriting it, so callers must pass
	// a name not used before.
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0) {
		*error = fmt::format("cannot create {}: {}", path, strerror(errno));
		return false;
	}
	const char* data = contents.data();
	size_t left = contents.size();
	while (left > 0) {
		// A write may take only part of the data: if 60 of 100 bytes go out, data moves on by 60
		// and the next round writes the other 40.
		ssize_t written = ::write(fd, data, left);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0) {
			*error = fmt::format("cannot write {}: {}", path, strerror(errno));
			::close(fd);
			return false;
		}
		data += written;
		left -= size_t(written);
	}
	::close(fd);
	return true;
}

} // namespace

VirtualBus::VirtualBus() : fNext(1)
{
	const char* tmp = getenv("TMPDIR");
	std::string pattern = fmt::format("{}/input-host.XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
	// mkdtemp replaces the X's in place, so it needs a writable, terminated copy; pattern stays
	// intact for the error text. On failure fBase remains empty, and the destructor then removes
	// nothing.
	std::vector<char> buffer(pattern.begin(), pattern.end());
	buffer.push_back('\0');
	if (mkdtemp(buffer.data()) == nullptr) {
		fError = fmt::format("cannot make a temporary directory {}: {}", pattern, strerror(errno));
		return;
	}
	fBase = buffer.data();
	fRoot = fBase + "/usb";
	fStaging = fBase + "/staging";
	std::error_code error;
	if (!fs::create_directories(fRoot + "/0", error) || !fs::create_directory(fStaging, error))
		fError = fmt::format("cannot make the USB directory in {}: {}", fBase, error.message());
}

VirtualBus::~VirtualBus()
{
	if (!fBase.empty()) {
		std::error_code error;
		fs::remove_all(fBase, error);
	}
}

std::string VirtualBus::_NextNode(std::string* bePath)
{
	// The number is spent even if the plug then fails, so no node name comes back. The staging
	// names use fNext after this step and are unique for the same reason.
	int32_t number = fNext++;
	*bePath = fmt::format("/dev/bus/usb/0/{}", number);
	return fmt::format("{}/0/{}", fRoot, number);
}

bool VirtualBus::PlugFile(const std::string& file, std::string* bePath, std::string* error)
{
	struct stat info;
	if (::stat(file.c_str(), &info) != 0) {
		*error = fmt::format("cannot read {}: {}", file, strerror(errno));
		return false;
	}
	std::string node = _NextNode(bePath);
	fLastHostPath = node;
	// Inode numbers are unique only within one file system, so the device number is part of the
	// key.
	std::pair<unsigned long, unsigned long> inode(info.st_dev, info.st_ino);
	if (fPluggedInodes.count(inode) == 0 && ::link(file.c_str(), node.c_str()) == 0) {
		fPluggedInodes.insert(inode);
		return true;
	}
	// Another file system, or the same file twice: a copy of its own, staged and linked in
	// whole.
	std::error_code copyError;
	std::string staged = fmt::format("{}/copy-{}", fStaging, fNext);
	if (!fs::copy_file(file, staged, copyError)) {
		*error = fmt::format("cannot copy {}: {}", file, copyError.message());
		return false;
	}
	bool linked = ::link(staged.c_str(), node.c_str()) == 0;
	if (!linked)
		*error = fmt::format("cannot plug {} as {}: {}", file, node, strerror(errno));
	::unlink(staged.c_str());
	return linked;
}

bool VirtualBus::PlugContents(const std::string& contents, std::string* bePath, std::string* error)
{
	std::string node = _NextNode(bePath);
	std::string staged = fmt::format("{}/contents-{}", fStaging, fNext);
	if (!write_file(staged, contents, error))
		return false;
	bool linked = ::link(staged.c_str(), node.c_str()) == 0;
	if (!linked)
		*error = fmt::format("cannot plug {}: {}", node, strerror(errno));
	::unlink(staged.c_str());
	return linked;
}

bool VirtualBus::Unplug(const std::string& bePath)
{
	// The rest after the prefix is the same in both trees: /dev/bus/usb/0/3 becomes 0/3 under
	// fRoot.
	const std::string prefix = "/dev/bus/usb/";
	if (bePath.compare(0, prefix.size(), prefix) != 0)
		return false;
	return ::unlink((fRoot + "/" + bePath.substr(prefix.size())).c_str()) == 0;
}

DeviceTracker::DeviceTracker(std::function<void()> wake) : fWake(std::move(wake)) {}

void DeviceTracker::Expect(const std::string& bePath, const std::string& label, const std::string& hostPath)
{
	std::lock_guard<std::mutex> lock(fLock);
	fNodes[bePath].label = label;
	fNodes[bePath].hostPath = hostPath;
}

bool DeviceTracker::Done(const std::string& bePath) const
{
	std::lock_guard<std::mutex> lock(fLock);
	auto node = fNodes.find(bePath);
	return node != fNodes.end() && node->second.done;
}

bool DeviceTracker::AllDone() const
{
	std::lock_guard<std::mutex> lock(fLock);
	for (const auto& [path, node] : fNodes) {
		if (!node.done)
			return false;
	}
	return true;
}

std::vector<DeviceTracker::Failure> DeviceTracker::TakeFailures()
{
	std::lock_guard<std::mutex> lock(fLock);
	// Moving into the returned vector leaves fFailures empty, so a failure is handed out once.
	return std::move(fFailures);
}

void DeviceTracker::NodeOpened(const std::string&) {}

void DeviceTracker::NodeOpenFailed(const std::string& bePath, const std::string& reason)
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		auto node = fNodes.find(bePath);
		if (node == fNodes.end())
			return;
		if (!node->second.done) {
			// "HOSTPATH:LINE: what" names the plugged copy; name the file the user gave.
			const std::string& host = node->second.hostPath;
			std::string text = reason;
			// With label pen.vusb, a reason "HOST:7: what" becomes "pen.vusb:7: what". Comparing
			// the colon as well keeps a path ending in 0/1 from matching one ending in 0/12.
			if (!host.empty() && text.compare(0, host.size() + 1, host + ":") == 0)
				text = node->second.label + text.substr(host.size());
			fFailures.push_back({node->second.label, text});
		}
		node->second.done = true;
	}
	fWake();
}

void DeviceTracker::NodeClosed(const std::string& bePath)
{
	_Finish(bePath);
}

void DeviceTracker::NodeExhausted(const std::string& bePath)
{
	_Finish(bePath);
}

void DeviceTracker::_Finish(const std::string& bePath)
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		auto node = fNodes.find(bePath);
		// A node may be exhausted first and closed later; only the first of these events marks it
		// and wakes the loop.
		if (node == fNodes.end() || node->second.done)
			return;
		node->second.done = true;
	}
	fWake();
}
