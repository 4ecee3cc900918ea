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

// A thread keeps the parts that lines repeat (the start of a line, each field's name and type,
// the floats written last): lines in a row that differ from the one before in one part only
// (a device of the same length, a name of the same length at the same place, the same name
// with another type, the other format, more fields than are kept, a name too long to keep,
// more floats than are kept) are each written whole and right.
TEST(MessageLine, LinesInARowThatDifferInOnePart)
{
	using F = enum MessageWriter::Format;
	struct Step {
		const char* name;
		std::function<void(BMessage&)> fill;
		uint32 what;
		F format;
		const char* device;
		std::string line;
	};
	auto xy = [](BMessage& m) {
		m.AddFloat("x", 0.5f);
		m.AddInt32("y", 3);
	};
	std::string longName(60, 'n');
	std::string manyJson = R"({"what":"B_MOUSE_UP","device":"/dev/bus/usb/0/1","fields":[)";
	std::string manyText = "B_MOUSE_UP";
	for (int i = 0; i < 18; i++) {
		manyJson += (i > 0 ? "," : "") + std::string(R"(["f)") + std::to_string(i) + R"(","int32",)" +
		            std::to_string(i * 7) + "]";
		manyText += " f" + std::to_string(i) + "=" + std::to_string(i * 7);
	}
	manyJson += "]}";
	const Step steps[] = {
	    {"first", xy, B_MOUSE_MOVED, F::kJson, "/dev/bus/usb/0/1",
	     R"({"what":"B_MOUSE_MOVED","device":"/dev/bus/usb/0/1","fields":[["x","float",0.5],["y","int32",3]]})"},
	    {"another device of the same length", xy, B_MOUSE_MOVED, F::kJson, "/dev/bus/usb/0/2",
	     R"({"what":"B_MOUSE_MOVED","device":"/dev/bus/usb/0/2","fields":[["x","float",0.5],["y","int32",3]]})"},
	    {"another what", xy, B_MOUSE_DOWN, F::kJson, "/dev/bus/usb/0/2",
	     R"({"what":"B_MOUSE_DOWN","device":"/dev/bus/usb/0/2","fields":[["x","float",0.5],["y","int32",3]]})"},
	    {"another name of the same length, the same name with another type",
	     [](BMessage& m) {
		     m.AddFloat("y", 0.5f);
		     m.AddInt64("y", 3);
	     },
	     B_MOUSE_DOWN, F::kJson, "/dev/bus/usb/0/2",
	     R"({"what":"B_MOUSE_DOWN","device":"/dev/bus/usb/0/2","fields":[["y","float",0.5],["y","int64",3]]})"},
	    {"the other format", xy, B_MOUSE_DOWN, F::kText, "/dev/bus/usb/0/2", "B_MOUSE_DOWN x=0.5 y=3"},
	    {"back to json, without a device", xy, B_MOUSE_DOWN, F::kJson, "",
	     R"({"what":"B_MOUSE_DOWN","device":null,"fields":[["x","float",0.5],["y","int32",3]]})"},
	    {"more fields than are kept",
	     [](BMessage& m) {
		     for (int i = 0; i < 18; i++)
			     m.AddInt32(("f" + std::to_string(i)).c_str(), i * 7);
	     },
	     B_MOUSE_UP, F::kJson, "/dev/bus/usb/0/1", manyJson},
	    {"the same in text",
	     [](BMessage& m) {
		     for (int i = 0; i < 18; i++)
			     m.AddInt32(("f" + std::to_string(i)).c_str(), i * 7);
	     },
	     B_MOUSE_UP, F::kText, "/dev/bus/usb/0/1", manyText},
	    {"a name too long to keep",
	     [&](BMessage& m) {
		     m.AddInt32(longName.c_str(), 1);
		     m.AddFloat("x", 0.5f);
	     },
	     B_MOUSE_MOVED, F::kJson, "/dev/bus/usb/0/1",
	     R"({"what":"B_MOUSE_MOVED","device":"/dev/bus/usb/0/1","fields":[[")" + longName +
	         R"(","int32",1],["x","float",0.5]]})"},
	    {"a name of the same length in its place",
	     [&](BMessage& m) {
		     m.AddInt32(std::string(60, 'm').c_str(), 1);
		     m.AddFloat("x", 0.5f);
	     },
	     B_MOUSE_MOVED, F::kText, "/dev/bus/usb/0/1", "B_MOUSE_MOVED " + std::string(60, 'm') + "=1 x=0.5"},
	};
	for (const Step& step : steps) {
		BMessage message(step.what);
		step.fill(message);
		EXPECT_EQ(line_of(message, step.format, step.device), step.line) << step.name;
	}

	// Ten floats in turn, two to a message: more than the thread keeps.
	const float values[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.7f, 0.8f, 0.9f, 1.25f, 2.5f};
	const char* const decimals[] = {"0.1", "0.2", "0.3", "0.4", "0.6", "0.7", "0.8", "0.9", "1.25", "2.5"};
	for (int i = 0; i < 40; i++) {
		BMessage message(B_MOUSE_MOVED);
		message.AddFloat("a", values[i % 10]);
		message.AddFloat("b", values[(i * 3 + 1) % 10]);
		EXPECT_EQ(line_of(message, F::kText),
		          std::string("B_MOUSE_MOVED a=") + decimals[i % 10] + " b=" + decimals[(i * 3 + 1) % 10])
		    << "message " << i;
	}
}

} // namespace

// The line of the largest message the add-on sends (an Intuos pen going down, tilted, every
// field there) is made within the line buffer's own room: the writer formats each live line
// into a buffer on the polling thread's stack, and one that had to grow would cost a trip to
// the heap for every report.
TEST(MessageLine, TheAddOnsLargestMessageFitsTheBuffersOwnRoom)
{
	BMessage message(B_MOUSE_DOWN);
	message.AddInt64("when", 4'611'686'018'427'387'904);
	message.AddInt32("buttons", 7);
	message.AddFloat("x", 0.123456789f);
	message.AddFloat("y", 0.987654321f);
	message.AddFloat("be:tablet_x", 0.123456789f);
	message.AddFloat("be:tablet_y", 0.987654321f);
	message.AddFloat("be:tablet_pressure", 0.333333343f);
	message.AddInt32("be:tablet_eraser", 1);
	message.AddFloat("be:tablet_tilt_x", -0.714285731f);
	message.AddFloat("be:tablet_tilt_y", 0.428571433f);
	message.AddInt32("modifiers", 2'147'483'647);
	message.AddInt32("clicks", 2);
	for (auto format : {MessageWriter::Format::kJson, MessageWriter::Format::kText}) {
		SCOPED_TRACE(format == MessageWriter::Format::kJson ? "json" : "text");
		// Twice: the second line is made from the parts the first one left for the thread.
		for (int pass = 0; pass < 2; pass++) {
			fmt::memory_buffer out;
			MessageWriter::Format(message, format, out, "/dev/bus/usb/001/127");
			EXPECT_GT(out.size(), size_t{200});
			EXPECT_EQ(out.capacity(), fmt::inline_buffer_size) << std::string_view(out.data(), out.size());
		}
	}
}
