/*
 * Sends text to standard error through write and writev, and puts errors into words. Line and
 * Pieces both go on after a signal or a short write and give up silently on other failures, so
 * callers learn nothing of them. ErrorText and Escaped return strings, which may need memory.
 */
#include "Diagnostics.h"

#include <TextEscape.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/uio.h>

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

void Diagnostics::Pieces(std::initializer_list<std::string_view> pieces) noexcept
{
	// Room for eight pieces on the stack; those past the eighth are left out.
	iovec vectors[8];
	int count = 0;
	for (std::string_view piece : pieces) {
		if (count == 8)
			break;
		vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
	}
	// A short write (a pipe's room, a signal) goes on from where it stopped.
	int first = 0;
	while (first < count) {
		ssize_t written = writev(STDERR_FILENO, vectors + first, count - first);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return;
		// With pieces of 12, 5 and 3 bytes and 14 written, the first is passed, 2 remain, and the
		// second goes on at its third byte. An empty piece is passed even with 0 remaining.
		while (first < count && size_t(written) >= vectors[first].iov_len) {
			written -= ssize_t(vectors[first].iov_len);
			first++;
		}
		if (first < count) {
			vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + written;
			vectors[first].iov_len -= size_t(written);
		}
	}
}

std::string Diagnostics::ErrorText(int error)
{
	switch (error) {
	case EMFILE: {
		struct rlimit limit;
		// The figure is given only when the limit can be read and is finite.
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
