// Diagnostics: input-host's lines on standard error ("input-host: ..."), one whole line per
// call. Any thread.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

class Diagnostics {
public:
	// "input-host: <text>\n".
	template <typename... Args>
	static void Error(fmt::format_string<Args...> format, Args&&... args)
	{
		Line("input-host: " + fmt::format(format, std::forward<Args>(args)...) + "\n");
	}
	// The text as it stands (with its own line feeds).
	static void Line(std::string_view text);
};
