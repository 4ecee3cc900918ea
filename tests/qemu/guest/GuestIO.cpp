#include "GuestIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace e2e {

int64_t monotonic_us()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t written = write(fd, data.data(), data.size());
		if (written < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data.remove_prefix(static_cast<size_t>(written));
	}
	return true;
}

void touch(const char* path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd >= 0)
		close(fd);
}

std::string error_text(int error)
{
	char buffer[256];
	// glibc's strerror_r returns the text, which may or may not be in the buffer.
	return strerror_r(error, buffer, sizeof(buffer));
}

} // namespace e2e
