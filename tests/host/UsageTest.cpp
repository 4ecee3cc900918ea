// How input-host answers a command line it cannot use: status 2, one line naming the
// problem and --help, nothing on standard output; --version and --help on standard output.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"

using namespace std::chrono_literals;

// Runs input-host once per table entry with arguments it must refuse, then compares the exit
// status and both output streams whole. A second test runs it with --version and with --help,
// where the status must be 0 and standard error empty. No run uses the result of another, so the
// order of the entries does not matter.
TEST(InputHostUsage, OneLineNamingTheProblemAndStatusTwo)
{
	struct Case {
		std::vector<std::string> arguments;
		const char* line;
	};
	// Besides plain text, a sign and a fraction are refused as numbers. The 20-digit value is
	// well-formed but above 2^63 - 1, so it must get the range message instead.
	const Case kCases[] = {
	    {{"--click-speed", "abc"},
	     "input-host: --click-speed: 'abc' is not a number of microseconds (see --help)"},
	    {{"--click-speed", "-5"},
	     "input-host: --click-speed: '-5' is not a number of microseconds (see --help)"},
	    {{"--click-speed", "1.5"},
	     "input-host: --click-speed: '1.5' is not a number of microseconds (see --help)"},
	    {{"--click-speed", "99999999999999999999"},
	     "input-host: --click-speed: '99999999999999999999' is too large (at most 9223372036854775807 "
	     "microseconds) (see --help)"},
	    {{"--click-speed"}, "input-host: --click-speed: 1 required MICROSECONDS missing (see --help)"},
	    {{"--format", "xml"}, "input-host: --format: xml not in {text,json,pretty} (see --help)"},
	    {{"--bogus"}, "input-host: The following argument was not expected: --bogus (see --help)"},
	    {{"--replay"}, "input-host: --replay: 1 required FILE... missing (see --help)"},
	    {{"--demo", "--replay", "x.vusb"}, "input-host: --replay excludes --demo (see --help)"},
	    {{"--picture", "session.jpg"},
	     "input-host: --picture: 'session.jpg' does not end in .svg or .png (see --help)"},
	    {{"--record", "pen.vusb", "--replay", "x.vusb"},
	     "input-host: --replay excludes --record (see --help)"},
	};
	for (const Case& c : kCases) {
		HostProcess::Result result = HostProcess::Run(c.arguments, 60s);
		// Labels a failure with the first two arguments at most: the case --demo --replay x.vusb
		// shows as "--demo --replay". Entry 0 is read unchecked, so a case needs at least one
		// argument.
		std::string shown = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
		EXPECT_EQ(result.status, 2) << shown;
		EXPECT_EQ(result.err, std::string(c.line) + "\n") << shown;
		EXPECT_EQ(result.out, "") << shown;
	}
}

TEST(InputHostUsage, VersionAndHelpGoToStandardOutput)
{
	HostProcess::Result version = HostProcess::Run({"--version"}, 60s);
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.err, "");
	// rfind from position 0 can match only at the very start, so this tests a prefix.
	EXPECT_EQ(version.out.rfind("input-host ", 0), 0u) << version.out;
	EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;

	HostProcess::Result help = HostProcess::Run({"--help"}, 60s);
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.err, "");
	EXPECT_NE(help.out.find("--version"), std::string::npos);
}
