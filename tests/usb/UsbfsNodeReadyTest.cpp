// Waiting for a fresh device node: the decision over scripted probes (time passes only in the
// scripted pauses), and the host's own probes on nodes this machine has.
#include <DeviceNodeReadiness.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>

#include <gtest/gtest.h>

using platform::NodeReadiness;

namespace {

struct Script {
	bool character = true;
	std::deque<int> opens;   // results of the open attempts; the last one repeats
	int settledAfter = -1;   // udev settles at this check (counted from 0); -1: never
	int interruptAt = -1;    // the pause of this number is interrupted; -1: never
	int configuredAfter = 0; // the device is configured from this check on (counted from 0); -1: never
	int configuredCalls = 0;
	int openCalls = 0;
	int settledCalls = 0;
	int pauses = 0;
	bigtime_t waited = 0;
};

platform::NodeReadinessProbes scripted(Script* s)
{
	platform::NodeReadinessProbes probes;
	probes.isCharacterDevice = [s](const std::string&) { return s->character; };
	probes.tryOpen = [s](const std::string&) {
		s->openCalls++;
		int result = s->opens.front();
		if (s->opens.size() > 1)
			s->opens.pop_front();
		return result;
	};
	probes.udevSettled = [s](const std::string&) {
		return s->settledAfter >= 0 && s->settledCalls++ >= s->settledAfter;
	};
	probes.configured = [s](const std::string&) {
		return s->configuredAfter >= 0 && s->configuredCalls++ >= s->configuredAfter;
	};
	probes.pause = [s](bigtime_t microseconds) {
		if (s->pauses++ == s->interruptAt)
			return false;
		s->waited += microseconds;
		return true;
	};
	probes.limit = 2000000;
	probes.slice = 20000;
	return probes;
}

TEST(DeviceNodeReadyTest, WaitsWhileTheNodeRefusesAccess)
{
	struct Case {
		const char* label;
		Script script;
		NodeReadiness expected;
		int opens;
		bigtime_t waited;
	};
	const Case cases[] = {
	    {"opens at once", {.opens = {0}}, NodeReadiness::Opened, 1, 0},
	    {"opens once udev set the mode",
	     {.opens = {EACCES, EACCES, EPERM, 0}},
	     NodeReadiness::Opened,
	     4,
	     60000},
	    {"udev settled with the node still refused",
	     {.opens = {EACCES}, .settledAfter = 4},
	     NodeReadiness::UdevSettled,
	     5,
	     80000},
	    {"never opens", {.opens = {EACCES}}, NodeReadiness::TimedOut, 101, 2000000},
	    {"killed while waiting", {.opens = {EACCES}, .interruptAt = 2}, NodeReadiness::Interrupted, 3, 40000},
	    {"gone", {.opens = {EACCES, ENOENT}}, NodeReadiness::NotCharacterDevice, 2, 20000},
	    {"refused for another reason", {.opens = {ENXIO}}, NodeReadiness::Refused, 1, 0},
	    {"busy", {.opens = {EBUSY}}, NodeReadiness::Refused, 1, 0},
	    // Opens at once, but the kernel has not configured the device yet: waited for.
	    {"opens before the kernel configured it",
	     {.opens = {0}, .configuredAfter = 3},
	     NodeReadiness::Opened,
	     4,
	     60000},
	    {"udev settled before the kernel configured it",
	     {.opens = {EACCES}, .settledAfter = 0, .configuredAfter = 2},
	     NodeReadiness::UdevSettled,
	     3,
	     40000},
	    {"never configured", {.opens = {0}, .configuredAfter = -1}, NodeReadiness::TimedOut, 101, 2000000},
	};
	for (const Case& c : cases) {
		Script s = c.script;
		EXPECT_EQ(platform::await_node_readiness("/dev/bus/usb/001/002", scripted(&s)), c.expected)
		    << c.label;
		EXPECT_EQ(s.openCalls, c.opens) << c.label;
		EXPECT_EQ(s.waited, c.waited) << c.label;
	}
}

// The type check comes before the first open, so a regular file is neither opened nor waited for.
TEST(DeviceNodeReadyTest, AnythingButACharacterDeviceReturnsAtOnce)
{
	Script s{.character = false, .opens = {EACCES}};
	EXPECT_EQ(platform::await_node_readiness("/tmp/file", scripted(&s)), NodeReadiness::NotCharacterDevice);
	EXPECT_EQ(s.openCalls, 0);
	EXPECT_EQ(s.pauses, 0);
}

TEST(DeviceNodeReadyTest, TheHostsProbesOnRealNodes)
{
	char regular[] = "/tmp/node-ready-test-XXXXXX";
	int fd = mkstemp(regular);
	ASSERT_GE(fd, 0);
	close(fd);
	platform::NodeReadinessProbes probes = platform::host_node_readiness_probes();
	EXPECT_EQ(platform::await_node_readiness("/dev/null", probes), NodeReadiness::Opened);
	EXPECT_EQ(platform::await_node_readiness(regular, probes), NodeReadiness::NotCharacterDevice);
	// A missing path gets the same answer as a regular file, although tryOpen, asked directly,
	// reports ENOENT for it.
	EXPECT_EQ(platform::await_node_readiness("/nonexistent/001/002", probes),
	          NodeReadiness::NotCharacterDevice);
	EXPECT_TRUE(probes.isCharacterDevice("/dev/null"));
	EXPECT_EQ(probes.tryOpen("/nonexistent/001/002"), ENOENT);
	unlink(regular);
}

} // namespace
