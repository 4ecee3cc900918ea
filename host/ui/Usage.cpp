#include "Usage.h"

#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>
#include <system_error>

#ifndef WACOM_VERSION
#define WACOM_VERSION "unknown"
#endif

std::string version_line(std::string_view program)
{
	return fmt::format("{} {}", program, WACOM_VERSION);
}

bool parse_microseconds(std::string_view text, bigtime_t* value, std::string* reason)
{
	bool digits = !text.empty();
	for (char c : text)
		digits = digits && c >= '0' && c <= '9';
	if (!digits) {
		*reason = fmt::format("'{}' is not a number of microseconds", text);
		return false;
	}
	bigtime_t parsed = 0;
	std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), parsed);
	if (result.ec == std::errc::result_out_of_range) {
		*reason = fmt::format("'{}' is too large (at most {} microseconds)", text,
		                      std::numeric_limits<bigtime_t>::max());
		return false;
	}
	if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
		*reason = fmt::format("'{}' is not a number of microseconds", text);
		return false;
	}
	*value = parsed;
	return true;
}

CLI::Validator microseconds_validator()
{
	return CLI::Validator(
	    [](std::string& text) -> std::string {
		    bigtime_t value;
		    std::string reason;
		    return parse_microseconds(text, &value, &reason) ? std::string() : reason;
	    },
	    "", "MICROSECONDS");
}

int usage_exit(const CLI::App& app, const CLI::ParseError& failure, std::string_view program,
               bool outputClosed)
{
	if (failure.get_exit_code() == int(CLI::ExitCodes::Success)) {
		// --help, --version: written here, so that a failed write is seen.
		std::ostringstream out, err;
		app.exit(failure, out, err);
		return write_answer(out.str(), failure.get_name() == "CallForVersion" ? "the version" : "the help",
		                    program, outputClosed);
	}
	std::string what = failure.what();
	// One line, whatever the parser wrote.
	for (char& c : what) {
		if (c == '\n' || c == '\r')
			c = ' ';
	}
	while (!what.empty() && what.back() == ' ')
		what.pop_back();
	std::string line = fmt::format("{}: {} (see --help)\n", program, what);
	std::fputs(line.c_str(), stderr);
	return kExitUsage;
}

int write_answer(std::string_view text, std::string_view what, std::string_view program, bool outputClosed)
{
	std::string line;
	if (outputClosed) {
		line = fmt::format("{}: standard output is closed: there is nowhere to write {}\n", program, what);
	} else {
		int error = 0;
		const char* data = text.data();
		size_t left = text.size();
		while (left > 0) {
			ssize_t written = ::write(STDOUT_FILENO, data, left);
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0) {
				error = written < 0 ? errno : EIO;
				break;
			}
			data += written;
			left -= size_t(written);
		}
		if (error == 0 || error == EPIPE)
			return 0;
		line =
		    fmt::format("{}: cannot write {}: {}\n", program, what, std::generic_category().message(error));
	}
	std::fputs(line.c_str(), stderr);
	return 1;
}
