// input-host end to end: replays to exact streams, the two output formats, live hotplug,
// signals, the click speed file, and the errors a user meets.
//
// Golden streams live in tests/fixtures/golden/; WACOM_UPDATE_GOLDEN=1 rewrites them from the
// current build (read them before keeping them).
#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the input-host binary as a child process and judges it by standard output, standard error
// and exit status. Replay tests feed recordings and compare the streams with golden files, with
// the other output format, or with separate runs. Live tests build a USB root on disk, start a
// HostProcess on it, wait for an expected number of lines, then change the tree or send a signal.
// Waiting for lines before the next step matters, since the host runs concurrently and the checks
// rely on which messages came first. Small helpers turn a stream into lines, json messages and
// single field values, so most checks work on parsed data.
const std::string kRecordings = std::string(WACOM_SOURCE_DIR) + "/recordings";
const std::string kGolden = std::string(WACOM_FIXTURES_DIR) + "/golden";

std::string ids(const char* vendor, const char* product)
{
	return std::string("N: test device\nI: 3 ") + vendor + " " + product + "\n";
}

// A Graphire pen: touches down at 0.5, 0.5, moves right, lifts, 10 ms apart.
const std::string kGraphireStroke = ids("056a", "0010") + "E: 0.000000 8 02 81 ef 13 7f 0e 00 01\n"
                                                          "E: 0.010000 8 02 81 00 14 7f 0e 00 01\n"
                                                          "E: 0.020000 8 02 80 00 14 7f 0e 00 00\n";

// Compares a stream with its golden file (or writes the file when asked to).
void expect_golden(const std::string& name, const std::string& stream)
{
	std::string path = kGolden + "/" + name;
	const char* update = getenv("WACOM_UPDATE_GOLDEN");
	if (update != nullptr && std::string(update) == "1") {
		fs::create_directories(fs::path(path).parent_path());
		std::ofstream(path) << stream;
	}
	ASSERT_TRUE(fs::exists(path)) << path << " is missing (WACOM_UPDATE_GOLDEN=1 makes it)";
	std::vector<std::string> expected = split_lines(read_test_file(path));
	std::vector<std::string> actual = split_lines(stream);
	ASSERT_FALSE(expected.empty()) << path;
	for (size_t i = 0; i < std::min(expected.size(), actual.size()); i++)
		ASSERT_EQ(actual[i], expected[i]) << name << ", line " << i + 1;
	EXPECT_EQ(actual.size(), expected.size()) << name;
}

// A line that is not valid json makes parse throw, which gtest reports as a failure of the running
// test.
std::vector<nlohmann::json> parse_json_lines(const std::string& stream)
{
	std::vector<nlohmann::json> messages;
	for (const std::string& line : split_lines(stream))
		messages.push_back(nlohmann::json::parse(line));
	return messages;
}

// The text line that shows the same message as a json line.
std::string text_of(const nlohmann::json& message)
{
	std::string line = message["what"].get<std::string>();
	// A field is an array of name, type and value, in that order. The type decides how the value
	// is printed.
	for (const nlohmann::json& field : message["fields"]) {
		line += " " + field[0].get<std::string>() + "=";
		std::string type = field[1].get<std::string>();
		if (type == "float") {
			float value = field[2].get<float>();
			char text[32];
			// to_chars without a precision writes the shortest text that reads back as the same
			// float, so 0.5 becomes "0.5". It adds no terminating null, hence the append up to the
			// returned end pointer. Narrowing to float first matters: a double could need more
			// digits.
			line.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
		} else if (type == "string") {
			// dump keeps the quotes and escapes, so a string value with a space or a line break
			// still occupies one unambiguous place in the line.
			line += field[2].dump();
		} else {
			line += std::to_string(field[2].get<int64_t>());
		}
	}
	return line;
}

// Tallies messages by kind. Looking up a kind that never occurred yields 0, so a caller's check
// fails with a number instead of an exception.
std::map<std::string, int> count_whats(const std::vector<nlohmann::json>& messages)
{
	std::map<std::string, int> counts;
	for (const nlohmann::json& message : messages)
		counts[message["what"].get<std::string>()]++;
	return counts;
}

std::vector<std::string> bundled_recordings()
{
	std::vector<std::string> files;
	for (const fs::directory_entry& entry : fs::directory_iterator(kRecordings)) {
		if (entry.path().extension() == ".vusb")
			files.push_back(entry.path().string());
	}
	// Directory iteration has no defined order; sorting gives each run the same sequence of files.
	std::sort(files.begin(), files.end());
	return files;
}

// Finds a field by name and returns its value, or null when the message has none. The pointer
// refers into the message itself, so it is valid only while that message lives unchanged. With
// duplicate names the first one wins.
const nlohmann::json* field(const nlohmann::json& message, const std::string& name)
{
	for (const nlohmann::json& one : message["fields"]) {
		if (one[0] == name)
			return &one[2];
	}
	return nullptr;
}

TEST(InputHostReplay, EveryBundledRecordingReplaysToItsGoldenStream)
{
	std::vector<std::string> files = bundled_recordings();
	// Guards against a wrong or half-filled directory, where the loop would pass with little
	// tested. Adding a recording means changing this number and making a golden file for it.
	ASSERT_EQ(files.size(), 4u);
	for (const std::string& file : files) {
		SCOPED_TRACE(file);
		HostProcess::Result result = HostProcess::Run({"--replay", file, "--format", "json"});
		ASSERT_EQ(result.status, 0) << result.err;
		// The golden file takes the recording's base name: intuos2.vusb is compared with
		// intuos2.jsonl.
		expect_golden(fs::path(file).stem().string() + ".jsonl", result.out);

		// What every bundled tablet shows: strokes, a double click, a button beyond the tip.
		std::vector<nlohmann::json> messages = parse_json_lines(result.out);
		std::map<std::string, int> counts = count_whats(messages);
		EXPECT_GT(counts["B_MOUSE_DOWN"], 3);
		EXPECT_GT(counts["B_MOUSE_UP"], 3);
		EXPECT_GT(counts["B_MOUSE_MOVED"], 100);
		// The largest click count and the union of the button masks are gathered over the whole
		// stream, because messages of different kinds carry different fields. Exactly 2 is
		// expected, so a run of taps counted as a triple click fails too.
		int maxClicks = 0;
		int buttons = 0;
		for (const nlohmann::json& message : messages) {
			if (const nlohmann::json* clicks = field(message, "clicks"))
				maxClicks = std::max(maxClicks, clicks->get<int>());
			if (const nlohmann::json* mask = field(message, "buttons"))
				buttons |= mask->get<int>();
		}
		EXPECT_EQ(maxClicks, 2);
		EXPECT_NE(buttons & 2, 0);
	}
}

// The sessions shaped as real tablets send them, the real Intuos2 stroke among them.
TEST(InputHostReplay, EverySessionReplaysToItsGoldenStream)
{
	std::vector<std::string> files;
	for (const fs::directory_entry& entry : fs::directory_iterator(kRecordings + "/sessions")) {
		if (entry.path().extension() == ".vusb")
			files.push_back(entry.path().string());
	}
	std::sort(files.begin(), files.end());
	ASSERT_EQ(files.size(), 5u);
	for (const std::string& file : files) {
		SCOPED_TRACE(file);
		HostProcess::Result result = HostProcess::Run({"--replay", file, "--format", "json"});
		ASSERT_EQ(result.status, 0) << result.err;
		expect_golden("sessions/" + fs::path(file).stem().string() + ".jsonl", result.out);
	}
}

TEST(InputHostReplay, TextLinesCarryTheSameFieldsAndNumbersAsJson)
{
	std::string file = kRecordings + "/intuos2.vusb";
	HostProcess::Result json = HostProcess::Run({"--replay", file, "--format", "json"});
	// No --format here: text is the default, and this run checks that as well.
	HostProcess::Result text = HostProcess::Run({"--replay", file});
	ASSERT_EQ(json.status, 0) << json.err;
	ASSERT_EQ(text.status, 0) << text.err;
	std::vector<nlohmann::json> messages = parse_json_lines(json.out);
	std::vector<std::string> lines = split_lines(text.out);
	// Both formats must print one line per message, otherwise the comparison by index would pair
	// different messages.
	ASSERT_EQ(lines.size(), messages.size());
	for (size_t i = 0; i < lines.size(); i++)
		ASSERT_EQ(lines[i], text_of(messages[i])) << "line " << i + 1;
}

TEST(InputHostReplay, ARealPenRecordingRelabelledAsAGraphireReplaysWhole)
{
	std::string original = read_test_file(fixture_path("penpartner-ft0203.hid"));
	size_t at = original.find("I: 3 056a 0061");
	ASSERT_NE(at, std::string::npos);
	std::string relabelled = original;
	relabelled.replace(at, 14, "I: 3 056a 0010");
	ScratchDir scratch;
	std::string file = scratch.Write("penpartner-as-graphire.hid", relabelled);

	HostProcess::Result result = HostProcess::Run({"--replay", file, "--format", "json"});
	ASSERT_EQ(result.status, 0) << result.err;
	expect_golden("penpartner-as-graphire.jsonl", result.out);
	std::vector<nlohmann::json> messages = parse_json_lines(result.out);
	// The last report of the recording lies 12.7 s after the first: the stream reaches it.
	int64_t first = field(messages.front(), "when")->get<int64_t>();
	int64_t last = field(messages.back(), "when")->get<int64_t>();
	EXPECT_GT(last - first, 12000000);
	// The pen reports small pressures while it hovers (201 reports in range with counts of 1 to
	// 56 and the tip switch open): the primary button is the tip switch, so the button goes down
	// once per stroke of the tip, counted here from the recording's pen reports (id 2).
	int strokes = 0;
	bool tip = false;
	std::istringstream lines(relabelled);
	for (std::string line; std::getline(lines, line);) {
		unsigned id, status;
		if (std::sscanf(line.c_str(), "E: %*s 8 %x %x", &id, &status) != 2 || id != 2)
			continue;
		if ((status & 1) != 0 && !tip)
			strokes++;
		tip = (status & 1) != 0;
	}
	EXPECT_EQ(strokes, 3);
	int presses = 0;
	int buttons = 0;
	for (const nlohmann::json& message : messages) {
		const nlohmann::json* mask = field(message, "buttons");
		if (mask == nullptr)
			continue;
		if ((mask->get<int>() & 1) != 0 && (buttons & 1) == 0)
			presses++;
		buttons = mask->get<int>();
	}
	EXPECT_EQ(presses, strokes);
}

TEST(InputHostReplay, SeveralRecordingsPlayTogether)
{
	std::string a = kRecordings + "/pl500.vusb", b = kRecordings + "/wacom-usb.vusb";
	HostProcess::Result both = HostProcess::Run({"--replay", a, b, a, "--format", "json"});
	HostProcess::Result one = HostProcess::Run({"--replay", a, "--format", "json"});
	HostProcess::Result other = HostProcess::Run({"--replay", b, "--format", "json"});
	ASSERT_EQ(both.status, 0) << both.err;
	// Each message names the node of the file that sent it (0/1, 0/2, 0/3 in argument order):
	// the messages of each node are, in order, those of its file played alone (as 0/1).
	std::map<std::string, std::vector<std::string>> byDevice;
	for (const std::string& line : split_lines(both.out)) {
		nlohmann::json message = nlohmann::json::parse(line);
		std::string device = message["device"].get<std::string>();
		message["device"] = "/dev/bus/usb/0/1";
		byDevice[device].push_back(message.dump());
	}
	auto alone = [](const HostProcess::Result& result) {
		std::vector<std::string> lines;
		for (const std::string& line : split_lines(result.out))
			lines.push_back(nlohmann::json::parse(line).dump());
		return lines;
	};
	ASSERT_EQ(byDevice.size(), 3u);
	EXPECT_EQ(byDevice["/dev/bus/usb/0/1"], alone(one));
	EXPECT_EQ(byDevice["/dev/bus/usb/0/2"], alone(other));
	EXPECT_EQ(byDevice["/dev/bus/usb/0/3"], alone(one));
}

TEST(InputHostReplay, AnInvalidRecordingIsNamedAndFailsTheRunWhileTheOthersPlay)
{
	ScratchDir scratch;
	// The "zz" is not a hexadecimal byte. It stands on the third line, after the two identity
	// lines, hence the ":3:" expected below.
	std::string bad =
	    scratch.Write("broken.vusb", ids("056a", "0010") + "E: 0.000000 8 02 81 zz 13 7f 0e 00 01\n");
	std::string good = scratch.Write("good.vusb", kGraphireStroke);
	HostProcess::Result result = HostProcess::Run({"--replay", good, bad});
	EXPECT_NE(result.status, 0);
	EXPECT_NE(result.err.find("broken.vusb"), std::string::npos) << result.err;
	// Named by the file given, with the line and what is wrong there.
	EXPECT_NE(result.err.find(bad + ":3: "), std::string::npos) << result.err;
	// The good stroke yields three messages: down, moved and up. The failure of its neighbour must
	// not cut it short.
	EXPECT_EQ(split_lines(result.out).size(), 3u) << result.out;
}

TEST(InputHostReplay, RefusedDevicesEndTheReplayCleanly)
{
	ScratchDir scratch;
	std::string mouse = scratch.Write("mouse.vusb", ids("046d", "c077") + "E: 0.000000 4 00 01 01 00\n");
	std::string unknown =
	    scratch.Write("unknown.vusb", ids("056a", "0061") + "E: 0.000000 8 02 81 00 00 00 00 00 00\n");
	std::string good = scratch.Write("good.vusb", kGraphireStroke);
	HostProcess::Result result = HostProcess::Run({"--replay", mouse, good, unknown}, 60s);
	// The good file still plays; the refused ones are said, and give the status of their own.
	EXPECT_EQ(result.status, 3) << result.err;
	EXPECT_EQ(split_lines(result.out).size(), 3u) << result.out;
	for (const char* line :
	     {"input-host: refused /dev/bus/usb/0/1 (mouse.vusb): 046d:c077, not a supported tablet\n",
	      "input-host: taken /dev/bus/usb/0/2 (good.vusb): 056a:0010 Wacom Graphire USB, tablet "
	      "mode on\n",
	      "input-host: refused /dev/bus/usb/0/3 (unknown.vusb): 056a:0061, not a supported "
	      "tablet\n"})
		EXPECT_NE(result.err.find(line), std::string::npos) << line << result.err;

	// --quiet says none of it.
	HostProcess::Result quiet = HostProcess::Run({"--replay", mouse, good, "--quiet"}, 60s);
	EXPECT_EQ(quiet.status, 3);
	EXPECT_EQ(quiet.err, "");
}

TEST(InputHostErrors, ClearMessagesAndNonZeroExits)
{
	ScratchDir scratch;
	struct Case {
		const char* what;
		std::vector<std::string> arguments;
		const char* message;
	};
	const Case cases[] = {
	    {"missing recording", {"--replay", scratch.Path() + "/nothing.vusb"}, "nothing.vusb"},
	    {"recording is a directory", {"--replay", scratch.Path()}, "cannot read"},
	    {"missing USB root", {"--usb-root", scratch.Path() + "/no-such-root"}, "does not exist"},
	    {"missing add-on",
	     {"--add-on", scratch.Path() + "/none.so", "--usb-root", scratch.Path()},
	     "none.so"},
	    // The file of that name here (the tests' directory has none), not one that the library
	    // search path finds (the build's own add-on beside input-host).
	    {"add-on named without a directory",
	     {"--add-on", "wacom_tablet.so", "--usb-root", scratch.Path()},
	     "cannot load the add-on wacom_tablet.so: ./wacom_tablet.so: cannot open shared object file"},
	    {"add-on without the entry point",
	     {"--add-on", HostProcess::BinDir() + "/libbe.so", "--usb-root", scratch.Path()},
	     "instantiate_input_device"},
	    {"unknown format", {"--format", "xml", "--replay", kRecordings + "/pl500.vusb"}, "format"},
	    {"replay and demo at once", {"--demo", "--replay", kRecordings + "/pl500.vusb"}, "excludes"},
	};
	for (const Case& c : cases) {
		HostProcess::Result result = HostProcess::Run(c.arguments, 60s);
		EXPECT_NE(result.status, 0) << c.what;
		EXPECT_NE(result.status, -1) << c.what << ": did not end";
		EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
		EXPECT_EQ(result.out, "") << c.what;
	}
}

TEST(InputHostHelp, ExplainsEveryOptionWithAnExample)
{
	HostProcess::Result result = HostProcess::Run({"--help"});
	EXPECT_EQ(result.status, 0);
	for (const char* option :
	     {"--replay", "--demo", "--usb-root", "--format", "--click-speed", "--click-speed-file",
	      "--trace-usb", "--add-on", "--quiet", "--record", "--picture", "--uinput", "--device", "--list"}) {
		size_t at = result.out.find(std::string(option) + " ");
		ASSERT_NE(at, std::string::npos) << option;
	}
	size_t examples = 0;
	for (size_t at = result.out.find("Example: --"); at != std::string::npos;
	     at = result.out.find("Example: --", at + 1))
		examples++;
	EXPECT_EQ(examples, 14u) << result.out;
}

TEST(InputHostAddOn, ExportsOnlyTheEntryPoint)
{
	std::string addOn = HostProcess::BinDir() + "/wacom_tablet.so";
	void* handle = dlopen(addOn.c_str(), RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(handle, nullptr) << dlerror();
	EXPECT_NE(dlsym(handle, "instantiate_input_device"), nullptr);
	EXPECT_EQ(dlsym(handle, "_ZN17WacomServerDeviceC1Ev"), nullptr);

	// Every symbol the object defines for others to see.
	std::string command = "nm -D --defined-only " + addOn;
	FILE* pipe = popen(command.c_str(), "r");
	ASSERT_NE(pipe, nullptr);
	std::vector<std::string> defined;
	char line[512];
	while (fgets(line, sizeof(line), pipe) != nullptr) {
		std::string text(line);
		std::string name = text.substr(text.find_last_of(' ') + 1);
		name.erase(name.find_last_not_of('\n') + 1);
		defined.push_back(name);
	}
	EXPECT_EQ(pclose(pipe), 0);
	EXPECT_EQ(defined, std::vector<std::string>{"instantiate_input_device"});
}

TEST(InputHostTrace, ShowsEveryRawRequest)
{
	ScratchDir scratch;
	std::string file = scratch.Write("pen.vusb", kGraphireStroke);
	HostProcess::Result result = HostProcess::Run({"--replay", file, "--trace-usb"});
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_NE(result.err.find("usbraw: open /dev/bus/usb/0/1 -> ok"), std::string::npos) << result.err;
	// The tablet mode request, and the first report read.
	EXPECT_NE(result.err.find(
	              "usbraw: /dev/bus/usb/0/1 CONTROL_TRANSFER request_type=0x21 request=0x09 value=0x0302"),
	          std::string::npos)
	    << result.err;
	EXPECT_NE(
	    result.err.find("usbraw: /dev/bus/usb/0/1 INTERRUPT_TRANSFER interface_index=0 endpoint_index=0 "
	                    "length=8 -> status=0 length=8 data=02 81 ef 13 7f 0e 00 01"),
	    std::string::npos)
	    << result.err;
	EXPECT_NE(result.err.find("usbraw: close /dev/bus/usb/0/1"), std::string::npos);
	// The trace goes to standard error, so the message stream keeps its three lines.
	EXPECT_EQ(split_lines(result.out).size(), 3u);
}

// A USB root made by the test, with devices linked in whole.
class LiveRoot {
public:
	// Bus directory 0 exists before a host starts; other buses are made by Plug when needed.
	LiveRoot() { fs::create_directories(fScratch.Path() + "/usb/0"); }
	std::string Root() const { return fScratch.Path() + "/usb"; }
	// Plugs contents at the path below the root ("0/1", "2/nested/1").
	void Plug(const std::string& node, const std::string& contents)
	{
		// The file is written outside the root and then hard-linked into place, so the host finds
		// it complete and never half written. Both places lie in one scratch directory, since a
		// hard link cannot cross file systems. The link fails if the node is already plugged.
		std::string staged = fScratch.Write("staging/" + std::to_string(fNext++), contents);
		fs::create_directories(fs::path(Root() + "/" + node).parent_path());
		ASSERT_EQ(link(staged.c_str(), (Root() + "/" + node).c_str()), 0);
		unlink(staged.c_str());
	}
	void Unplug(const std::string& node) { ASSERT_EQ(unlink((Root() + "/" + node).c_str()), 0); }

private:
	ScratchDir fScratch;
	// Gives each staged file a name of its own.
	int fNext = 0;
};

TEST(InputHostLive, DevicesPluggedAndUnpluggedWhileRunning)
{
	LiveRoot root;
	root.Plug("0/1", kGraphireStroke);
	// Declared after the root, so on an early return the process is killed before its directory is
	// removed.
	HostProcess host;
	ASSERT_TRUE(host.Start({"--usb-root", root.Root(), "--format", "json"}));
	// Waiting for the three lines of each stroke before the next change keeps the strokes from
	// mixing. The check by i % 3 below depends on that order.
	ASSERT_TRUE(host.WaitForLines(3, 30s)) << host.Err();

	root.Unplug("0/1");
	root.Plug("0/2", kGraphireStroke);
	ASSERT_TRUE(host.WaitForLines(6, 30s)) << host.Err();
	// A bus directory that appears later, with a directory inside it.
	root.Plug("3/nested/1", kGraphireStroke);
	ASSERT_TRUE(host.WaitForLines(9, 30s)) << host.Err();

	host.Signal(SIGINT);
	// Status 0 shows that the host handled the signal and left by itself; death by SIGINT would
	// give 128 + 2.
	EXPECT_EQ(host.Wait(30s), 0) << host.Err();
	std::vector<nlohmann::json> messages = parse_json_lines(host.Out());
	ASSERT_EQ(messages.size(), 9u);
	for (size_t i = 0; i < messages.size(); i++) {
		const char* expected[] = {"B_MOUSE_DOWN", "B_MOUSE_MOVED", "B_MOUSE_UP"};
		EXPECT_EQ(messages[i]["what"], expected[i % 3]) << i;
	}
	EXPECT_EQ(field(messages[0], "x")->get<float>(), 0.5f);
}

TEST(InputHostLive, SigtermWhileATransferWaitsEndsAtOnce)
{
	LiveRoot root;
	// The second report comes only after ten minutes.
	root.Plug("0/1", ids("056a", "0010") + "E: 0.000000 8 02 81 ef 13 7f 0e 00 01\n"
	                                       "E: 600.000000 8 02 81 00 14 7f 0e 00 01\n");
	HostProcess host;
	ASSERT_TRUE(host.Start({"--usb-root", root.Root()}));
	ASSERT_TRUE(host.WaitForLines(1, 30s)) << host.Err();
	host.Signal(SIGTERM);
	// Thirty seconds is far less than the ten minutes until the next report, so the host passes
	// only if the signal interrupts the waiting transfer.
	EXPECT_EQ(host.Wait(30s), 0) << host.Err();
	// The pen is still down at this point; shutting down must not add a message for it.
	EXPECT_EQ(host.CountLines(), 1u);
}

// Tablets whose polling threads write at once: every line whole, none lost, and each
// tablet's messages in the order of its reports (x grows with the report, y tells the tablet).
TEST(InputHostLive, TabletsWritingAtOnceKeepEveryLineWholeAndInOrder)
{
	const int kTablets = 8, kReports = 150;
	LiveRoot root;
	for (int tablet = 0; tablet < kTablets; tablet++) {
		std::string lines = ids("056a", "0010");
		unsigned y = 1000 + 500 * unsigned(tablet);
		// The reports share time 0, so no pauses separate the writes and the tablets compete for
		// the output. Coordinates are written low byte first: for k = 10, x is 1070 = 0x042e and
		// appears as "2e 04".
		for (int k = 0; k < kReports; k++) {
			unsigned x = 1000 + 7 * unsigned(k), pressure = 300 + unsigned(k & 1);
			char line[80];
			std::snprintf(line, sizeof(line), "E: 0.000000 8 02 81 %02x %02x %02x %02x %02x %02x\n", x & 0xff,
			              x >> 8, y & 0xff, y >> 8, pressure & 0xff, pressure >> 8);
			lines += line;
		}
		root.Plug("0/" + std::to_string(tablet + 1), lines);
	}
	HostProcess host;
	ASSERT_TRUE(host.Start({"--usb-root", root.Root(), "--format", "json"}));
	ASSERT_TRUE(host.WaitForLines(size_t(kTablets * kReports), 60s)) << host.Err();
	host.Signal(SIGINT);
	EXPECT_EQ(host.Wait(30s), 0) << host.Err();
	std::vector<std::string> lines = split_lines(host.Out());
	ASSERT_EQ(lines.size(), size_t(kTablets * kReports));
	// Equal raw y values give the same float, so y works as an exact key and the map ends up with
	// one entry per tablet.
	std::map<float, std::vector<float>> xsByY;
	for (const std::string& line : lines) {
		// With exceptions off, a torn line comes back as a discarded value, and the failure can
		// show the line.
		nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
		ASSERT_FALSE(message.is_discarded()) << line;
		ASSERT_NE(field(message, "x"), nullptr) << line;
		xsByY[field(message, "y")->get<float>()].push_back(field(message, "x")->get<float>());
	}
	ASSERT_EQ(xsByY.size(), size_t(kTablets));
	for (const auto& [y, xs] : xsByY) {
		EXPECT_EQ(xs.size(), size_t(kReports)) << y;
		// Looks for a neighbouring pair where the left x is not smaller than the right. Finding
		// none means strictly increasing values, so both swapped and repeated reports are caught.
		EXPECT_EQ(std::adjacent_find(xs.begin(), xs.end(), std::greater_equal<float>()), xs.end()) << y;
	}
}

// Two taps 100 ms apart in real time; the second one's "clicks" tells the interval in force.
int second_tap_clicks(HostProcess& host, LiveRoot& root, int& node)
{
	// Each call uses a new node name, so the host sees a new device and not a changed one.
	std::string path = "0/" + std::to_string(node++);
	size_t before = split_lines(host.Out()).size();
	root.Plug(path, ids("056a", "0010") + "E: 0.000000 8 02 81 ef 13 7f 0e 00 01\n"
	                                      "E: 0.020000 8 02 80 ef 13 7f 0e 00 00\n"
	                                      "E: 0.100000 8 02 81 ef 13 7f 0e 00 01\n");
	// The three reports give down, up and down. The second tap is therefore at index before + 2,
	// counted from the lines already read. A timeout returns -1, which is no valid click count.
	if (!host.WaitForLines(before + 3, 30s))
		return -1;
	root.Unplug(path);
	std::vector<std::string> lines = split_lines(host.Out());
	nlohmann::json second = nlohmann::json::parse(lines[before + 2]);
	return field(second, "clicks")->get<int>();
}

TEST(InputHostLive, TheClickSpeedFileIsReadAgainWhenItChangesAndOnSighup)
{
	LiveRoot root;
	ScratchDir settings;
	std::string file = settings.Write("click-speed", "5000000\n");
	// The host watches the link's directory; the target beside it changes unseen.
	ScratchDir elsewhere;
	std::string target = elsewhere.Write("speed", "5000000\n");
	std::string link = settings.Path() + "/linked";
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

	// The first pass tests the file watch, the second SIGHUP. The link leads to a target in
	// another directory that still holds 5000000, so the first pass does not disturb the second.
	for (const std::string& speedFile : {file, link}) {
		SCOPED_TRACE(speedFile);
		HostProcess host;
		ASSERT_TRUE(
		    host.Start({"--usb-root", root.Root(), "--format", "json", "--click-speed-file", speedFile}));
		int node = 1;
		// 5000000 microseconds are 5 seconds, well above the 100 ms between the taps, so the
		// second tap counts as a double click.
		EXPECT_EQ(second_tap_clicks(host, root, node), 2);

		// An interval of 1 microsecond: taps never count as double clicks once it is in force.
		bool viaSighup = speedFile == link;
		std::ofstream(viaSighup ? target : file) << "1\n";
		auto deadline = std::chrono::steady_clock::now() + 30s;
		int clicks = 0;
		// The new interval takes effect at some moment after the write, so taps are repeated until
		// one shows it. A -1 from a timeout also keeps the loop going, and the deadline bounds it.
		while ((clicks = second_tap_clicks(host, root, node)) != 1 &&
		       std::chrono::steady_clock::now() < deadline) {
			if (viaSighup)
				host.Signal(SIGHUP);
		}
		EXPECT_EQ(clicks, 1);
		host.Signal(SIGTERM);
		EXPECT_EQ(host.Wait(30s), 0) << host.Err();
	}
}

TEST(InputHostDemo, PlaysEveryBundledTabletAndSummarisesIt)
{
	HostProcess::Result result = HostProcess::Run({"--demo"}, 180s);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_GT(split_lines(result.out).size(), 1000u);
	EXPECT_NE(result.out.find("B_MOUSE_WHEEL_CHANGED"), std::string::npos);
	for (const char* tablet : {"Wacom USB", "Wacom Graphire USB", "Wacom Intuos2", "Wacom PL500 USB"})
		EXPECT_NE(result.err.find(tablet), std::string::npos) << tablet;
	size_t summary = result.err.find("demo summary");
	ASSERT_NE(summary, std::string::npos) << result.err;
	std::string tail = result.err.substr(summary);
	size_t works = 0;
	for (size_t at = tail.find(" works "); at != std::string::npos; at = tail.find(" works ", at + 1))
		works++;
	EXPECT_EQ(works, 4u) << result.err;
	EXPECT_EQ(tail.find("NO STROKES"), std::string::npos);

	// Each tablet is said once where it is plugged and taken, and once unplugged when the next
	// one comes (the last stays plugged until the demo ends, and a stop says no unplug);
	// --quiet says none of it and leaves the summary.
	struct Played {
		const char* file;
		const char* node;
		const char* model;
		bool unplugged;
	};
	const Played played[] = {{"graphire.vusb", "/dev/bus/usb/0/1", "Wacom Graphire USB", true},
	                         {"intuos2.vusb", "/dev/bus/usb/0/2", "Wacom Intuos2 6x8\" USB", true},
	                         {"pl500.vusb", "/dev/bus/usb/0/3", "Wacom PL500 USB", true},
	                         {"wacom-usb.vusb", "/dev/bus/usb/0/4", "Wacom USB", false}};
	std::vector<std::string> lines = split_lines(result.err.substr(0, result.err.rfind('\n', summary) + 1));
	auto count = [&](const std::string& start) {
		return std::count_if(lines.begin(), lines.end(),
		                     [&](const std::string& l) { return l.rfind(start, 0) == 0; });
	};
	for (const Played& tablet : played) {
		SCOPED_TRACE(tablet.file);
		EXPECT_EQ(count(fmt::format("input-host: plugged in {} ({}) as {}", tablet.model, tablet.file,
		                            tablet.node)),
		          1)
		    << result.err;
		EXPECT_EQ(count(fmt::format("input-host: taken {}: ", tablet.node)), 1) << result.err;
		EXPECT_EQ(count(fmt::format("input-host: unplugged {}: {}", tablet.node, tablet.model)),
		          tablet.unplugged ? 1 : 0)
		    << result.err;
	}
	EXPECT_EQ(lines.size(), 12u) << result.err; // those eleven and the blank line before the summary

	HostProcess::Result quiet = HostProcess::Run({"--demo", "--quiet"}, 180s);
	ASSERT_EQ(quiet.status, 0) << quiet.err;
	EXPECT_EQ(quiet.err.rfind("\ninput-host: demo summary", 0), 0u) << quiet.err;
}

} // namespace
