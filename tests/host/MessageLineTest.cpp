// The message lines of the host's writer, written out by hand for messages whose every field
// shows one rule: the shortest float that reads back the same (also when a message repeats a
// float, or alternates between two), integers of both widths at their limits, strings escaped
// as JSON requires, what codes without a name become, and the device of a JSON line (null when
// not known, escaped like any string).
#include <AppDefs.h>
#include <Message.h>
#include <MessageWriter.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

struct LineCase {
	const char* name;
	std::function<void(BMessage&)> fill;
	uint32 what;
	const char* device; // "" when not known
	const char* json;
	const char* text;
};

std::string line_of(const BMessage& message, enum MessageWriter::Format format, std::string_view device = {})
{
	fmt::memory_buffer out;
	MessageWriter::Format(message, format, out, device);
	return std::string(out.data(), out.size());
}

TEST(MessageLine, EveryRuleWrittenOutByHand)
{
	const LineCase cases[] = {
	    {"floats repeated and alternating",
	     [](BMessage& m) {
		     m.AddFloat("x", 0.25f);
		     m.AddFloat("y", 0.1f);
		     m.AddFloat("be:tablet_x", 0.25f);
		     m.AddFloat("be:tablet_y", 0.1f);
		     m.AddFloat("a", 0.3f);
		     m.AddFloat("b", 0.7f);
		     m.AddFloat("c", 0.3f);
		     m.AddFloat("d", 1e-05f);
		     m.AddFloat("e", 0.1f);
		     m.AddFloat("f", -0.0f);
	     },
	     B_MOUSE_MOVED, "/dev/bus/usb/0/1",
	     R"({"what":"B_MOUSE_MOVED","device":"/dev/bus/usb/0/1","fields":[["x","float",0.25],["y","float",0.1],)"
	     R"(["be:tablet_x","float",0.25],["be:tablet_y","float",0.1],["a","float",0.3],)"
	     R"(["b","float",0.7],["c","float",0.3],["d","float",1e-05],["e","float",0.1],)"
	     R"(["f","float",-0]]})",
	     "B_MOUSE_MOVED x=0.25 y=0.1 be:tablet_x=0.25 be:tablet_y=0.1 a=0.3 b=0.7 c=0.3 d=1e-05 e=0.1 f=-0"},
	    {"floats that JSON cannot hold",
	     [](BMessage& m) {
		     m.AddFloat("nan", std::numeric_limits<float>::quiet_NaN());
		     m.AddFloat("inf", std::numeric_limits<float>::infinity());
		     m.AddFloat("max", std::numeric_limits<float>::max());
	     },
	     B_MOUSE_UP, "",
	     R"({"what":"B_MOUSE_UP","device":null,"fields":[["nan","float",null],["inf","float",null],)"
	     R"(["max","float",3.4028235e+38]]})",
	     "B_MOUSE_UP nan=nan inf=inf max=3.4028235e+38"},
	    {"integers at their limits",
	     [](BMessage& m) {
		     m.AddInt64("when", std::numeric_limits<int64>::min());
		     m.AddInt32("buttons", std::numeric_limits<int32>::max());
		     m.AddInt32("clicks", -7);
		     m.AddInt64("late", 9007199254740993);
	     },
	     B_MOUSE_DOWN, "/dev/bus/usb/12/345",
	     R"({"what":"B_MOUSE_DOWN","device":"/dev/bus/usb/12/345","fields":[["when","int64",-9223372036854775808],)"
	     R"(["buttons","int32",2147483647],["clicks","int32",-7],["late","int64",9007199254740993]]})",
	     "B_MOUSE_DOWN when=-9223372036854775808 buttons=2147483647 clicks=-7 late=9007199254740993"},
	    {"strings and names escaped",
	     [](BMessage& m) {
		     m.AddString("plain", "Wacom Graphire");
		     m.AddString("quote\"d", "a\\b\"c");
		     m.AddString("ctl", "tab\there\x01");
		     m.AddString("utf8", "caf\xc3\xa9");
		     m.AddString("broken", "x\xff"
		                           "y");
		     m.AddString("empty", "");
	     },
	     B_MOUSE_WHEEL_CHANGED, "/dev/a\"b\x01",
	     R"({"what":"B_MOUSE_WHEEL_CHANGED","device":"/dev/a\"b\u0001","fields":[["plain","string","Wacom Graphire"],)"
	     R"(["quote\"d","string","a\\b\"c"],["ctl","string","tab\there\u0001"],)"
	     "[\"utf8\",\"string\",\"caf\xc3\xa9\"],[\"broken\",\"string\",\"x\xef\xbf\xbdy\"],"
	     R"(["empty","string",""]]})",
	     // The text form shows strings as JSON literals too, so that a line stays one line.
	     "B_MOUSE_WHEEL_CHANGED plain=\"Wacom Graphire\" quote\"d=\"a\\\\b\\\"c\" "
	     "ctl=\"tab\\there\\u0001\" utf8=\"caf\xc3\xa9\" broken=\"x\xef\xbf\xbdy\" empty=\"\""},
	    {"an unnamed code, no fields", [](BMessage&) {}, 0x12ab34cd, "",
	     R"({"what":"0x12AB34CD","device":null,"fields":[]})", "0x12AB34CD"},
	};
	for (const LineCase& c : cases) {
		BMessage message(c.what);
		c.fill(message);
		EXPECT_EQ(line_of(message, MessageWriter::Format::kJson, c.device), c.json) << c.name;
		// The device is a key of the JSON lines only.
		EXPECT_EQ(line_of(message, MessageWriter::Format::kText, c.device), c.text) << c.name;
	}
}

// Every byte that JSON escapes, at every position of a string long enough to be checked in
// words, is seen and escaped; the bytes at the edges of what stays plain stay as they are.
TEST(MessageLine, EveryByteThatNeedsEscapingIsSeenWhereverItStands)
{
	const std::string escaped[] = {"\x01", "\x1f", "\"", "\\", "\x7f", "\xc3\xa9", "\xff"};
	const char plainEdges[] = {' ', '~', '!', '#', '[', ']'};
	for (size_t at = 0; at < 20; at++) {
		for (const std::string& bad : escaped) {
			std::string text = std::string(at, 'a') + bad + std::string(19 - at, 'b');
			BMessage message(B_MOUSE_MOVED);
			message.AddString("s", text.c_str());
			std::string expected =
			    nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
			EXPECT_EQ(line_of(message, MessageWriter::Format::kJson),
			          R"({"what":"B_MOUSE_MOVED","device":null,"fields":[["s","string",)" + expected + "]]}")
			    << "byte " << int(static_cast<unsigned char>(bad[0])) << " at " << at;
		}
		for (char edge : plainEdges) {
			std::string text = std::string(at, 'a') + edge + std::string(19 - at, 'b');
			BMessage message(B_MOUSE_MOVED);
			message.AddString(text.c_str(), "v");
			EXPECT_EQ(line_of(message, MessageWriter::Format::kJson),
			          R"({"what":"B_MOUSE_MOVED","device":null,"fields":[[")" + text + R"(","string","v"]]})")
			    << "byte " << int(edge) << " at " << at;
		}
	}
}

// A line is appended to what the buffer holds, also past the buffer's inline room, and many
// lines in a row into one buffer stay whole.
TEST(MessageLine, LinesAppendToTheBuffer)
{
	BMessage message(B_MOUSE_MOVED);
	std::string longName(700, 'n');
	message.AddString(longName.c_str(), std::string(900, 'v').c_str());
	message.AddFloat("x", 0.5f);
	std::string one = line_of(message, MessageWriter::Format::kJson);
	EXPECT_EQ(one, R"({"what":"B_MOUSE_MOVED","device":null,"fields":[[")" + longName + R"(","string",")" +
	                   std::string(900, 'v') + R"("],["x","float",0.5]]})");

	fmt::memory_buffer out;
	out.append(std::string("head|"));
	for (int i = 0; i < 100; i++) {
		MessageWriter::Format(message, MessageWriter::Format::kJson, out);
		out.push_back('\n');
	}
	std::string all(out.data(), out.size());
	std::string expected = "head|";
	for (int i = 0; i < 100; i++)
		expected += one + "\n";
	EXPECT_EQ(all, expected);
}

} // namespace
