// Giving an interface back to the kernel's driver after input-host ended: the decision over
// scripted answers of the node (what USBDEVFS_GETDRIVER and USBDEVFS_CONNECT say). The
// watchdog process itself runs in the QEMU guest, with a real kernel.
#include <DriverHandback.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::usbraw;

namespace {

// One answer of GETDRIVER: a driver's name, or a negative errno value.
struct Answer {
	int result;
	const char* driver;
};

struct Case {
	const char* name;
	std::vector<Answer> answers; // GETDRIVER, in order; the last one repeats
	int connectResult;
	HandbackResult expected;
	const char* driver; // what *driver holds afterwards
	size_t pauses;      // slices waited
	size_t connects;
};

const Case kCases[] = {
    {"bound again by someone else", {{0, "usbhid"}}, 0, HandbackResult::AlreadyBound, "usbhid", 0, 0},
    {"free: bound now", {{-ENODATA, ""}, {0, "usbhid"}}, 0, HandbackResult::Returned, "usbhid", 0, 1},
    {"the old claim goes after three slices",
     {{0, "usbfs"}, {0, "usbfs"}, {0, "usbfs"}, {-ENODATA, ""}, {0, "usbhid"}},
     0,
     HandbackResult::Returned,
     "usbhid",
     3,
     1},
    {"the old claim never goes", {{0, "usbfs"}}, 0, HandbackResult::TimedOut, "", 10, 0},
    {"unplugged meanwhile", {{-ENODEV, ""}}, 0, HandbackResult::Gone, "", 0, 0},
    {"unplugged while connecting", {{-ENODATA, ""}}, -ENODEV, HandbackResult::Gone, "", 0, 1},
    {"the kernel refuses", {{-ENODATA, ""}}, -EINVAL, HandbackResult::Failed, "Invalid argument", 0, 1},
    // USBDEVFS_CONNECT answers 0 when no driver matched as well.
    {"no driver takes it: tried until the limit", {{-ENODATA, ""}}, 0, HandbackResult::NoDriver, "", 10, 11},
};

TEST(DriverHandback, GivesTheInterfaceBackOnceTheOldClaimIsGone)
{
	for (const Case& c : kCases) {
		SCOPED_TRACE(c.name);
		std::deque<Answer> answers(c.answers.begin(), c.answers.end());
		size_t pauses = 0, connects = 0;
		HandbackProbes probes;
		probes.getDriver = [&](uint8 interface, std::string* driver) {
			EXPECT_EQ(interface, 2);
			Answer answer = answers.front();
			if (answers.size() > 1)
				answers.pop_front();
			if (answer.result == 0)
				*driver = answer.driver;
			return answer.result;
		};
		probes.connect = [&](uint8 interface) {
			EXPECT_EQ(interface, 2);
			connects++;
			return c.connectResult;
		};
		probes.pause = [&](bigtime_t microseconds) {
			EXPECT_EQ(microseconds, 10000);
			pauses++;
		};
		probes.limit = 100000;
		probes.slice = 10000;
		std::string driver;
		EXPECT_EQ(give_back_interface(2, probes, &driver), c.expected);
		EXPECT_EQ(driver, c.driver);
		EXPECT_EQ(pauses, c.pauses);
		EXPECT_EQ(connects, c.connects);
	}
}

} // namespace
