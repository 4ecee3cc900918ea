// --device selectors and the --list lines.
#include "UsbDevices.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "TabletLayout.h"
#include "TempDir.h"

using namespace desktop;

namespace {

UsbDeviceInfo graphire()
{
	UsbDeviceInfo info;
	info.node = "/dev/bus/usb/003/007";
	info.bus = 3;
	info.device = 7;
	info.haveIds = true;
	info.vendor = 0x056a;
	info.product = 0x0010;
	info.drivers = {"usbhid"};
	info.mayOpen = false;
	info.openError = "Permission denied";
	return info;
}

TEST(DeviceSelector, EachFormNamesItsDeviceAndNoOther)
{
	struct Case {
		const char* text;
		bool matchesGraphire;
	};
	const Case cases[] = {
	    {"003:007", true},
	    {"3:7", true},
	    {"3:8", false},
	    {"7:3", false},
	    {"056a:0010", true},
	    {"056A:0010", true},
	    {"056a:0011", false},
	    {"046d:0010", false},
	    {"/dev/bus/usb/003/007", true},
	    {"/dev/bus/usb/003/008", false},
	};
	UsbDeviceInfo info = graphire();
	for (const Case& c : cases) {
		std::string error;
		std::optional<DeviceSelector> selector = parse_device_selector(c.text, &error);
		ASSERT_TRUE(selector.has_value()) << c.text << ": " << error;
		EXPECT_EQ(selector->Matches(info), c.matchesGraphire) << c.text;
	}
	// Ids that are not known match no vendor:product selector.
	info.haveIds = false;
	EXPECT_FALSE(parse_device_selector("056a:0010", nullptr)->Matches(info));
}

TEST(DeviceSelector, AnythingElseIsRefusedWithTheFormsItTakes)
{
	for (const char* text : {"", "056a", "1:2:3", "0056a:0010", "1234:x", "wacom", "1000:2"}) {
		std::string error;
		EXPECT_FALSE(parse_device_selector(text, &error).has_value()) << text;
		EXPECT_NE(error.find("BUS:DEVICE (001:002), VENDOR:PRODUCT (056a:0010)"), std::string::npos) << text;
	}
}

TEST(DeviceList, OneLinePerDeviceWithModelDriverAndAccess)
{
	UsbDeviceInfo hub;
	hub.node = "/dev/bus/usb/003/001";
	hub.bus = 3;
	hub.device = 1;
	hub.haveIds = true;
	hub.vendor = 0x1d6b;
	hub.product = 0x0002;
	hub.productString = "xHCI Host Controller";
	hub.drivers = {"hub"};
	hub.mayOpen = true;
	UsbDeviceInfo unbound = graphire();
	unbound.node = "/dev/bus/usb/003/009";
	unbound.device = 9;
	unbound.product = 0x0042;
	unbound.drivers = {""};
	unbound.mayOpen = true;
	std::vector<std::string> lines = format_device_list({hub, graphire(), unbound});
	ASSERT_EQ(lines.size(), 4u);
	// Each column as wide as its longest entry (the hub's product string), the node last.
	EXPECT_EQ(lines[0],
	          "BUS:DEV  ID        MODEL                                          DRIVER         THIS USER");
	EXPECT_EQ(lines[1], "003:001  1d6b:0002 (not a supported tablet: xHCI Host Controller) hub            "
	                    "may open                          /dev/bus/usb/003/001");
	EXPECT_EQ(lines[2], "003:007  056a:0010 Wacom Graphire USB                             usbhid         "
	                    "may not open (Permission denied)  /dev/bus/usb/003/007");
	EXPECT_EQ(lines[3], "003:009  056a:0042 Wacom Intuos2 6x8\" USB                         none           "
	                    "may open                          /dev/bus/usb/003/009");
}

} // namespace

namespace {

// Virtual device files under a USB directory of --usb-root: --list and --device know them by
// the ids of their description, and a file this user may read is one it may open (the raw
// driver only reads it). A FIFO is not read: its lines belong to the reader that serves it.
TEST(DeviceList, AVirtualDeviceFileIsKnownByItsDescription)
{
	TempDir usb("usb-list");
	ASSERT_TRUE(usb.MakeDirectories("0") && usb.MakeDirectories("3"));
	// An I: line: descriptors built for a PL500; N: names it.
	ASSERT_TRUE(
	    usb.WriteFile("0/1", "N: Desk PL500\nI: 3 056a 0031\nE: 0.000000 8 02 80 00 00 00 00 00 00\n"));
	// U: lines: the ids of its own device descriptor (a Graphire).
	ASSERT_TRUE(usb.WriteFile("3/7",
	                          // device: USB 1.10, ep0 of 8, 056a:0010, one configuration
	                          "U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 01 00 00 00 01\n"
	                          // configuration: 34 bytes, one interface, bus powered, 100 mA
	                          "U: 09 02 22 00 01 01 00 80 32\n"
	                          // interface 0: one endpoint, HID boot mouse
	                          "U: 09 04 00 00 01 03 01 02 00\n"
	                          // HID 1.00, one report descriptor of no length
	                          "U: 09 21 00 01 00 01 22 00 00\n"
	                          // endpoint 0x81: interrupt IN, 8 bytes, every 10 ms
	                          "U: 07 05 81 03 08 00 0a\n"));
	// Not a usable file: no ids.
	ASSERT_TRUE(usb.WriteFile("3/8", "Q: nothing\n"));
	ASSERT_EQ(mkfifo(usb.Child("3/9").c_str(), 0644), 0);
	// A writer keeps the FIFO's line for its reader: opened non-blocking, the write end needs
	// no reader yet.
	int reader = open(usb.Child("3/9").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	int writer = open(usb.Child("3/9").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(writer, 0);
	const char kLine[] = "I: 3 056a 0010\n";
	ASSERT_EQ(write(writer, kLine, sizeof(kLine) - 1), ssize_t(sizeof(kLine) - 1));

	std::vector<UsbDeviceInfo> devices = list_usb_devices(usb.Path());
	ASSERT_EQ(devices.size(), 4u);
	struct Expected {
		std::string node;
		int32 bus, device;
		bool haveIds;
		uint16 vendor, product;
		std::string name;
	};
	const Expected expected[] = {{usb.Child("0/1"), 0, 1, true, 0x056a, 0x0031, "Desk PL500"},
	                             {usb.Child("3/7"), 3, 7, true, 0x056a, 0x0010, ""},
	                             {usb.Child("3/8"), 3, 8, false, 0, 0, ""},
	                             {usb.Child("3/9"), 3, 9, false, 0, 0, ""}};
	for (size_t i = 0; i < devices.size(); i++) {
		SCOPED_TRACE(expected[i].node);
		EXPECT_EQ(devices[i].node, expected[i].node);
		EXPECT_EQ(devices[i].bus, expected[i].bus);
		EXPECT_EQ(devices[i].device, expected[i].device);
		EXPECT_EQ(devices[i].haveIds, expected[i].haveIds);
		EXPECT_EQ(devices[i].vendor, expected[i].vendor);
		EXPECT_EQ(devices[i].product, expected[i].product);
		EXPECT_EQ(devices[i].productString, expected[i].name);
	}
	for (size_t i = 0; i < 3; i++)
		EXPECT_TRUE(devices[i].mayOpen) << devices[i].node << ": " << devices[i].openError;

	char left[sizeof(kLine)] = {};
	EXPECT_EQ(read(reader, left, sizeof(left)), ssize_t(sizeof(kLine) - 1)) << "the FIFO was read";
	EXPECT_STREQ(left, kLine);
	close(writer);
	close(reader);

	std::vector<std::string> lines = format_device_list({devices[0], devices[1]});
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_NE(lines[1].find("000:001  056a:0031 Wacom PL500 USB"), std::string::npos) << lines[1];
	EXPECT_NE(lines[2].find("003:007  056a:0010 Wacom Graphire USB"), std::string::npos) << lines[2];
	auto selector = parse_device_selector("056a:0031", nullptr);
	ASSERT_TRUE(selector.has_value());
	EXPECT_TRUE(selector->Matches(devices[0]));
	EXPECT_FALSE(selector->Matches(devices[1]));
}

TEST(PermissionLine, ATabletNamesItselfAndTheFixOtherDevicesSayNothing)
{
	UsbDeviceInfo tablet = graphire();
	std::optional<std::string> line = permission_line(tablet);
	ASSERT_TRUE(line.has_value());
	EXPECT_EQ(*line,
	          "input-host: cannot open Wacom Graphire USB (056a:0010) at /dev/bus/usb/003/007: Permission "
	          "denied. Give your user access with the project's udev rule 70-wacom-usb-tablet.rules (the "
	          "package installs it; or copy packaging/udev/70-wacom-usb-tablet.rules to "
	          "/etc/udev/rules.d/), then: sudo udevadm control --reload && sudo udevadm trigger "
	          "--subsystem-match=usb --attr-match=idVendor=056a. It is tried again as soon as its "
	          "permissions change.");
	UsbDeviceInfo hub = tablet;
	hub.vendor = 0x1d6b;
	hub.product = 0x0002;
	EXPECT_FALSE(permission_line(hub).has_value());
	UsbDeviceInfo unknown = tablet;
	unknown.haveIds = false;
	EXPECT_FALSE(permission_line(unknown).has_value());
}

TEST(PermissionLine, TheShippedRuleCoversEverySupportedTablet)
{
	std::ifstream rule(std::string(WACOM_SOURCE_DIR) + "/packaging/udev/70-wacom-usb-tablet.rules");
	ASSERT_TRUE(rule.good());
	std::string text((std::istreambuf_iterator<char>(rule)), std::istreambuf_iterator<char>());
	std::string products = text.substr(text.find("ATTR{idProduct}==\"") + 18);
	products = products.substr(0, products.find('"'));
	for (unsigned product = 0; product <= 0xffff; product++) {
		char id[8];
		snprintf(id, sizeof(id), "%04x", product);
		bool listed = ("|" + products + "|").find(std::string("|") + id + "|") != std::string::npos;
		EXPECT_EQ(listed, tablet_model_name(0x056a, uint16(product)).has_value()) << id;
	}
	EXPECT_NE(text.find("ATTR{idVendor}==\"056a\""), std::string::npos);
	EXPECT_NE(text.find("TAG+=\"uaccess\""), std::string::npos);
}

} // namespace
