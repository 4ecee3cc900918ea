/*
 * Puts recordings into a scratch directory that stands for the USB tree, one numbered file for
 * each device. The content is either hard-linked straight from the given file or first written in
 * full under fStaging and then linked under fRoot, so a staged node never shows up half-written.
 * The node's number comes from fNext, which also goes into the name of the staged file. A failure
 * in the constructor is only kept in fError, so it has to be looked at before plugging.
 */
#include "VirtualBus.h"

#include <VirtualDeviceParser.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Diagnostics.h"

namespace fs = std::filesystem;

namespace {

bool write_file(const std::string& path, const std::string& contents, std::string* error)
{
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd < 0) {
		*error = fmt::format("cannot make a copy of the recording: {}", Diagnostics::ErrorText(errno));
		return false;
	}
	const char* data = contents.data();
	size_t left = contents.size();
	// write may take fewer bytes than asked: with 10 left, a write of 4 moves data on by 4 and
	// leaves 6. An interrupted call is repeated with both unchanged.
	while (left > 0) {
		ssize_t written = ::write(fd, data, left);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0) {
			*error = fmt::format("cannot make a copy of the recording: {}", Diagnostics::ErrorText(errno));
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

VirtualBus::VirtualBus() : fScratch(std::make_unique<ScratchDirectory>()), fNext(1)
{
	if (!fScratch->Error().empty()) {
		fError = fScratch->Error();
		return;
	}
	fBase = fScratch->Path();
	fRoot = fBase + "/usb";
	fStaging = fBase + "/staging";
	std::error_code error;
	// Both directories lie under fBase because a hard link cannot cross file systems. Staging is
	// beside the root, not in it, so unfinished files stay out of the USB tree.
	if (!fs::create_directories(fRoot + "/0", error) || !fs::create_directory(fStaging, error))
		fError = fmt::format("cannot make the USB directory in the scratch directory: {}", error.message());
}

VirtualBus::~VirtualBus() = default;

// Gives one number in two forms: with fNext at 3, *bePath is /dev/bus/usb/0/3, the result is 0/3
// under fRoot, and fNext becomes 4. A number drawn for a plug that then fails is not used again.
std::string VirtualBus::_NextNode(std::string* bePath)
{
	int32_t number = fNext++;
	*bePath = fmt::format("/dev/bus/usb/0/{}", number);
	return fmt::format("{}/0/{}", fRoot, number);
}

void VirtualBus::PeekNext(std::string* bePath, std::string* hostPath) const
{
	*bePath = fmt::format("/dev/bus/usb/0/{}", fNext);
	*hostPath = fmt::format("{}/0/{}", fRoot, fNext);
}

bool VirtualBus::PlugFile(const std::string& file, std::string* bePath, std::string* error)
{
	struct stat info;
	if (::stat(file.c_str(), &info) != 0) {
		*error = fmt::format("cannot be read: {}", Diagnostics::ErrorText(errno));
		return false;
	}
	std::string node = _NextNode(bePath);
	fLastHostPath = node;
	std::pair<unsigned long, unsigned long> inode(info.st_dev, info.st_ino);
	// A second link to the same inode would give two nodes one identity, so a known inode goes to
	// the copy below. Unplug does not take inodes out of the set, so a file plugged again after it
	// is copied too.
	if (fPluggedInodes.count(inode) == 0 && ::link(file.c_str(), node.c_str()) == 0) {
		fPluggedInodes.insert(inode);
		return true;
	}
	// Another file system, or the same file twice: a copy of its own, staged and linked in
	// whole.
	std::error_code copyError;
	// fNext has already moved on here: the copy for node 1 is staged as copy-2.
	std::string staged = fmt::format("{}/copy-{}", fStaging, fNext);
	if (!fs::copy_file(file, staged, copyError)) {
		*error = fmt::format("cannot be copied: {}", Diagnostics::ErrorText(copyError.value()));
		return false;
	}
	bool linked = ::link(staged.c_str(), node.c_str()) == 0;
	if (!linked)
		*error = fmt::format("cannot be plugged: {}", Diagnostics::ErrorText(errno));
	::unlink(staged.c_str());
	return linked;
}

bool VirtualBus::PlugContents(const std::string& contents, std::string* bePath, std::string* error)
{
	std::string node = _NextNode(bePath);
	fLastHostPath = node;
	std::string staged = fmt::format("{}/contents-{}", fStaging, fNext);
	if (!write_file(staged, contents, error))
		return false;
	bool linked = ::link(staged.c_str(), node.c_str()) == 0;
	if (!linked)
		*error = fmt::format("cannot plug {}: {}", *bePath, Diagnostics::ErrorText(errno));
	::unlink(staged.c_str());
	return linked;
}

bool VirtualBus::PlugStream(int fd, int stopFD, std::string* bePath, std::string* error)
{
	// Cleared first, so that false with an empty error can only mean a stop.
	error->clear();
	std::string staged = fmt::format("{}/stream-{}", fStaging, fNext);
	int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (out < 0) {
		*error = fmt::format("cannot make a copy of the recording: {}", Diagnostics::ErrorText(errno));
		return false;
	}
	std::vector<char> buffer(size_t{64} * 1024);
	bool ok = true;
	// A line longer than the reader takes ends the copy at once: the recording is unusable
	// however it goes on, and a writer that never ends it (--replay /dev/zero) would fill the
	// scratch file system.
	uint64_t line = 1;
	// Bytes of the line still open at the end of what was read, carried over from one read to the
	// next: 3 bytes after the last newline, then 10 more without one, make 13.
	size_t sinceNewline = 0;
	while (ok) {
		// poll first: a FIFO whose writer has not come yet reads as its end.
		pollfd fds[2] = {{fd, POLLIN, 0}, {stopFD, POLLIN, 0}};
		if (::poll(fds, stopFD >= 0 ? 2 : 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			*error = fmt::format("cannot wait for the recording: {}", Diagnostics::ErrorText(errno));
			ok = false;
			break;
		}
		// Looked at before the read, so a stop wins even when data is ready too.
		if (stopFD >= 0 && (fds[1].revents & POLLIN) != 0) {
			ok = false; // a stop: no error of the recording's
			break;
		}
		ssize_t length = ::read(fd, buffer.data(), buffer.size());
		if (length == 0)
			break;
		if (length < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			*error = fmt::format("cannot read the recording: {}", Diagnostics::ErrorText(errno));
			ok = false;
			break;
		}
		for (const char* at = buffer.data(); at < buffer.data() + length;) {
			const char* newline =
			    static_cast<const char*>(memchr(at, '\n', size_t(buffer.data() + length - at)));
			if (newline == nullptr) {
				sinceNewline += size_t(buffer.data() + length - at);
				break;
			}
			line++;
			sinceNewline = 0;
			at = newline + 1;
		}
		if (sinceNewline > platform::usbdevice::kMaxLineLength) {
			*error = fmt::format("line {} is longer than {} bytes (not a usable recording)", line,
			                     platform::usbdevice::kMaxLineLength);
			ok = false;
			break;
		}
		for (ssize_t done = 0; ok && done < length;) {
			ssize_t written = ::write(out, buffer.data() + done, size_t(length - done));
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0) {
				*error =
				    fmt::format("cannot make a copy of the recording: {}", Diagnostics::ErrorText(errno));
				ok = false;
			} else {
				done += written;
			}
		}
	}
	::close(out);
	// The number is drawn only now, so a stream that was stopped or failed while being copied uses
	// none and leaves *bePath alone.
	if (ok) {
		std::string node = _NextNode(bePath);
		fLastHostPath = node;
		ok = ::link(staged.c_str(), node.c_str()) == 0;
		if (!ok)
			*error = fmt::format("cannot plug the recording: {}", Diagnostics::ErrorText(errno));
	}
	::unlink(staged.c_str());
	return ok;
}

bool VirtualBus::Unplug(const std::string& bePath)
{
	const std::string prefix = "/dev/bus/usb/";
	if (bePath.compare(0, prefix.size(), prefix) != 0)
		return false;
	// /dev/bus/usb/0/2 becomes 0/2 under fRoot. Only this name is removed: a recording that was
	// hard-linked keeps its own.
	return ::unlink((fRoot + "/" + bePath.substr(prefix.size())).c_str()) == 0;
}
