// e2e-stamp: a reader of input-host's message stream that notes when it got each line.
//
//   e2e-stamp < stream > stamped
//
// Copies standard input to standard output line by line, each line prefixed with the
// monotonic time in microseconds at which the read() that completed it returned, and a space.
// Writes what each read completed at once, so a follower of the output file sees lines as
// they come. Ends at the end of its input (a last line without '\n' is written with one).
//
// One thread; standard input is read blocking.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "GuestIO.h"
#include "LineSplitter.h"

int main()
{
	e2e::LineSplitter splitter;
	std::string out;
	int64_t stamp = 0;
	auto line = [&](std::string_view text) {
		out += std::to_string(stamp);
		out += ' ';
		out += text;
		out += '\n';
	};
	char buffer[65536];
	for (;;) {
		ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
		if (got < 0 && errno == EINTR)
			continue;
		stamp = e2e::monotonic_us();
		if (got < 0) {
			perror("e2e-stamp: read");
			return 1;
		}
		if (got == 0)
			break;
		splitter.Feed(std::string_view(buffer, static_cast<size_t>(got)), line);
		if (!out.empty() && !e2e::write_all(STDOUT_FILENO, out)) {
			perror("e2e-stamp: write");
			return 1;
		}
		out.clear();
	}
	splitter.Finish(line);
	if (!out.empty() && !e2e::write_all(STDOUT_FILENO, out)) {
		perror("e2e-stamp: write");
		return 1;
	}
	return 0;
}
