// Diagnostics: input-host's lines on standard error ("input-host: ..."), one whole line per
// call, written with one write(2) whose failure is ignored: a closed or full standard error
// never ends or aborts the program. Formatting failures (out of memory) are swallowed too.
//
// Threads: any thread; nothing here blocks but the write itself.
#pragma once

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

class Diagnostics {
public:
	// "input-host: <text>\n".
	template <typename... Args>
	static void Error(fmt::format_string<Args...> format, Args&&... args) noexcept
	{
		try {
			Line("input-host: " + fmt::format(format, std::forward<Args>(args)...) + "\n");
		} catch (...) {
			Line("input-host: (a message could not be formatted)\n");
		}
	}
	// The text as it stands (with its own line feeds).
	static void Line(std::string_view text) noexcept;
	// The pieces as one line, in one write and with no memory asked for (said when memory
	// has run out).
	static void Pieces(std::initializer_list<std::string_view> pieces) noexcept;

	// What an errno value means, in words that name the real cause: too many open files is
	// a limit of this process (with its figure), out of memory is memory. Thread-safe.
	static std::string ErrorText(int error);
	// Text from outside (a recording's bytes, a name), safe to show (platform::escape_text).
	static std::string Escaped(std::string_view text);
};
