// One line of the host's command channel to the guest's agent: "<id> <base64 of a command>",
// or "poweroff".
//
// Pure: no threads, no descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

struct AgentCommand {
	bool poweroff = false;
	uint64_t id = 0;
	std::string command; // a shell command line
};

// The command a line holds, or nothing for a line that is neither form.
std::optional<AgentCommand> parse_agent_line(std::string_view line);

// Standard base64 (RFC 4648, with padding); nothing for text that is not.
std::optional<std::string> decode_base64(std::string_view text);

} // namespace e2e
