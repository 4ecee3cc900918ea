#include "AgentCommand.h"

#include <charconv>

namespace e2e {

namespace {

int base64_value(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text)
{
	if (text.size() % 4 != 0)
		return std::nullopt;
	std::string out;
	for (size_t i = 0; i < text.size(); i += 4) {
		bool last = i + 4 == text.size();
		int padding = 0;
		uint32_t group = 0;
		for (size_t j = 0; j < 4; j++) {
			char c = text[i + j];
			if (c == '=' && last && j >= 2) {
				padding++;
				group <<= 6;
				continue;
			}
			int value = base64_value(c);
			if (value < 0 || padding > 0)
				return std::nullopt;
			group = group << 6 | static_cast<uint32_t>(value);
		}
		out += static_cast<char>(group >> 16 & 0xff);
		if (padding < 2)
			out += static_cast<char>(group >> 8 & 0xff);
		if (padding < 1)
			out += static_cast<char>(group & 0xff);
	}
	return out;
}

std::optional<AgentCommand> parse_agent_line(std::string_view line)
{
	if (!line.empty() && line.back() == '\r')
		line.remove_suffix(1);
	if (line == "poweroff")
		return AgentCommand{true, 0, {}};
	size_t space = line.find(' ');
	if (space == std::string_view::npos || space == 0)
		return std::nullopt;
	AgentCommand command;
	auto [end, error] = std::from_chars(line.data(), line.data() + space, command.id);
	if (error != std::errc() || end != line.data() + space)
		return std::nullopt;
	std::optional<std::string> text = decode_base64(line.substr(space + 1));
	if (!text || text->empty())
		return std::nullopt;
	command.command = std::move(*text);
	return command;
}

} // namespace e2e
