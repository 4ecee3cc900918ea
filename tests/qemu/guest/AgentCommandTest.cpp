// The agent's reading of the host's command lines: a command must reach the shell byte for
// byte, and a line that is not a command must not run anything.
#include "AgentCommand.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct LineCase {
	const char* name;
	const char* line;
	bool valid;
	bool poweroff;
	uint64_t id;
	const char* command;
};

class AgentLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(AgentLineTest, ReadsTheCommandOrRefusesTheLine)
{
	const LineCase& c = GetParam();
	std::optional<e2e::AgentCommand> got = e2e::parse_agent_line(c.line);
	ASSERT_EQ(got.has_value(), c.valid);
	if (!got)
		return;
	EXPECT_EQ(got->poweroff, c.poweroff);
	EXPECT_EQ(got->id, c.id);
	EXPECT_EQ(got->command, c.command);
}

// The base64 texts were made with coreutils' base64 (printf '%s' TEXT | base64 -w0).
INSTANTIATE_TEST_SUITE_P(
    Lines, AgentLineTest,
    testing::Values(
        // "ls /dev/bus/usb/*/*"
        LineCase{"Command", "7 bHMgL2Rldi9idXMvdXNiLyovKg==", true, false, 7, "ls /dev/bus/usb/*/*"},
        // "kill -TERM $(cat /tmp/pids/vusb) && echo \"ok\"", one '=' of padding
        LineCase{"QuotesAndDollarsSurvive",
                 "12 a2lsbCAtVEVSTSAkKGNhdCAvdG1wL3BpZHMvdnVzYikgJiYgZWNobyAib2siCg==", true, false, 12,
                 "kill -TERM $(cat /tmp/pids/vusb) && echo \"ok\"\n"},
        // "abc", no padding
        LineCase{"NoPadding", "3 YWJj", true, false, 3, "abc"},
        LineCase{"CarriageReturnIgnored", "4 YWJj\r", true, false, 4, "abc"},
        LineCase{"Poweroff", "poweroff", true, true, 0, ""}, LineCase{"EmptyLine", "", false, false, 0, ""},
        LineCase{"NoIdentifier", "YWJj", false, false, 0, ""},
        LineCase{"IdentifierNotANumber", "x1 YWJj", false, false, 0, ""},
        LineCase{"TruncatedBase64", "5 YWJ", false, false, 0, ""},
        LineCase{"PaddingInTheMiddle", "5 YW==YWJj", false, false, 0, ""},
        LineCase{"NotBase64", "5 ab$c", false, false, 0, ""},
        LineCase{"EmptyCommand", "5 ", false, false, 0, ""}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

} // namespace
