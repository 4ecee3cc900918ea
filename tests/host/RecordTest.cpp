// input-host --record on the stand-in: a tablet recorded while live replays into the stream
// the live run printed, also when the run was killed half way; and --picture of a replay.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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
