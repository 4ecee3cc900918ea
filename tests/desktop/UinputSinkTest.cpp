// The sink's routing: each tablet's messages reach its own output, made with its first
// message; a closed node takes its output along after a proximity out; what is no supported
// tablet gets no output, and a failed output is said once.
#include "UinputSink.h"

#include <AppDefs.h>
#include <Message.h>

#include <linux/input-event-codes.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace desktop;
using platform::usbraw::NodeIdentity;

namespace {

struct Recorded {
	std::string name;
	std::vector<EvdevEvent> events;
	bool destroyed = false;
};

class RecordingOutput : public EvdevOutput {
public:
	explicit RecordingOutput(std::shared_ptr<Recorded> into) : fInto(std::move(into)) {}
	~RecordingOutput() override { fInto->destroyed = true; }
	void Write(const std::vector<EvdevEvent>& events) override
	{
		fInto->events.insert(fInto->events.end(), events.begin(), events.end());
	}
	std::string DevNode() const override { return "/dev/input/event9"; }

private:
	std::shared_ptr<Recorded> fInto;
};

struct Fixture {
	std::map<std::string, std::shared_ptr<Recorded>> outputs; // by node
	std::vector<std::string> lines;
	bool fail = false;
	std::unique_ptr<UinputSink> sink;

	Fixture()
	{
		sink = std::make_unique<UinputSink>(
		    [this](const TabletLayout& layout, const NodeIdentity& node,
		           std::string* reason) -> std::unique_ptr<EvdevOutput> {
			    if (fail) {
				    *reason = "no /dev/uinput";
				    return nullptr;
			    }
			    auto recorded = std::make_shared<Recorded>();
			    recorded->name = layout.name;
			    outputs[node.bePath] = recorded;
			    return std::make_unique<RecordingOutput>(recorded);
		    },
		    SizeLookup(), [this](const std::string& line) { lines.push_back(line); });
	}
};

NodeIdentity node(const char* path, uint16 product, uint16 vendor = kWacomVendor)
{
	NodeIdentity identity;
	identity.bePath = path;
	identity.hostPath = path;
	identity.known = true;
	identity.vendor = vendor;
	identity.product = product;
	return identity;
}

BMessage moved(float x, float pressure, int32 buttons = 0)
{
	BMessage message(B_MOUSE_MOVED);
	message.AddInt32("buttons", buttons);
	message.AddFloat("x", x);
	message.AddFloat("y", 0.5f);
	message.AddFloat("be:tablet_pressure", pressure);
	message.AddInt32("be:tablet_eraser", 0);
	return message;
}

TEST(UinputSink, EachTabletGetsItsOwnDeviceUntilItsNodeCloses)
{
	Fixture f;
	f.sink->Message(node("/dev/bus/usb/0/1", 0x10), moved(0.5f, 0.0f), 0);
	f.sink->Message(node("/dev/bus/usb/0/2", 0x00), moved(0.25f, 0.0f), 0);
	f.sink->Message(node("/dev/bus/usb/0/1", 0x10), moved(0.25f, 0.0f), 1000);
	ASSERT_EQ(f.outputs.size(), 2u);
	const Recorded& graphire = *f.outputs["/dev/bus/usb/0/1"];
	const Recorded& penPartner = *f.outputs["/dev/bus/usb/0/2"];
	EXPECT_EQ(graphire.name, "Wacom Graphire Pen");
	EXPECT_EQ(penPartner.name, "Wacom Penpartner Pen");
	EXPECT_EQ(graphire.events, (std::vector<EvdevEvent>{{EV_KEY, BTN_TOOL_PEN, 1},
	                                                    {EV_ABS, ABS_X, 5103},
	                                                    {EV_ABS, ABS_Y, 3711},
	                                                    {EV_ABS, ABS_PRESSURE, 0},
	                                                    {EV_SYN, SYN_REPORT, 0},
	                                                    {EV_ABS, ABS_X, 2552},
	                                                    {EV_SYN, SYN_REPORT, 0}}));
	EXPECT_EQ(penPartner.events.size(), 5u);
	EXPECT_EQ(f.sink->Deadline(), 0 + EvdevMapper::kProximityTimeout);
	ASSERT_EQ(f.lines.size(), 2u);
	EXPECT_EQ(f.lines[0], "input-host: Wacom Graphire USB (/dev/bus/usb/0/1) is the input device \"Wacom "
	                      "Graphire Pen\" at /dev/input/event9");

	// The PenPartner times out first; the Graphire, heard from later, stays.
	f.sink->Tick(EvdevMapper::kProximityTimeout);
	EXPECT_EQ(penPartner.events.back(), (EvdevEvent{EV_SYN, SYN_REPORT, 0}));
	EXPECT_EQ(penPartner.events[penPartner.events.size() - 2], (EvdevEvent{EV_KEY, BTN_TOOL_PEN, 0}));
	EXPECT_EQ(graphire.events.size(), 7u);
	EXPECT_EQ(f.sink->Deadline(), 1000 + EvdevMapper::kProximityTimeout);

	// Unplugged while in proximity: the pen leaves, then the device goes.
	f.sink->NodeClosed("/dev/bus/usb/0/1");
	EXPECT_TRUE(graphire.destroyed);
	EXPECT_EQ(graphire.events[graphire.events.size() - 2], (EvdevEvent{EV_KEY, BTN_TOOL_PEN, 0}));
	EXPECT_FALSE(penPartner.destroyed);
	EXPECT_FALSE(f.sink->Deadline().has_value());
}

TEST(UinputSink, NoDeviceForAnUnknownNodeOrModelAndAFailureSaidOnce)
{
	Fixture f;
	NodeIdentity unknown = node("/dev/bus/usb/0/1", 0x10);
	unknown.known = false;
	f.sink->Message(unknown, moved(0.5f, 0.0f), 0);
	f.sink->Message(node("/dev/bus/usb/0/2", 0x99), moved(0.5f, 0.0f), 0);
	f.sink->Message(node("/dev/bus/usb/0/3", 0x10, 0x046d), moved(0.5f, 0.0f), 0);
	EXPECT_TRUE(f.outputs.empty());
	EXPECT_TRUE(f.lines.empty());

	f.fail = true;
	f.sink->Message(node("/dev/bus/usb/0/4", 0x10), moved(0.5f, 0.0f), 0);
	f.sink->Message(node("/dev/bus/usb/0/4", 0x10), moved(0.25f, 0.0f), 10);
	ASSERT_EQ(f.lines.size(), 1u);
	EXPECT_EQ(f.lines[0],
	          "input-host: Wacom Graphire USB (/dev/bus/usb/0/4): no Linux input device: no /dev/uinput");
}

// The host's loop waits up to a second while no deadline is due; a message that gives a
// tablet a deadline, or one nearer (a tool coming in, or letting go of its last button), must wake it, or the
// proximity out comes up to a second late. Time comes in as the calls' arguments.
TEST(UinputSink, ADeadlineThatAppearsWakesTheOwner)
{
	Fixture f;
	int wakes = 0;
	f.sink->SetWake([&] { wakes++; });
	const NodeIdentity graphire = node("/dev/bus/usb/0/1", 0x10);
	const NodeIdentity penPartner = node("/dev/bus/usb/0/2", 0x00);
	const bigtime_t kOut = EvdevMapper::kProximityTimeout;
	const bigtime_t kHeld = EvdevMapper::kHeldTimeout;
	struct Step {
		const char* what;
		std::function<void()> call;
		int wakes;
		std::optional<bigtime_t> deadline;
	};
	const Step steps[] = {
	    {"the Graphire's pen comes in", [&] { f.sink->Message(graphire, moved(0.5f, 0.0f), 0); }, 1, kOut},
	    {"it moves", [&] { f.sink->Message(graphire, moved(0.25f, 0.0f), 10000); }, 1, 10000 + kOut},
	    {"a second tablet's pen comes in", [&] { f.sink->Message(penPartner, moved(0.5f, 0.0f), 20000); }, 2,
	     10000 + kOut},
	    {"the first leaves by the timeout", [&] { f.sink->Tick(10000 + kOut); }, 2, 20000 + kOut},
	    {"the second leaves", [&] { f.sink->Tick(20000 + kOut); }, 2, std::nullopt},
	    // Back with the tip down: the longer wait of a tool that holds something.
	    {"the first comes back touching", [&] { f.sink->Message(graphire, moved(0.5f, 0.5f, 1), 900000); }, 3,
	     900000 + kHeld},
	    {"it moves, touching", [&] { f.sink->Message(graphire, moved(0.25f, 0.5f, 1), 1000000); }, 3,
	     1000000 + kHeld},
	    // Its deadline comes nearer than the one the owner waits for.
	    {"it lifts the tip", [&] { f.sink->Message(graphire, moved(0.5f, 0.0f), 2000000); }, 4,
	     2000000 + kOut},
	    {"no supported tablet",
	     [&] { f.sink->Message(node("/dev/bus/usb/0/3", 0x99), moved(0.5f, 0.0f), 2000001); }, 4,
	     2000000 + kOut},
	};
	for (const Step& step : steps) {
		SCOPED_TRACE(step.what);
		step.call();
		EXPECT_EQ(wakes, step.wakes);
		EXPECT_EQ(f.sink->Deadline(), step.deadline);
	}
}

class CountingObserver : public platform::usbraw::Observer {
public:
	void NodeOpened(const std::string&) override { calls.push_back("opened"); }
	void NodeOpenFailed(const std::string&, const std::string&) override { calls.push_back("failed"); }
	void NodeClosed(const std::string&) override { calls.push_back("closed"); }
	void NodeExhausted(const std::string&) override { calls.push_back("exhausted"); }
	std::vector<std::string> calls;
};

TEST(UinputSink, PassesEveryNodeCallOn)
{
	Fixture f;
	CountingObserver next;
	f.sink->SetNext(&next);
	f.sink->NodeOpened("a");
	f.sink->NodeOpenFailed("b", "why");
	f.sink->NodeExhausted("a");
	f.sink->NodeClosed("a");
	EXPECT_EQ(next.calls, (std::vector<std::string>{"opened", "failed", "exhausted", "closed"}));
}

} // namespace
