// --device selectors and the --list lines.
#include "UsbDevices.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "TabletLayout.h"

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
	EXPECT_EQ(lines[0].rfind("BUS:DEV  ID        MODEL", 0), 0u) << lines[0];
	EXPECT_EQ(lines[1],
	          "003:001  1d6b:0002 (not a supported tablet: xHCI Host Controller) hub            may "
	          "open  /dev/bus/usb/003/001");
	EXPECT_EQ(lines[2], "003:007  056a:0010 Wacom Graphire USB               usbhid         may not open "
	                    "(Permission denied)  /dev/bus/usb/003/007");
	EXPECT_EQ(lines[3], "003:009  056a:0042 Wacom Intuos2 6x8\" USB           none           may open  "
	                    "/dev/bus/usb/003/009");
}

} // namespace

namespace {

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
