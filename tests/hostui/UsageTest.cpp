// Numbers of the command line: what passes as microseconds and what is refused, and why.
#include "Usage.h"

#include <gtest/gtest.h>

// Runs each text in a table through parse_microseconds and compares the return value, the reason
// and the number. The reason must match word for word, with the refused text in quotes, so
// rewording a message means changing its rows here.
TEST(CommandLine, Microseconds)
{
	struct Case {
		const char* text;
		bool ok;
		bigtime_t value;
		const char* reason;
	};
	const Case kCases[] = {
	    {"0", true, 0, ""},
	    {"250000", true, 250000, ""},
	    {"9223372036854775807", true, 9223372036854775807LL, ""},
	    {"9223372036854775808", false, 0,
	     "'9223372036854775808' is too large (at most 9223372036854775807 microseconds)"},
	    {"", false, 0, "'' is not a number of microseconds"},
	    {"abc", false, 0, "'abc' is not a number of microseconds"},
	    {"-1", false, 0, "'-1' is not a number of microseconds"},
	    {"+1", false, 0, "'+1' is not a number of microseconds"},
	    {" 1", false, 0, "' 1' is not a number of microseconds"},
	    {"1e3", false, 0, "'1e3' is not a number of microseconds"},
	    {"0x10", false, 0, "'0x10' is not a number of microseconds"},
	};
	for (const Case& c : kCases) {
		// No row expects -7, so it shows whether the parser wrote anything: a refused text must
		// leave it in place.
		bigtime_t value = -7;
		std::string reason;
		EXPECT_EQ(parse_microseconds(c.text, &value, &reason), c.ok) << c.text;
		EXPECT_EQ(reason, c.reason) << c.text;
		EXPECT_EQ(value, c.ok ? c.value : -7) << c.text;
	}
}
