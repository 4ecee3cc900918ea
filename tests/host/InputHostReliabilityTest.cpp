// input-host at its edges: a stop whatever the phase (opening recordings, waiting for a
// FIFO's writer, a reader that stalls), output that fails on either stream, bad input on the
// command line, a tablet that cannot stream, the leftovers of a killed run, many tablets at
// once, and too few files or too little memory for them.
//
// Every wait is bounded by a guard that only keeps a broken build from hanging; how fast the
// program stops is measured and printed ("figure: ..."), never asserted. docs/reliability.md
// holds the figures of a run.
#include <fcntl.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"
#include "TestFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kRecordings = std::string(WACOM_SOURCE_DIR) + "/recordings";

// A Graphire pen with the tip down: report k at x = 1000 + 4k, y telling the tablet, every
// report a message (the pressure changes each time), stepMicroseconds apart.
std::string graphire(int tablet, int reports, int stepMicroseconds)
{
	std::string text = "N: Wacom Graphire USB\nI: 3 056a 0010\n";
	text.reserve(size_t(reports) * 48 + 64);
	unsigned y = 1000 + 25 * unsigned(tablet);
	for (int k = 0; k < reports; k++) {
		unsigned x = 1000 + 4 * unsigned(k % 2000), pressure = 300 + unsigned(k & 1);
		long long t = (long long)k * stepMicroseconds;
		char line[96];
		snprintf(line, sizeof(line), "E: %lld.%06lld 8 02 81 %02x %02x %02x %02x %02x %02x\n", t / 1000000,
		         t % 1000000, x & 0xff, x >> 8, y & 0xff, y >> 8, pressure & 0xff, pressure >> 8);
		text += line;
	}
	return text;
}

// What a run may leave in $TMPDIR by mistake: its scratch directory, or the demo picture's
// temporary file (".input-host-demo-<uid>.png.XXXXXX", before its rename).
std::vector<std::string> scratch_left(const std::string& directory)
{
	std::vector<std::string> left;
	std::error_code ignored;
	for (const fs::directory_entry& entry : fs::directory_iterator(directory, ignored)) {
		std::string name = entry.path().filename().string();
		if (name.rfind("input-host.", 0) == 0 || name.rfind(".input-host-demo", 0) == 0)
			left.push_back(name);
	}
	return left;
}

// Every line whole and a message line (or the note of dropped ones).
bool whole_text_lines(const std::string& out, std::string* why)
{
	if (!out.empty() && out.back() != '\n') {
		*why = "the last line is torn: " + out.substr(out.rfind('\n') + 1);
		return false;
	}
	for (const std::string& line : split_lines(out)) {
		if (line.rfind("B_MOUSE_", 0) != 0 && line.rfind("DROPPED count=", 0) != 0) {
			*why = "not a message line: " + line;
			return false;
		}
	}
	return true;
}

struct Percentiles {
	long long p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(std::vector<long long> values)
{
	Percentiles p;
	if (values.empty())
		return p;
	std::sort(values.begin(), values.end());
	auto at = [&](double q) {
		return values[std::min(values.size() - 1, size_t(q * double(values.size())))];
	};
	p.p50 = at(0.50);
	p.p99 = at(0.99);
	p.max = values.back();
	return p;
}

TEST(InputHostOutputFaults, EachEndsWithAtMostOneClearLineAndItsStatus)
{
	ScratchDir tmp;
	std::string recording = kRecordings + "/graphire.vusb";
	size_t expectedLines = split_lines(HostProcess::Run({"--replay", recording}).out).size();
	ASSERT_GT(expectedLines, 100u);
	struct Case {
		const char* what;
		std::function<void(HostProcess::Launch&)> set;
		int status;
		const char* line; // the one line expected on standard error, or "" for none
		bool messages;    // the messages reach standard output
	};
	const Case cases[] = {
	    {"standard output closed", [](HostProcess::Launch& l) { l.closed = {1}; }, 1,
	     "input-host: standard output is closed: there is nowhere to write the messages", false},
	    {"every standard descriptor closed",
	     [](HostProcess::Launch& l) {
		     l.closed = {0, 1, 2};
	     },
	     1, "", false},
	    {"standard error closed", [](HostProcess::Launch& l) { l.closed = {2}; }, 0, "", true},
	    {"standard input closed", [](HostProcess::Launch& l) { l.closed = {0}; }, 0, "", true},
	    {"standard output on a full disk", [](HostProcess::Launch& l) { l.outputFile = "/dev/full"; }, 1,
	     "input-host: cannot write the messages: No space left on device", false},
	    {"standard error on a full disk", [](HostProcess::Launch& l) { l.errorFile = "/dev/full"; }, 0, "",
	     true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		HostProcess host;
		HostProcess::Launch launch;
		// --quiet: the line about the tablet is not what this looks at.
		launch.arguments = {"--replay", recording, "--quiet"};
		launch.environment["TMPDIR"] = tmp.Path();
		c.set(launch);
		ASSERT_TRUE(host.Start(launch));
		EXPECT_EQ(host.Wait(60s), c.status) << host.Err();
		std::vector<std::string> errors = split_lines(host.Err());
		if (*c.line == '\0') {
			EXPECT_TRUE(errors.empty()) << host.Err();
		} else {
			ASSERT_EQ(errors.size(), 1u) << host.Err();
			EXPECT_EQ(errors[0], c.line);
		}
		EXPECT_EQ(split_lines(host.Out()).size(), c.messages ? expectedLines : 0u);
		EXPECT_TRUE(scratch_left(tmp.Path()).empty());
	}

	// A reader that has what it wants and goes away (input-host --demo | head -n 1), also with
	// standard error in the same pipe (2>&1): a quiet end with status 0.
	for (bool together : {false, true}) {
		SCOPED_TRACE(together ? "2>&1 | head -n 1" : "| head -n 1");
		HostProcess host;
		HostProcess::Launch launch;
		launch.arguments = {"--demo"};
		launch.environment["TMPDIR"] = tmp.Path();
		launch.errorToOutput = together;
		ASSERT_TRUE(host.Start(launch));
		ASSERT_TRUE(host.WaitForLines(1, 60s)) << host.Err();
		host.CloseOutput();
		EXPECT_EQ(host.Wait(60s), 0) << host.Err();
		EXPECT_EQ(host.Err().find("cannot write"), std::string::npos) << host.Err();
		EXPECT_TRUE(scratch_left(tmp.Path()).empty());
	}
}

// --help, --version and --list, whose answer is all they do: output that cannot be written
// ends them with status 1 and one line, a reader that has gone (a closed pipe) with 0 and
// nothing, as for the messages.
TEST(InputHostOutputFaults, AnAnswerThatCannotBeWrittenEndsWithOne)
{
	ScratchDir scratch;
	scratch.Write("usb/0/1", "N: a pen\nI: 3 056a 0010\n"); // a line of the list
	std::string root = scratch.Path() + "/usb";
	struct Answer {
		std::vector<std::string> arguments;
		const char* what;
	};
	const Answer kAnswers[] = {
	    {{"--version"}, "the version"},
	    {{"--help"}, "the help"},
	    {{"--list", "--usb-root", root}, "the list of devices"},
	};
	struct Fault {
		const char* what;
		std::function<void(HostProcess::Launch&)> set;
		int status;
		const char* line; // after "input-host: " and before the answer's name; "" for none
		const char* reason;
	};
	const Fault kFaults[] = {
	    {"a full disk", [](HostProcess::Launch& l) { l.outputFile = "/dev/full"; }, 1, "cannot write ",
	     ": No space left on device"},
	    {"standard output closed", [](HostProcess::Launch& l) { l.closed = {1}; }, 1,
	     "standard output is closed: there is nowhere to write ", ""},
	    {"a reader that has gone", [](HostProcess::Launch& l) { l.outputReaderGone = true; }, 0, "", ""},
	};
	for (const Answer& answer : kAnswers) {
		for (const Fault& fault : kFaults) {
			SCOPED_TRACE(std::string(answer.what) + ", " + fault.what);
			HostProcess host;
			HostProcess::Launch launch;
			launch.arguments = answer.arguments;
			fault.set(launch);
			ASSERT_TRUE(host.Start(launch));
			EXPECT_EQ(host.Wait(60s), fault.status);
			EXPECT_EQ(host.Err(), *fault.line == '\0' ? std::string()
			                                          : std::string("input-host: ") + fault.line +
			                                                answer.what + fault.reason + "\n");
		}
	}
}

// Today's refusals of a recording, each naming the file, the line and what is wrong there,
// with the file's bytes shown safely; and a recording that comes through a FIFO or
// standard input is read as a file is.
TEST(InputHostBadInput, RefusalsNameTheFileTheLineAndTheReasonShownSafely)
{
	ScratchDir scratch;
	const std::string head = "N: test\nI: 3 056a 0010\n";
	struct Case {
		const char* what;
		std::string contents;
		std::string reason; // after "FILE:"
	};
	const Case cases[] = {
	    {"a truncated E: line", head + "E: 0.000000 8 02 81\n", "3: E: line announces 8 bytes but 2 follow"},
	    {"junk", head + "hello there\n", "3: not a statement (a letter and a colon) nor a line of hex bytes"},
	    {"a huge length", head + "E: 0.000000 99999999999999999999 02\n",
	     "3: E: length '99999999999999999999' is not a number of bytes (0 to 65535)"},
	    {"bad hex", head + "E: 0.000000 8 02 81 zz 13 7f 0e 00 01\n", "3: E: 'zz' is not a hex byte"},
	    {"more bytes than announced", head + "E: 0.000000 2 02 81 00\n",
	     "3: more bytes than the E: line announces (2)"},
	    {"a time without its microseconds", head + "M: 1.5 3\n",
	     "3: M: time '1.5' is not SECONDS.MICROSECONDS"},
	    {"a well-formed time too large", head + "E: 99999999999999999999.000000 8 02 81 00 13 7f 0e 00 01\n",
	     "3: E: time '99999999999999999999.000000' is too large (at most 999999999999.999999 seconds)"},
	    {"a NUL byte", head + "E: 0.0" + std::string(1, '\0') + "00001 8 02 81 00 13 7f 0e 00 01\n",
	     "3: E: time '0.0\\x0000001' is not SECONDS.MICROSECONDS"},
	    {"an escape sequence", head + "E: 0.000000 8 02 81 \x1b[2J 13\n",
	     "3: E: '\\x1b[2J' is not a hex byte"},
	    {"neither U: nor I:", "N: test\n", "1: no U: or I: line gives the device's descriptors"},
	};
	int n = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::string file = scratch.Write("bad" + std::to_string(n++) + ".vusb", c.contents);
		HostProcess::Result result = HostProcess::Run({"--replay", file}, 60s);
		EXPECT_EQ(result.status, 1) << result.err;
		EXPECT_NE(result.err.find("input-host: " + file + ":" + c.reason + " (not a usable recording)"),
		          std::string::npos)
		    << result.err;
		EXPECT_EQ(result.err.find('\0'), std::string::npos);
		EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
		EXPECT_EQ(result.err.find(fs::temp_directory_path().string() + "/input-host."), std::string::npos)
		    << "an internal path: " << result.err;
		EXPECT_EQ(result.out, "");
	}

	// Through a FIFO whose writer comes later, and through standard input: read as a file is.
	std::string good = kRecordings + "/pl500.vusb";
	HostProcess::Result direct = HostProcess::Run({"--replay", good, "--format", "json"});
	ASSERT_EQ(direct.status, 0) << direct.err;
	for (const std::string& contents : {read_test_file(good), head + "E: 0.000000 8 02 81 zz\n"}) {
		bool valid = contents.size() > 200;
		for (bool standardInput : {false, true}) {
			SCOPED_TRACE(std::string(valid ? "a recording" : "a broken one") +
			             (standardInput ? " on standard input" : " in a FIFO"));
			std::string fifo = scratch.Path() + "/recording.fifo";
			unlink(fifo.c_str());
			ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
			HostProcess host;
			HostProcess::Launch launch;
			launch.arguments = {"--replay", standardInput ? "-" : fifo, "--format", "json"};
			if (standardInput)
				launch.input = fifo;
			ASSERT_TRUE(host.Start(launch));
			// The writer comes once the program runs, and writes in two parts.
			std::thread writer([&] {
				std::this_thread::sleep_for(50ms);
				std::ofstream out(fifo);
				out << contents.substr(0, contents.size() / 2) << std::flush;
				std::this_thread::sleep_for(20ms);
				out << contents.substr(contents.size() / 2);
			});
			int status = host.Wait(60s);
			writer.join();
			if (valid) {
				EXPECT_EQ(status, 0) << host.Err();
				EXPECT_EQ(host.Out(), direct.out);
			} else {
				EXPECT_EQ(status, 1);
				std::string name = standardInput ? "standard input" : fifo;
				EXPECT_NE(host.Err().find("input-host: " + name + ":3: E: 'zz' is not a hex byte"),
				          std::string::npos)
				    << host.Err();
			}
		}
	}
}

// A stream that never ends a line (here one that never ends at all) is refused once its line is
// longer than any a recording may have: not copied on until the scratch file system is full.
TEST(InputHostBadInput, AStreamWhoseLineNeverEndsIsRefusedWithoutFillingTheDisk)
{
	ScratchDir tmp;
	HostProcess host;
	HostProcess::Launch launch;
	launch.arguments = {"--replay", "-", "--format", "json"};
	launch.input = "/dev/zero";
	launch.environment["TMPDIR"] = tmp.Path();
	ASSERT_TRUE(host.Start(launch));
	EXPECT_EQ(host.Wait(60s), 1) << host.Err();
	EXPECT_EQ(host.Err(),
	          "input-host: standard input: line 1 is longer than 67108864 bytes (not a usable recording)\n");
	EXPECT_EQ(host.Out(), "");
	EXPECT_TRUE(scratch_left(tmp.Path()).empty());
}

// SIGTERM or SIGINT at random times, with SIGHUPs before them, over a replay of recordings
// big enough that the stop meets every phase (opening and reading the recordings, playing
// them) and over the demo: the documented status (0), whole lines, no scratch directory
// left; a SIGHUP never ends the program.
TEST(InputHostSignals, StopsAtRandomTimesEndWithTheDocumentedStatusAndLeaveNothing)
{
	const int kRuns = 100, kAtOnce = 8;
	ScratchDir scratch;
	std::string big = graphire(0, 100000, 5000);
	std::vector<std::string> files;
	files.reserve(8);
	for (int i = 0; i < 8; i++)
		files.push_back(scratch.Write("big" + std::to_string(i) + ".vusb", big));
	std::string tmp = scratch.Path() + "/tmp";
	fs::create_directories(tmp);
	std::mt19937 random(20240617);
	for (const char* mode : {"replay", "demo"}) {
		SCOPED_TRACE(mode);
		std::vector<long long> stops;
		int early = 0;
		for (int first = 0; first < kRuns; first += kAtOnce) {
			struct Run {
				HostProcess host;
				std::chrono::steady_clock::time_point started;
				int delayMicroseconds = 0;
				int signal = SIGTERM;
				int hangUps = 0;
				bool sent = false;
			};
			std::vector<Run> runs(size_t(std::min(kAtOnce, kRuns - first)));
			for (size_t i = 0; i < runs.size(); i++) {
				Run& run = runs[i];
				// A third in the first 50 ms, from 1 ms after the fork on (the kernel's exec of
				// the launcher comes before its first instruction: docs/reliability.md).
				bool soon = (first + int(i)) % 3 == 0;
				run.delayMicroseconds =
				    int(std::uniform_int_distribution<int>(1000, soon ? 50000 : 300000)(random));
				run.signal = random() % 2 ? SIGTERM : SIGINT;
				run.hangUps = int(random() % 3);
				HostProcess::Launch launch;
				launch.environment["TMPDIR"] = tmp;
				// The demo's picture there too, whatever the environment of the tests.
				launch.environment["XDG_RUNTIME_DIR"] = tmp;
				if (std::string(mode) == "replay") {
					launch.arguments = {"--replay"};
					launch.arguments.insert(launch.arguments.end(), files.begin(), files.end());
				} else {
					launch.arguments = {"--demo"};
				}
				ASSERT_TRUE(run.host.Start(launch));
				// From the launcher's first act on (the microseconds of the exec before it, which
				// a loaded machine can stretch past a millisecond, are the kernel's:
				// docs/reliability.md).
				ASSERT_TRUE(run.host.WaitUntilSignalsBlocked(60s));
				run.started = std::chrono::steady_clock::now();
			}
			// Each signal at its time, each end seen as it comes (so that the time to it is
			// the program's).
			auto guard = std::chrono::steady_clock::now() + 60s;
			while (std::chrono::steady_clock::now() < guard) {
				bool all = true;
				for (Run& run : runs) {
					bool ended = run.host.Poll();
					if (!ended && !run.sent &&
					    std::chrono::steady_clock::now() >=
					        run.started + std::chrono::microseconds(run.delayMicroseconds)) {
						for (int h = 0; h < run.hangUps; h++)
							run.host.Signal(SIGHUP);
						run.host.Signal(run.signal);
						run.sent = true;
					}
					all = all && ended;
				}
				if (all)
					break;
				std::this_thread::sleep_for(50us);
			}
			for (Run& run : runs) {
				int status = run.host.Wait(60s);
				SCOPED_TRACE("signal " + std::to_string(run.signal) + " at " +
				             std::to_string(run.delayMicroseconds) + " us after " +
				             std::to_string(run.hangUps) + " SIGHUP");
				EXPECT_EQ(status, 0) << run.host.Err();
				std::string why;
				EXPECT_TRUE(whole_text_lines(run.host.Out(), &why)) << why;
				if (run.sent && run.host.StopMicroseconds() >= 0)
					stops.push_back(run.host.StopMicroseconds());
				early += run.sent && run.delayMicroseconds < 50000;
			}
			std::vector<std::string> left = scratch_left(tmp);
			std::string what;
			for (const std::string& name : left) {
				std::error_code ignored;
				const fs::path directory = fs::path(tmp) / name;
				what.append(" ").append(name);
				for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory, ignored))
					what.append(" ").append(entry.path().string().substr(tmp.size() + 1));
				// Taken away, so that the next runs are judged on their own.
				fs::remove_all(directory, ignored);
			}
			EXPECT_TRUE(left.empty()) << "left:" << what;
		}
		Percentiles p = percentiles(stops);
		printf("figure: signal-stop %s runs=%zu first-50ms=%d p50=%.1fms p99=%.1fms max=%.1fms\n", mode,
		       stops.size(), early, double(p.p50) / 1000, double(p.p99) / 1000, double(p.max) / 1000);
	}
}

// A stop that comes once every message is written, while the picture of a long session is
// drawn (which takes longer than the stop's own 40 ms): the picture is still written and said,
// and nothing is cut short.
TEST(InputHostSignals, AStopWhileThePictureIsDrawnLetsItBeWritten)
{
	const int kReports = 1000;
	ScratchDir scratch;
	// The pen scribbles across the whole tablet: one stroke that crosses itself everywhere,
	// which takes cairo's stroker a while.
	std::string text = "N: Wacom Graphire USB\nI: 3 056a 0010\n";
	for (int k = 0; k < kReports; k++) {
		unsigned x = 200 + unsigned(k * 3571) % 9800, y = 200 + unsigned(k * 2713) % 7000,
		         pressure = 300 + unsigned(k & 1);
		char line[96];
		snprintf(line, sizeof(line), "E: %d.%06d 8 02 81 %02x %02x %02x %02x %02x %02x\n", k / 1000,
		         (k % 1000) * 1000, x & 0xff, x >> 8, y & 0xff, y >> 8, pressure & 0xff, pressure >> 8);
		text += line;
	}
	std::string file = scratch.Write("long.vusb", text);
	std::string picture = scratch.Path() + "/session.png";
	HostProcess host;
	ASSERT_TRUE(host.Start({"--replay", file, "--picture", picture}));
	ASSERT_TRUE(host.WaitForLines(size_t(kReports), 120s)) << host.Err();
	host.Signal(SIGTERM);
	EXPECT_EQ(host.Wait(60s), 0) << host.Err();
	EXPECT_EQ(host.Err().find("cut short"), std::string::npos) << host.Err();
	EXPECT_NE(host.Err().find("input-host: the picture of the session is " + picture + "\n"),
	          std::string::npos)
	    << host.Err();
	std::error_code error;
	EXPECT_GT(fs::file_size(picture, error), 0u) << error.message();
	EXPECT_TRUE(scratch_left(scratch.Path()).empty());
}

// While a FIFO's writer is awaited, and while a live run follows its devices: SIGHUPs are
// taken as the click speed to read again, and the run goes on.
TEST(InputHostSignals, HangUpsNeverEndTheProgramInAnyPhase)
{
	ScratchDir scratch;
	std::string fifo = scratch.Path() + "/later.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	HostProcess waiting;
	ASSERT_TRUE(waiting.Start({"--replay", fifo}));
	for (int i = 0; i < 5; i++) {
		std::this_thread::sleep_for(10ms);
		waiting.Signal(SIGHUP);
	}
	{
		std::ofstream out(fifo);
		out << read_test_file(kRecordings + "/graphire.vusb");
	}
	EXPECT_EQ(waiting.Wait(60s), 0) << waiting.Err();
	EXPECT_GT(split_lines(waiting.Out()).size(), 100u);

	fs::create_directories(scratch.Path() + "/usb/0");
	HostProcess live;
	ASSERT_TRUE(live.Start({"--usb-root", scratch.Path() + "/usb"}));
	for (int i = 0; i < 5; i++) {
		std::this_thread::sleep_for(10ms);
		live.Signal(SIGHUP);
	}
	std::string staged = scratch.Write("staged", graphire(0, 3, 1000));
	ASSERT_EQ(link(staged.c_str(), (scratch.Path() + "/usb/0/1").c_str()), 0);
	EXPECT_TRUE(live.WaitForLines(3, 60s)) << "the run did not go on after SIGHUP: " << live.Err();
	live.Signal(SIGTERM);
	EXPECT_EQ(live.Wait(60s), 0) << live.Err();
}

// A reader that stops reading: the stop is prompt, the status 0, the lines written whole, and
// standard error says what became of the others (live: the stream says where it dropped).
TEST(InputHostStalledReader, AStopIsPromptAndLeavesWholeLines)
{
	ScratchDir scratch;
	std::string big = scratch.Write("big.vusb", graphire(0, 100000, 5000));
	fs::create_directories(scratch.Path() + "/usb/0");
	// A tablet whose reports are all due at once: it streams as fast as the add-on polls.
	std::string staged = scratch.Write("fast", graphire(3, 20000, 0));
	struct Case {
		const char* what;
		std::vector<std::string> arguments;
		const char* said;
	};
	const Case cases[] = {
	    {"replay",
	     {"--replay", big},
	     "not written: the reader of the output did not take them before the stop"},
	    {"demo", {"--demo"}, "not written: the reader of the output did not take them before the stop"},
	    {"live", {"--usb-root", scratch.Path() + "/usb"}, "dropped: the reader of the output fell behind"},
	};
	std::vector<long long> stops;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		HostProcess host;
		HostProcess::Launch launch;
		launch.arguments = c.arguments;
		launch.outputPipeSize = 4096;
		launch.environment["INPUT_HOST_QUEUE_LINES"] = "16";
		launch.environment["TMPDIR"] = scratch.Path();
		ASSERT_TRUE(host.Start(launch));
		if (std::string(c.what) == "live") {
			std::this_thread::sleep_for(100ms);
			ASSERT_EQ(link(staged.c_str(), (scratch.Path() + "/usb/0/1").c_str()), 0);
		}
		// Once a tablet streams (on a loaded machine that can take a while), long enough for
		// the pipe and the queue to fill.
		ASSERT_TRUE(host.ReadErrorWithoutReadingOutputUntil(
		    [](const std::string& err) { return err.find("input-host: taken ") != std::string::npos; }, 60s))
		    << host.Err();
		std::this_thread::sleep_for(1500ms);
		host.Signal(SIGTERM);
		EXPECT_EQ(host.WaitWithoutReadingOutput(60s), 0) << host.Err();
		stops.push_back(host.StopMicroseconds());
		// What became of the messages not written: the orderly end counts them; a stop that a
		// loaded machine stretched past its budget is cut short and says that instead.
		const bool cutShort =
		    host.Err().find("input-host: the stop did not end within 40 ms and was cut "
		                    "short: messages not yet written are lost\n") != std::string::npos;
		EXPECT_TRUE(cutShort || host.Err().find(c.said) != std::string::npos) << host.Err();
		std::string why;
		EXPECT_TRUE(whole_text_lines(host.Out(), &why)) << why;
		if (std::string(c.what) == "live") {
			EXPECT_NE(host.Out().find("DROPPED count="), std::string::npos);
		}
		EXPECT_TRUE(scratch_left(scratch.Path()).empty());
	}
	printf("figure: stalled-reader-stop replay=%.1fms demo=%.1fms live=%.1fms\n", double(stops[0]) / 1000,
	       double(stops[1]) / 1000, double(stops[2]) / 1000);
}

// A Graphire the add-on accepts whose only interface has no endpoint: its polling thread
// finds nothing to read. The replay ends, naming it; a transfer that fails (E: error) does
// not stop a tablet that can stream.
TEST(InputHostReplay, ATabletThatCannotStreamEndsTheReplayAndAFailedTransferDoesNot)
{
	ScratchDir scratch;
	const std::string noEndpoint = "N: Graphire without an endpoint\n"
	                               // device: USB 1.1, vendor 056a, product 0010, one configuration
	                               "U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 01 00 00 00 01\n"
	                               // configuration 1: 18 bytes in all, one interface, bus powered
	                               "U: 09 02 12 00 01 01 00 80 32\n"
	                               // interface 0: no endpoints, HID class
	                               "U: 09 04 00 00 00 03 00 00 00\n"
	                               "E: 0.000000 8 02 81 ef 13 7f 0e 00 01\n";
	std::string file = scratch.Write("no-endpoint.vusb", noEndpoint);
	std::string good = scratch.Write("good.vusb", graphire(1, 3, 10000));
	HostProcess::Result result = HostProcess::Run({"--replay", good, file}, 60s);
	EXPECT_EQ(result.status, 1) << result.err;
	EXPECT_NE(result.err.find("input-host: " + file + ": the tablet cannot stream"), std::string::npos)
	    << result.err;
	EXPECT_EQ(split_lines(result.out).size(), 3u) << "the other tablet is served";

	std::string stream = graphire(2, 40, 5000);
	std::string withErrors = stream;
	for (const char* at : {"E: 0.050000", "E: 0.150000"})
		withErrors.insert(withErrors.find(at), std::string(at) + " error\n");
	std::string plain = scratch.Write("plain.vusb", stream);
	std::string failing = scratch.Write("failing.vusb", withErrors);
	HostProcess::Result a = HostProcess::Run({"--replay", plain});
	HostProcess::Result b = HostProcess::Run({"--replay", failing});
	ASSERT_EQ(a.status, 0) << a.err;
	EXPECT_EQ(b.status, 0) << b.err;
	EXPECT_EQ(split_lines(a.out).size(), 40u);
	EXPECT_EQ(b.out, a.out);
	EXPECT_EQ(b.err.find("keep failing"), std::string::npos) << "two failed transfers are not worth a word";

	// Errors that persist (a bus that keeps failing): said once, and the tablet goes on.
	std::string persisting = stream;
	std::string errors;
	for (int i = 0; i < 25; i++)
		errors += "E: 0.050000 error\n";
	persisting.insert(persisting.find("E: 0.050000"), errors);
	std::string bad = scratch.Write("persisting.vusb", persisting);
	HostProcess::Result c = HostProcess::Run({"--replay", bad});
	EXPECT_EQ(c.status, 0) << c.err;
	EXPECT_EQ(c.out, a.out);
	const std::string line =
	    "input-host: " + bad + ": its transfers keep failing (10 in a row); it is still asked for reports\n";
	size_t at = c.err.find(line);
	EXPECT_NE(at, std::string::npos) << c.err;
	EXPECT_EQ(c.err.find("keep failing", at + line.size()), std::string::npos)
	    << "said more than once: " << c.err;
}

// A run that is killed (SIGKILL) leaves its scratch directory; the next run removes it. A
// directory whose lock its owner holds, and one whose lock is not there yet (being made),
// stay; so does what only looks like one.
TEST(InputHostScratch, WhatAKilledRunLeftGoesWithTheNextAndLiveOnesStay)
{
	ScratchDir scratch;
	std::string tmp = scratch.Path() + "/tmp";
	fs::create_directories(tmp);
	std::string fifo = scratch.Path() + "/never.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	HostProcess killed;
	HostProcess::Launch launch;
	launch.arguments = {"--replay", fifo};
	launch.environment["TMPDIR"] = tmp;
	ASSERT_TRUE(killed.Start(launch));
	std::vector<std::string> left;
	auto deadline = std::chrono::steady_clock::now() + 30s;
	while ((left = scratch_left(tmp)).empty() && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	ASSERT_EQ(left.size(), 1u);
	while (!fs::exists(tmp + "/" + left[0] + "/lock") && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);
	ASSERT_TRUE(fs::exists(tmp + "/" + left[0] + "/lock"));
	killed.Signal(SIGKILL);
	EXPECT_EQ(killed.Wait(30s), 128 + SIGKILL);
	ASSERT_EQ(scratch_left(tmp), left) << "SIGKILL leaves it";

	// A live owner's, one being made, and a file of that name.
	fs::create_directories(tmp + "/input-host.LIVE00");
	int held = open((tmp + "/input-host.LIVE00/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(held, 0);
	ASSERT_EQ(flock(held, LOCK_EX), 0);
	fs::create_directories(tmp + "/input-host.MAKING");
	std::ofstream(tmp + "/input-host.FILE00") << "not a directory";
	// One with no lock, made two minutes ago: nobody is still making it.
	fs::create_directories(tmp + "/input-host.OLD000/usb/0");
	std::ofstream(tmp + "/input-host.OLD000/usb/0/1") << "N: left\n";
	fs::last_write_time(tmp + "/input-host.OLD000", fs::file_time_type::clock::now() - 120s);

	HostProcess::Launch next;
	next.arguments = {"--replay", kRecordings + "/graphire.vusb"};
	next.environment["TMPDIR"] = tmp;
	HostProcess after;
	ASSERT_TRUE(after.Start(next));
	EXPECT_EQ(after.Wait(60s), 0) << after.Err();
	std::vector<std::string> now = scratch_left(tmp);
	std::sort(now.begin(), now.end());
	EXPECT_EQ(now, (std::vector<std::string>{"input-host.FILE00", "input-host.LIVE00", "input-host.MAKING"}));
	close(held);
}

// Many tablets at once: every message of every tablet, in its order.
TEST(InputHostLoad, ManyTabletsReplayedAtOnceEachGiveEveryMessage)
{
	const int kReports = 50;
	for (int tablets : {16, 64, 256}) {
		SCOPED_TRACE(std::to_string(tablets) + " tablets");
		ScratchDir scratch;
		std::vector<std::string> arguments = {"--replay"};
		for (int t = 0; t < tablets; t++)
			arguments.push_back(scratch.Write(std::to_string(t) + ".vusb", graphire(t, kReports, 5000)));
		arguments.push_back("--format");
		arguments.push_back("json");
		HostProcess::Result result = HostProcess::Run(arguments, 120s);
		ASSERT_EQ(result.status, 0) << result.err;
		std::map<int, std::vector<float>> xsByTablet;
		for (const std::string& line : split_lines(result.out)) {
			nlohmann::json message = nlohmann::json::parse(line);
			float x = 0, y = 0;
			for (const nlohmann::json& field : message["fields"]) {
				if (field[0] == "be:tablet_x")
					x = field[2].get<float>();
				if (field[0] == "be:tablet_y")
					y = field[2].get<float>();
			}
			int tablet = int(std::lround((double(y) * 7422.0 - 1000.0) / 25.0));
			xsByTablet[tablet].push_back(x);
		}
		ASSERT_EQ(xsByTablet.size(), size_t(tablets));
		for (const auto& [tablet, xs] : xsByTablet) {
			ASSERT_EQ(xs.size(), size_t(kReports)) << "tablet " << tablet;
			EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end())) << "tablet " << tablet;
		}
	}
}

int count_entries(const std::string& directory)
{
	int count = 0;
	std::error_code ignored;
	for (auto it = fs::directory_iterator(directory, ignored); it != fs::directory_iterator();
	     it.increment(ignored))
		count++;
	return count;
}

int thread_count(pid_t pid)
{
	return count_entries("/proc/" + std::to_string(pid) + "/task");
}

int descriptor_count(pid_t pid)
{
	return count_entries("/proc/" + std::to_string(pid) + "/fd");
}

// Tablets plugged into a live run and unplugged again give back every descriptor and thread
// they took.
TEST(InputHostLoad, LiveTabletsPluggedAndUnpluggedGiveBackTheirDescriptorsAndThreads)
{
	const int kTablets = 64, kReports = 5;
	ScratchDir scratch;
	std::string root = scratch.Path() + "/usb";
	fs::create_directories(root + "/0");
	HostProcess host;
	ASSERT_TRUE(host.Start({"--usb-root", root}));
	int node = 0;
	auto plug = [&](int tablet) {
		std::string staged =
		    scratch.Write("staged-" + std::to_string(node), graphire(tablet, kReports, 1000));
		std::string path = root + "/0/" + std::to_string(++node);
		EXPECT_EQ(link(staged.c_str(), path.c_str()), 0);
		unlink(staged.c_str());
		return path;
	};
	// One tablet first, so that what the layer keeps for good (its watchers) is there.
	std::string first = plug(0);
	ASSERT_TRUE(host.WaitForLines(size_t(kReports), 60s)) << host.Err();
	unlink(first.c_str());
	auto settled = [&](int fds, int threads) {
		auto deadline = std::chrono::steady_clock::now() + 30s;
		while (std::chrono::steady_clock::now() < deadline) {
			if (descriptor_count(host.Pid()) == fds && thread_count(host.Pid()) == threads)
				return true;
			std::this_thread::sleep_for(5ms);
		}
		return false;
	};
	// The baseline: what stays once that tablet is gone: its withdrawal said, then the counts
	// unchanged for half a second (on a loaded machine its thread and descriptor go some time
	// after its node).
	ASSERT_TRUE(host.ReadErrorUntil(
	    [](const std::string& err) { return err.find("input-host: unplugged ") != std::string::npos; }, 60s))
	    << host.Err();
	int baseFds = -1, baseThreads = -1;
	for (int same = 0, i = 0; same < 25 && i < 3000; i++) {
		std::this_thread::sleep_for(20ms);
		int fds = descriptor_count(host.Pid()), threads = thread_count(host.Pid());
		same = fds == baseFds && threads == baseThreads ? same + 1 : 0;
		baseFds = fds;
		baseThreads = threads;
	}
	std::vector<std::string> plugged;
	for (int t = 1; t <= kTablets; t++)
		plugged.push_back(plug(t));
	ASSERT_TRUE(host.WaitForLines(size_t(kReports * (kTablets + 1)), 120s)) << host.Err();
	int peakThreads = thread_count(host.Pid());
	for (const std::string& path : plugged)
		unlink(path.c_str());
	EXPECT_TRUE(settled(baseFds, baseThreads))
	    << "descriptors " << descriptor_count(host.Pid()) << " (at start " << baseFds << "), threads "
	    << thread_count(host.Pid()) << " (at start " << baseThreads << ")";
	printf("figure: live-load tablets=%d descriptors=%d threads=%d peak-threads=%d\n", kTablets, baseFds,
	       baseThreads, peakThreads);
	host.Signal(SIGTERM);
	EXPECT_EQ(host.Wait(60s), 0) << host.Err();
	std::vector<std::string> lines = split_lines(host.Out());
	EXPECT_EQ(lines.size(), size_t(kReports * (kTablets + 1)));
}

// A tablet that fails at one step of its set-up (the X: lines of the virtual device format
// make that request fail), one step after the other on a live run: input-host stays up, the
// node is closed again once it is unplugged, and a good tablet plugged at the same place is
// served in full.
TEST(InputHostSetup, AFailureAtEachStepLeavesItUpAndATabletPluggedThereAgainIsServed)
{
	struct Case {
		const char* fault;   // the X: line
		const char* request; // the trace's name of the request that fails
	};
	const Case cases[] = {
	    {"X: version 0014", "GET_VERSION"},
	    {"X: fail device-descriptor", "GET_DEVICE_DESCRIPTOR"},
	    {"X: fail config 0", "GET_CONFIGURATION_DESCRIPTOR"},
	    {"X: fail interface 0 0", "GET_INTERFACE_DESCRIPTOR"},
	    {"X: fail endpoint 0 0 0", "GET_ENDPOINT_DESCRIPTOR"},
	    {"X: fail set-configuration 0", "SET_CONFIGURATION"},
	    {"X: fail control 21 0b", "CONTROL_TRANSFER request_type=0x21 request=0x0b"},
	    {"X: fail control 21 09", "CONTROL_TRANSFER request_type=0x21 request=0x09"},
	};
	const int kReports = 4;
	ScratchDir scratch;
	fs::create_directories(scratch.Path() + "/usb/0");
	HostProcess host;
	ASSERT_TRUE(host.Start({"--usb-root", scratch.Path() + "/usb", "--trace-usb"}));
	size_t served = 0;
	int number = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.fault);
		number++;
		std::string node = "/dev/bus/usb/0/" + std::to_string(number);
		std::string place = scratch.Path() + "/usb/0/" + std::to_string(number);
		// The failing one: no reports, so that whatever it sends is none.
		std::string failing =
		    scratch.Write("failing" + std::to_string(number),
		                  "N: Wacom Graphire USB\nI: 3 056a 0010\n" + std::string(c.fault) + "\n");
		ASSERT_EQ(link(failing.c_str(), place.c_str()), 0);
		auto said = [&](const std::string& text) {
			return host.ReadErrorUntil(
			    [&](const std::string& err) { return err.find(text) != std::string::npos; }, 60s);
		};
		ASSERT_TRUE(said("usbraw: " + node + " " + c.request)) << host.Err();
		ASSERT_EQ(unlink(place.c_str()), 0);
		// Released: every open of it closed (the roster's and the add-on's).
		ASSERT_TRUE(host.ReadErrorUntil(
		    [&](const std::string& err) {
			    size_t opens = 0, closes = 0;
			    for (size_t at = 0;
			         (at = err.find("usbraw: open " + node + " -> ok", at)) != std::string::npos; at++)
				    opens++;
			    for (size_t at = 0; (at = err.find("usbraw: close " + node + "\n", at)) != std::string::npos;
			         at++)
				    closes++;
			    return opens > 0 && closes == opens;
		    },
		    60s))
		    << host.Err();
		std::string good = scratch.Write("good" + std::to_string(number), graphire(number, kReports, 1000));
		ASSERT_EQ(link(good.c_str(), place.c_str()), 0);
		served += kReports;
		ASSERT_TRUE(host.ReadUntil(
		    [&](const std::string& out) {
			    size_t lines = 0;
			    for (const std::string& line : split_lines(out))
				    lines += line.rfind("B_MOUSE_", 0) == 0;
			    return lines >= served;
		    },
		    60s))
		    << host.Out() << host.Err();
		ASSERT_EQ(unlink(place.c_str()), 0);
	}
	host.Signal(SIGTERM);
	EXPECT_EQ(host.Wait(60s), 0) << host.Err();
	size_t messages = 0;
	for (const std::string& line : split_lines(host.Out()))
		messages += line.rfind("B_MOUSE_", 0) == 0;
	EXPECT_EQ(messages, served);
}

// An add-on whose entry point or a hook throws: the hook is named with what was thrown, and
// the program ends with status 1 (an abort before). Control is reached through SIGHUP.
TEST(InputHostAddOnFailures, AThrowingEntryPointOrHookIsNamedAndEndsTheRunWithOne)
{
	const char* const hooks[] = {"instantiate_input_device", "InitCheck", "Start", "Control"};
	ScratchDir scratch;
	fs::create_directories(scratch.Path() + "/usb/0");
	for (const char* hook : hooks) {
		SCOPED_TRACE(hook);
		HostProcess host;
		HostProcess::Launch launch;
		launch.arguments = {"--add-on", THROWING_ADDON, "--usb-root", scratch.Path() + "/usb"};
		launch.environment["THROWING_ADDON_IN"] = hook;
		ASSERT_TRUE(host.Start(launch));
		// A hang-up taken at any time the program runs, even before Start has returned, asks
		// for Control once the device runs.
		if (std::string(hook) == "Control") {
			ASSERT_TRUE(host.WaitUntilRunning(60s));
			host.Signal(SIGHUP);
		}
		EXPECT_EQ(host.Wait(60s), 1) << host.Err();
		EXPECT_EQ(host.Err(), "input-host: the add-on's " + std::string(hook) +
		                          " failed: a test failure in " + hook + "\n");
	}
}

// Too few descriptors or too little address space for every tablet: a clear line for each
// that cannot be served, the others served, no abort.
TEST(InputHostLimits, TooFewFilesOrTooLittleMemoryServeWhatFitsAndSayWhy)
{
	ScratchDir scratch;
	const int kTablets = 256, kReports = 20;
	std::vector<std::string> arguments = {"--replay"};
	for (int t = 0; t < kTablets; t++)
		arguments.push_back(scratch.Write(std::to_string(t) + ".vusb", graphire(t, kReports, 5000)));
	struct Case {
		const char* what;
		long openFiles;
		long addressSpaceKiB;
		const char* cause;
	};
	const Case cases[] = {
	    {"ulimit -n 64", 64, 0,
	     "cannot be opened: too many open files: a limit of this process (ulimit -n is 64)"},
	    {"ulimit -v 400000", 0, 400000, ""},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		// The sanitizers reserve terabytes of address space at the start: under a limit of it
		// the program cannot start at all.
		if (c.addressSpaceKiB != 0) {
			printf("note: %s is not tried in a sanitizer build\n", c.what);
			continue;
		}
#endif
		HostProcess host;
		HostProcess::Launch launch;
		launch.arguments = arguments;
		launch.openFiles = c.openFiles;
		launch.addressSpaceKiB = c.addressSpaceKiB;
		launch.environment["TMPDIR"] = scratch.Path();
		ASSERT_TRUE(host.Start(launch));
		int status = host.Wait(120s);
		EXPECT_NE(status, -1) << "it did not end";
		EXPECT_LT(status, 128) << "ended by a signal: " << host.Err();
		std::vector<std::string> errors = split_lines(host.Err());
		size_t refused = 0;
		for (const std::string& line : errors) {
			if (line.find(".vusb: ") != std::string::npos && line.rfind("input-host: ", 0) == 0)
				refused++;
		}
		size_t served = split_lines(host.Out()).size() / kReports;
		if (*c.cause != '\0') {
			EXPECT_GT(refused, 0u) << host.Err();
			EXPECT_NE(host.Err().find(c.cause), std::string::npos) << host.Err();
		}
		EXPECT_GT(served, 0u) << host.Err();
		EXPECT_EQ(status, refused > 0 ? 1 : 0) << host.Err();
		printf("figure: limits %s served=%zu refused=%zu status=%d\n", c.what, served, refused, status);
		EXPECT_TRUE(scratch_left(scratch.Path()).empty());
	}
}

} // namespace
