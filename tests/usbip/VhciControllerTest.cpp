// The virtual host controller's sysfs files, on a tree of the test's own: the status files'
// ports, a free full-speed port, the attach line written, the bus and device number found
// under the port's root hub; and vusb-attach run against such a tree.
#include "VhciController.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

// As a 6.1 kernel writes it, with port 0 in use and port 1 free.
const char kStatus[] = "hub port sta spd dev      sockfd local_busid\n"
                       "hs  0000 006 002 00010002 000005 1-1\n"
                       "hs  0001 004 000 00000000 000000 0-0\n"
                       "hs  0002 004 000 00000000 000000 0-0\n"
                       "ss  0008 004 000 00000000 000000 0-0\n";

TEST(VhciStatus, ReadsEveryPortAndPicksAFreeHighSpeedHubPort)
{
	std::vector<usbip::VhciPort> ports;
	std::string reason;
	ASSERT_TRUE(usbip::parse_vhci_status(kStatus, &ports, &reason)) << reason;
	ASSERT_EQ(ports.size(), 4u);
	EXPECT_TRUE(ports[0].highSpeedHub);
	EXPECT_EQ(ports[0].status, 6);
	EXPECT_FALSE(ports[3].highSpeedHub);
	EXPECT_EQ(ports[3].port, 8);
	EXPECT_EQ(usbip::free_full_speed_port(ports, {}), 1);
	EXPECT_EQ(usbip::free_full_speed_port(ports, {1}), 2);
	EXPECT_EQ(usbip::free_full_speed_port(ports, {1, 2}), -1); // never a SuperSpeed port

	ports.clear();
	EXPECT_FALSE(usbip::parse_vhci_status("hub port\nxx 0001 004\n", &ports, &reason));
	EXPECT_EQ(reason, "a status line that is not one: 'xx 0001 004'");
}

// A controller tree: vhci_hcd.0 with its high-speed root hub usb3 (speed 480) and its
// SuperSpeed one usb4, a device at port 1 (3-2) that the kernel numbered 7.
class FakeController : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(fTemp.MakeDirectories("vhci_hcd.0/usb3/3-2"));
		ASSERT_TRUE(fTemp.MakeDirectories("vhci_hcd.0/usb4"));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/status", kStatus));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/attach", ""));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/detach", ""));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/usb3/speed", "480\n"));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/usb4/speed", "5000\n"));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/usb3/3-2/busnum", "3\n"));
		ASSERT_TRUE(fTemp.WriteFile("vhci_hcd.0/usb3/3-2/devnum", "7\n"));
	}

	std::string Read(const std::string& relative)
	{
		std::ifstream in(fTemp.Child(relative));
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	TempDir fTemp{"vhci"};
};

TEST_F(FakeController, AttachesDetachesAndFindsTheDevicesNumbers)
{
	usbip::VhciController controller(fTemp.Child("vhci_hcd.0"));
	std::string reason;
	bool missing = true;
	EXPECT_TRUE(controller.Check(&reason, &missing)) << reason;
	int error = 0;
	EXPECT_TRUE(controller.Attach(1, 5, 0x00010002, usbip::kSpeedFull, &error));
	EXPECT_EQ(Read("vhci_hcd.0/attach"), "1 5 65538 2");
	EXPECT_TRUE(controller.Detach(1, &error));
	EXPECT_EQ(Read("vhci_hcd.0/detach"), "1");
	int bus = 0;
	int device = 0;
	ASSERT_TRUE(controller.FindDevice(1, &bus, &device));
	EXPECT_EQ(bus, 3);
	EXPECT_EQ(device, 7);
	EXPECT_FALSE(controller.FindDevice(2, &bus, &device)); // nothing enumerated there
	EXPECT_FALSE(controller.FindDevice(9, &bus, &device)); // port 9 is on the SuperSpeed hub
}

TEST(VhciController, AMissingControllerNamesTheModuleToLoad)
{
	TempDir temp("vhci");
	usbip::VhciController controller(temp.Child("vhci_hcd.0"));
	std::string reason;
	bool missing = false;
	EXPECT_FALSE(controller.Check(&reason, &missing));
	EXPECT_TRUE(missing);
	EXPECT_NE(reason.find("modprobe vhci-hcd"), std::string::npos) << reason;
}

// Runs bin/vusb-attach to its end (at most 20 s), standard input /dev/null; its status and
// standard output and error. With stopPending it starts with a SIGTERM that waits for it (sent
// while blocked, as one that comes before the program has read its files and set up its
// signalfd: it is seen once that is made).
struct ProgramRun {
	int status = -1;
	std::string out;
	std::string err;
};

ProgramRun run_vusb_attach(const std::vector<std::string>& arguments, bool stopPending = false)
{
	int outPipe[2];
	int errPipe[2];
	ProgramRun run;
	if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
		return run;
	pid_t pid = ::fork();
	if (pid == 0) {
		::dup2(outPipe[1], 1);
		::dup2(errPipe[1], 2);
		int null = ::open("/dev/null", O_RDONLY);
		::dup2(null, 0);
		if (stopPending) {
			sigset_t stop;
			sigemptyset(&stop);
			sigaddset(&stop, SIGTERM);
			::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
			::raise(SIGTERM);
		}
		std::vector<std::string> all = {std::string(WACOM_BIN_DIR) + "/vusb-attach"};
		all.insert(all.end(), arguments.begin(), arguments.end());
		std::vector<char*> argv;
		argv.reserve(all.size() + 1);
		for (std::string& argument : all)
			argv.push_back(argument.data());
		argv.push_back(nullptr);
		::execv(argv[0], argv.data());
		::_exit(127);
	}
	::close(outPipe[1]);
	::close(errPipe[1]);
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	bool outOpen = true;
	bool errOpen = true;
	while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
		pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
		::poll(fds, 2, 100);
		char buffer[4096];
		for (int i = 0; i < 2; i++) {
			bool& open = i == 0 ? outOpen : errOpen;
			if (open && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
				ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
				if (got <= 0)
					open = false;
				else
					(i == 0 ? run.out : run.err).append(buffer, size_t(got));
			}
		}
	}
	if (outOpen || errOpen)
		::kill(pid, SIGKILL);
	int status = 0;
	::waitpid(pid, &status, 0);
	::close(outPipe[0]);
	::close(errPipe[0]);
	run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return run;
}

// Against the fake tree the attach "succeeds" but no kernel holds the other end of the link:
// the device's link ends at once, and vusb-attach reports both lines and ends.
TEST_F(FakeController, VusbAttachPrintsOneLineOnAttachAndOneOnDetach)
{
	ASSERT_TRUE(fTemp.WriteFile("tablet.vusb", "I: 3 056a 0010\nE: 0.000000 8 02 80 00 00 00 00 00 00\n"));
	ProgramRun run = run_vusb_attach({"--vhci", fTemp.Child("vhci_hcd.0"), fTemp.Child("tablet.vusb")});
	EXPECT_EQ(run.status, 0) << run.err;
	std::string file = fTemp.Child("tablet.vusb");
	EXPECT_EQ(run.out, "attached bus=3 device=7 node=/dev/bus/usb/003/007 port=1 file=" + file +
	                       "\ndetached bus=3 device=7 node=/dev/bus/usb/003/007 port=1 sent=0 lost=0 file=" +
	                       file + "\n");
	EXPECT_EQ(Read("vhci_hcd.0/attach").substr(0, 2), "1 ");
	EXPECT_EQ(Read("vhci_hcd.0/attach").substr(Read("vhci_hcd.0/attach").size() - 8), " 65538 2");
}

// The kernel never numbers the devices here and each link ends at once (no kernel holds its
// other end): each device's wait for its numbers ends with its link, not after 10 s, and every
// file is attached and detached in turn.
TEST_F(FakeController, VusbAttachStopsWaitingForADevicesNumbersWhenItsLinkEnds)
{
	ASSERT_TRUE(TempDir::RemoveTree(fTemp.Child("vhci_hcd.0/usb3/3-2")));
	ASSERT_TRUE(fTemp.WriteFile("tablet.vusb", "I: 3 056a 0010\nE: 0.000000 8 02 80 00 00 00 00 00 00\n"));
	std::string file = fTemp.Child("tablet.vusb");
	// Three: without the link's end the waits alone (3 x 10 s) outlast the run's 20 s.
	ProgramRun run = run_vusb_attach({"--vhci", fTemp.Child("vhci_hcd.0"), file, file, file});
	EXPECT_EQ(run.status, 0) << run.err;
	std::string attached = "attached bus=? device=? node=? port=1 file=" + file + "\n";
	std::string detached = "detached bus=? device=? node=? port=1 sent=0 lost=0 file=" + file + "\n";
	EXPECT_EQ(run.out, attached + attached + attached + detached + detached + detached);
	EXPECT_EQ(run.err, "");
}

// A stop asked before the first device is attached: none is, and the program ends with 0.
TEST_F(FakeController, VusbAttachAttachesNothingOnceAStopIsAsked)
{
	ASSERT_TRUE(fTemp.WriteFile("tablet.vusb", "I: 3 056a 0010\nE: 0.000000 8 02 80 00 00 00 00 00 00\n"));
	std::string file = fTemp.Child("tablet.vusb");
	ProgramRun run = run_vusb_attach({"--vhci", fTemp.Child("vhci_hcd.0"), file, file}, true);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(Read("vhci_hcd.0/attach"), "");
}

TEST_F(FakeController, VusbAttachRefusesBadFilesAndAMissingControllerBeforeAttaching)
{
	ASSERT_TRUE(fTemp.WriteFile("bad.vusb", "I: 3 056a 0010\nE: 0.5 1 00\n"));
	ProgramRun bad = run_vusb_attach({"--vhci", fTemp.Child("vhci_hcd.0"), fTemp.Child("bad.vusb")});
	EXPECT_EQ(bad.status, 1);
	EXPECT_EQ(bad.err,
	          "vusb-attach: " + fTemp.Child("bad.vusb") + ":2: E: time '0.5' is not SECONDS.MICROSECONDS\n");
	EXPECT_EQ(bad.out, "");
	EXPECT_EQ(Read("vhci_hcd.0/attach"), "");

	ASSERT_TRUE(fTemp.WriteFile("good.vusb", "I: 3 056a 0010\n"));
	ProgramRun missing = run_vusb_attach({"--vhci", fTemp.Child("nothing"), fTemp.Child("good.vusb")});
	EXPECT_EQ(missing.status, 69);
	EXPECT_NE(missing.err.find("modprobe vhci-hcd"), std::string::npos) << missing.err;

	ProgramRun usage = run_vusb_attach({"--error-status", "EWHATEVER", fTemp.Child("good.vusb")});
	EXPECT_EQ(usage.status, 2) << usage.err;

	// Standard input twice: refused before anything is read.
	ProgramRun twice =
	    run_vusb_attach({"--vhci", fTemp.Child("vhci_hcd.0"), fTemp.Child("good.vusb"), "-", "-"});
	EXPECT_EQ(twice.status, 2) << twice.err;
	EXPECT_EQ(twice.err, "vusb-attach: standard input (-) can be given only once\n");
	EXPECT_EQ(twice.out, "");
	EXPECT_EQ(Read("vhci_hcd.0/attach"), "");
}

} // namespace
