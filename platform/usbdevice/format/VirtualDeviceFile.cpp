#include "VirtualDeviceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace platform::usbdevice {

bool parse_virtual_device(std::string_view text, const std::string& fileName, VirtualDeviceContents* contents,
                          std::string* error)
{
	*contents = VirtualDeviceContents();
	VirtualDeviceParser parser(fileName, VirtualDeviceParser::Pass::kWhole);
	bool ok = true;
	size_t position = 0;
	while (ok && position < text.size()) {
		size_t end = text.find('\n', position);
		if (end == std::string_view::npos)
			end = text.size();
		ok = parser.Line(text.substr(position, end - position));
		position = end + 1;
	}
	if (ok)
		ok = parser.Finish();
	if (!ok) {
		if (error != nullptr)
			*error = parser.Error();
		return false;
	}
	static_cast<VirtualDeviceDescription&>(*contents) = std::move(parser.Description());
	contents->reports = parser.TakeAllReports();
	return true;
}

bool read_virtual_device(int fd, const std::string& path, VirtualDeviceContents* contents, std::string* error)
{
	struct stat info;
	std::string text;
	if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
		*error = path + ": not a regular file";
		return false;
	}
	if (size_t(info.st_size) > kMaxVirtualDeviceFileSize) {
		*error = path + ": larger than " + std::to_string(kMaxVirtualDeviceFileSize) + " bytes";
		return false;
	}
	text.reserve(size_t(info.st_size));
	char buffer[65536];
	off_t offset = 0;
	for (;;) {
		ssize_t got = ::pread(fd, buffer, sizeof(buffer), offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			*error = path + ": " + std::generic_category().message(errno);
			return false;
		}
		if (got == 0)
			break;
		offset += got;
		text.append(buffer, size_t(got));
		if (text.size() > kMaxVirtualDeviceFileSize) {
			*error = path + ": larger than " + std::to_string(kMaxVirtualDeviceFileSize) + " bytes";
			return false;
		}
	}
	return parse_virtual_device(text, path, contents, error);
}

bool load_virtual_device_file(const std::string& path, VirtualDeviceContents* contents, std::string* error)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*error = path + ": " + std::generic_category().message(errno);
		return false;
	}
	bool ok = read_virtual_device(fd, path, contents, error);
	::close(fd);
	return ok;
}

} // namespace platform::usbdevice
