// input-host --record on the stand-in: a tablet recorded while live replays into the stream
// the live run printed, also when the run was killed half way; a run that records nothing
// leaves the file as it was; a write that fails ends the run and leaves whole lines; and
// --picture of a replay.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A USB root for a live run, with devices plugged whole (hard links of finished files).
class UsbRoot {
public:
	UsbRoot() { fs::create_directories(fScratch.Path() + "/usb/0"); }
	std::string Root() const { return fScratch.Path() + "/usb"; }
	std::string Scratch(const std::string& name) const { return fScratch.Path() + "/" + name; }
	void Plug(const std::string& node, const std::string& contents)
	{
		std::string staged = fScratch.Write("staged-" + std::to_string(fNext++), contents);
		ASSERT_EQ(link(staged.c_str(), (Root() + "/" + node).c_str()), 0);
		unlink(staged.c_str());
	}

private:
	ScratchDir fScratch;
	int fNext = 0;
};

// A Graphire pen's reports, 4 ms apart: it comes into range, touches, draws along x with a
// pressure that grows, and lifts.
std::string graphire_stroke(int reports)
{
	std::string text = "N: a pen\nI: 3 056a 0010\n";
	for (int i = 0; i < reports; i++) {
		bool down = i > 0 && i + 1 < reports;
		unsigned x = 2000 + 20 * unsigned(i), y = 3000, pressure = down ? unsigned(i % 500) : 0;
		char line[96];
		snprintf(line, sizeof(line), "E: %d.%06d 8 02 %02x %02x %02x %02x %02x %02x %02x\n",
		         (i * 4000) / 1000000, (i * 4000) % 1000000, down ? 0x81 : 0x80, x & 0xff, x >> 8, y & 0xff,
		         y >> 8, pressure & 0xff, pressure >> 8);
		text += line;
	}
	return text;
}

// The message lines without "when": what a replay of a recording must give again.
std::vector<nlohmann::json> without_when(const std::string& stream)
{
	std::vector<nlohmann::json> messages;
	for (const std::string& line : split_lines(stream)) {
		nlohmann::json message = nlohmann::json::parse(line);
		nlohmann::json fields = nlohmann::json::array();
		for (const nlohmann::json& field : message["fields"]) {
			if (field[0] != "when")
				fields.push_back(field);
		}
		message["fields"] = fields;
		messages.push_back(message);
	}
	return messages;
}

// A tablet that the add-on sets up but that cannot stream (no endpoint): said from the main
// loop, so once its line is there the device has started and a stop is an orderly one. No
// transfer, so the recorder never takes it.
const char* const kNoEndpoint =
    "N: no endpoint\n"
    "U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 00 00 00 00 01\n"
    "U: 09 02 1b 00 01 01 00 80 14 09 04 00 00 01 03 01 02 00 09 21 00 01 00 01 22 06 00\n";

std::string read_file(const std::string& path)
{
	std::ifstream file(path, std::ios::binary);
	std::stringstream contents;
	contents << file.rdbuf();
	return contents.str();
}

int64_t when_of(const std::string& line)
{
	nlohmann::json message = nlohmann::json::parse(line);
	for (const nlohmann::json& field : message["fields"]) {
		if (field[0] == "when")
			return field[2].get<int64_t>();
	}
	return -1;
}

} // namespace

TEST(InputHostRecord, ALiveRecordingReplaysIntoTheStreamThatWasPrinted)
{
	UsbRoot usb;
	// A mouse that is not recorded, then the pen.
	usb.Plug("0/1", "I: 3 046d c077\nE: 0.000000 4 00 01 02 00\n");
	usb.Plug("0/2", graphire_stroke(60));
	std::string recording = usb.Scratch("pen.vusb");
	HostProcess live;
	ASSERT_TRUE(live.Start({"--usb-root", usb.Root(), "--record", recording, "--format", "json"}));
	ASSERT_TRUE(live.WaitForLines(60, 60s)) << live.Err();
	live.Signal(SIGTERM);
	ASSERT_EQ(live.Wait(30s), 0) << live.Err();
	EXPECT_NE(live.Err().find("input-host: recorded 60 reports of /dev/bus/usb/0/2 into " + recording),
	          std::string::npos)
	    << live.Err();

	HostProcess::Result replayed = HostProcess::Run({"--replay", recording, "--format", "json"}, 60s);
	ASSERT_EQ(replayed.status, 0) << replayed.err;
	std::vector<nlohmann::json> liveMessages = without_when(live.Out());
	std::vector<nlohmann::json> replayedMessages = without_when(replayed.out);
	// The replay plugs its one file as 0/1; live, the pen was 0/2.
	for (nlohmann::json& message : liveMessages) {
		EXPECT_EQ(message["device"], "/dev/bus/usb/0/2");
		message["device"] = "/dev/bus/usb/0/1";
	}
	ASSERT_EQ(replayedMessages.size(), liveMessages.size());
	for (size_t i = 0; i < liveMessages.size(); i++)
		ASSERT_EQ(replayedMessages[i], liveMessages[i]) << "message " << i;
	// Each report was stamped when its transfer ended, on the clock of "when": just before
	// the add-on read the clock for its message.
	std::vector<std::string> liveLines = split_lines(live.Out()), replayedLines = split_lines(replayed.out);
	for (size_t i = 0; i < liveLines.size(); i++)
		EXPECT_LE(when_of(replayedLines[i]), when_of(liveLines[i])) << "message " << i;
}

TEST(InputHostRecord, ARunKilledHalfWayLeavesARecordingThatReplays)
{
	UsbRoot usb;
	usb.Plug("0/1", graphire_stroke(1000)); // four seconds of reports
	std::string recording = usb.Scratch("killed.vusb");
	HostProcess live;
	ASSERT_TRUE(live.Start({"--usb-root", usb.Root(), "--record", recording, "--format", "json"}));
	ASSERT_TRUE(live.WaitForLines(100, 60s)) << live.Err();
	live.Signal(SIGKILL);
	live.Wait(30s);

	HostProcess::Result replayed = HostProcess::Run({"--replay", recording, "--format", "json"}, 60s);
	ASSERT_EQ(replayed.status, 0) << replayed.err;
	std::vector<nlohmann::json> liveMessages = without_when(live.Out());
	std::vector<nlohmann::json> replayedMessages = without_when(replayed.out);
	// Every message printed came from a report that reached the file before the kill (each
	// line is written as its report comes), and the replay gives those messages again.
	ASSERT_GE(replayedMessages.size(), 100u);
	ASSERT_GE(replayedMessages.size(), liveMessages.size());
	for (size_t i = 0; i < liveMessages.size(); i++)
		ASSERT_EQ(replayedMessages[i], liveMessages[i]) << "message " << i;
}

TEST(InputHostRecord, AFileThatCannotBeWrittenStopsTheRunAtOnce)
{
	UsbRoot usb;
	HostProcess::Result result =
	    HostProcess::Run({"--usb-root", usb.Root(), "--record", usb.Scratch("no/such/dir/pen.vusb")}, 60s);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, "input-host: cannot write the recording " + usb.Scratch("no/such/dir/pen.vusb") +
	                          ": No such file or directory\n");
}

TEST(InputHostRecord, ARunThatRecordsNothingLeavesTheFileAsItWas)
{
	// The names hold an escape character, which the lines show as \x1b.
	struct Case {
		const char* what;
		bool ownFile;       // the recording is the file of the pen at 0/1
		const char* before; // what the file holds before the run (nullptr: there is none)
		const char* line;   // the last line, after "input-host: " and the file's name
	};
	const Case kCases[] = {
	    {"no tablet, a file that is there", false, "kept\n", " stays as it was"},
	    {"no tablet, no file", false, nullptr, " was not made"},
	    {"the file the tablet is played from", true, nullptr,
	     " is the file that /dev/bus/usb/0/1 is played from, and stays as it was"},
	};
	for (const Case& c : kCases) {
		SCOPED_TRACE(c.what);
		UsbRoot usb;
		std::string recording = usb.Scratch("pen\x1b[1m.vusb"), shown = usb.Scratch("pen\\x1b[1m.vusb");
		std::string pen = graphire_stroke(60);
		if (c.ownFile) {
			usb.Plug("0/1", pen);
			recording = usb.Root() + "/0/1";
			shown = recording;
		} else if (c.before != nullptr) {
			std::ofstream(recording) << c.before;
		}
		usb.Plug("0/2", kNoEndpoint);
		HostProcess live;
		ASSERT_TRUE(live.Start({"--usb-root", usb.Root(), "--record", recording, "--format", "json"}));
		const std::string kCannotStream =
		    "input-host: /dev/bus/usb/0/2: the tablet cannot stream: its polling thread found no report "
		    "endpoint to read and ended";
		ASSERT_TRUE(live.ReadErrorUntil(
		    [&](const std::string& err) { return err.find(kCannotStream) != std::string::npos; }, 60s))
		    << live.Err();
		if (c.ownFile) {
			// Its first transfer is when the recorder looks at it.
			ASSERT_TRUE(live.WaitForLines(1, 60s)) << live.Err();
		}
		live.Signal(SIGTERM);
		ASSERT_EQ(live.Wait(30s), 0) << live.Err();

		std::vector<std::string> lines = split_lines(live.Err());
		ASSERT_FALSE(lines.empty());
		std::string last = lines.back();
		lines.pop_back();
		std::sort(lines.begin(), lines.end());
		std::vector<std::string> expected = {kCannotStream};
		if (c.ownFile) {
			expected.push_back(
			    "input-host: taken /dev/bus/usb/0/1: 056a:0010 Wacom Graphire USB, tablet mode on");
		}
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(lines, expected);
		EXPECT_EQ(last, (c.ownFile ? "input-host: nothing was recorded: "
		                           : "input-host: no tablet was taken: nothing was recorded and ") +
		                    shown + c.line);
		if (c.ownFile) {
			EXPECT_EQ(read_file(recording), pen);
		} else if (c.before != nullptr) {
			EXPECT_EQ(read_file(recording), c.before);
		} else {
			EXPECT_FALSE(fs::exists(recording));
		}
	}
}

TEST(InputHostRecord, AFailedWriteEndsTheRunAtOnceAndLeavesWholeLines)
{
	struct Case {
		const char* what;
		const char* file;   // under the scratch directory, or an absolute path
		long limit;         // RLIMIT_FSIZE of the run (0: none)
		const char* reason; // of the failed write
	};
	const Case kCases[] = {
	    {"a full disk", "/dev/full", 0, "No space left on device"},
	    // The write that crosses the limit is cut short, the next one fails (as on a disk that
	    // fills up part-way through a line).
	    {"a file that may not grow past 1000 bytes", "limited.vusb", 1000, "File too large"},
	};
	for (const Case& c : kCases) {
		SCOPED_TRACE(c.what);
		UsbRoot usb;
		usb.Plug("0/1", graphire_stroke(1000)); // four seconds of reports
		std::string recording = c.file[0] == '/' ? c.file : usb.Scratch(c.file);
		HostProcess live;
		HostProcess::Launch launch;
		launch.arguments = {"--usb-root", usb.Root(), "--record", recording, "--format", "json"};
		launch.fileSizeBytes = c.limit;
		ASSERT_TRUE(live.Start(launch));
		// No signal: the failed write ends the run.
		EXPECT_EQ(live.Wait(60s), 1) << live.Err();
		EXPECT_EQ(split_lines(live.Err()),
		          (std::vector<std::string>{
		              "input-host: taken /dev/bus/usb/0/1: 056a:0010 Wacom Graphire USB, tablet mode on",
		              "input-host: cannot write the recording " + recording + ": " + c.reason}));
		if (c.limit == 0)
			continue;
		// What reached the file is whole lines: the head, then E: lines up to the last that
		// fitted before the limit.
		std::string text = read_file(recording);
		ASSERT_FALSE(text.empty());
		EXPECT_EQ(text.back(), '\n');
		std::vector<std::string> lines = split_lines(text);
		const size_t kReportLine = std::string("E: 000000.000000 8 02 81 00 00 00 00 00 00\n").size();
		EXPECT_LE(text.size(), size_t(c.limit));
		EXPECT_GT(text.size() + kReportLine, size_t(c.limit)) << "only the torn line is cut off";
		ASSERT_GT(lines.size(), 3u);
		EXPECT_EQ(lines.back().size() + 1, kReportLine) << lines.back();
		HostProcess::Result replayed = HostProcess::Run({"--replay", recording, "--quiet"}, 60s);
		EXPECT_EQ(replayed.status, 0) << replayed.err;
		EXPECT_EQ(replayed.err, "");
	}
}

TEST(InputHostFiles, TheNamesGivenAreShownSafely)
{
	UsbRoot usb;
	std::string graphire = std::string(WACOM_SOURCE_DIR) + "/recordings/graphire.vusb";
	struct Case {
		std::vector<std::string> arguments;
		int status;
		std::string line; // the program's last on standard error
	};
	const Case kCases[] = {
	    {{"--usb-root", usb.Root(), "--record",
	      usb.Scratch("no\x01"
	                  "dir/pen.vusb")},
	     1,
	     "input-host: cannot write the recording " + usb.Scratch("no\\x01dir/pen.vusb") +
	         ": No such file or directory"},
	    {{"--replay", graphire, "--picture",
	      usb.Scratch("a\x01"
	                  "b.png")},
	     0,
	     "input-host: the picture of the session is " + usb.Scratch("a\\x01b.png")},
	    {{"--replay", graphire, "--picture",
	      usb.Scratch("no\x01"
	                  "dir/a.png")},
	     1,
	     "input-host: cannot write the picture " + usb.Scratch("no\\x01dir/a.png") +
	         ": No such file or directory"},
	};
	for (const Case& c : kCases) {
		SCOPED_TRACE(c.arguments.back());
		HostProcess::Result result = HostProcess::Run(c.arguments, 60s);
		EXPECT_EQ(result.status, c.status) << result.err;
		// The program's own lines: the leak checker of a sanitizer build may add its own after
		// them (the picture's font library).
		std::vector<std::string> lines;
		for (const std::string& line : split_lines(result.err)) {
			if (line.rfind("input-host: ", 0) == 0)
				lines.push_back(line);
		}
		ASSERT_FALSE(lines.empty()) << result.err;
		EXPECT_EQ(lines.back(), c.line);
	}
}

TEST(InputHostPicture, AReplayDrawsItsPicture)
{
	ScratchDir scratch;
	std::string picture = scratch.Path() + "/graphire.png";
	HostProcess::Result result = HostProcess::Run(
	    {"--replay", std::string(WACOM_SOURCE_DIR) + "/recordings/graphire.vusb", "--picture", picture}, 60s);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_NE(result.err.find("input-host: the picture of the session is " + picture + "\n"),
	          std::string::npos)
	    << result.err;
	// A PNG of one Graphire panel: 688 x 541 (the picture's pixels are checked where it is drawn).
	std::ifstream file(picture, std::ios::binary);
	std::vector<unsigned char> head(24);
	file.read(reinterpret_cast<char*>(head.data()), 24);
	ASSERT_EQ(file.gcount(), 24);
	const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	EXPECT_TRUE(std::equal(kSignature, kSignature + 8, head.begin()));
	auto big_endian = [&](size_t at) {
		return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) | (uint32_t(head[at + 2]) << 8) |
		       head[at + 3];
	};
	EXPECT_EQ(big_endian(16), 688u);
	EXPECT_EQ(big_endian(20), 541u);
}
