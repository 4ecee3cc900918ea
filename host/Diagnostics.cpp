#include "Diagnostics.h"

#include <TextEscape.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

void Diagnostics::Line(std::string_view text) noexcept
{
	const char* data = text.data();
	size_t left = text.size();
	while (left > 0) {
		ssize_t written = write(STDERR_FILENO, data, left);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return;
		data += written;
		left -= size_t(written);
	}
}

std::string Diagnostics::ErrorText(int error)
{
	switch (error) {
	case EMFILE: {
		struct rlimit limit;
		if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
			return fmt::format("too many open files: a limit of this process (ulimit -n is {})",
			                   limit.rlim_cur);
		return "too many open files: a limit of this process (ulimit -n)";
	}
	case ENFILE:
		return "too many open files in the system";
	case ENOMEM:
		return "out of memory";
	default: {
		char buffer[256];
		// The GNU strerror_r: the text may or may not be in the buffer.
		const char* text = strerror_r(error, buffer, sizeof(buffer));
		return text != nullptr ? text : fmt::format("error {}", error);
	}
	}
}

std::string Diagnostics::Escaped(std::string_view text)
{
	return platform::escape_text(text);
}
