#include "CommandLine.h"

#include <CLI/CLI.hpp>

bool CommandLine::Parse(int argc, char** argv, HostOptions* options, int* exitStatus)
{
	CLI::App app{"input-host: loads the Wacom tablet input server add-on as the input server does, starts\n"
	             "its device and prints every message it sends, one line each, on standard output.\n"
	             "Diagnostics go to standard error. SIGINT or SIGTERM stop the device and end the program.",
	             "input-host"};
	app.get_formatter()->column_width(36);
	app.footer("Examples:\n"
	           "  input-host --demo                        play the bundled virtual tablets\n"
	           "  input-host --replay pen.vusb --format json\n"
	           "                                           replay a recording, exit when it ends\n"
	           "  input-host --usb-root /tmp/usb           follow the devices plugged into /tmp/usb/<bus>/\n"
	           "  input-host                               follow the host's /dev/bus/usb until Ctrl-C");

	auto* replay =
	    app.add_option("--replay", options->replay,
	                   "Replay these virtual device files (docs/virtual-devices.md) on the replay\n"
	                   "clock, plugged as /dev/bus/usb/0/1, 0/2 ... in this order; exits once every\n"
	                   "device has used all its reports. Example: --replay a.vusb b.vusb")
	        ->expected(1, -1)
	        ->type_name("FILE...");
	auto* demo = app.add_flag("--demo", options->demo,
	                          "Plug the bundled virtual tablets one after the other in real time, print\n"
	                          "their messages and a summary per tablet. Example: --demo");
	auto* root =
	    app.add_option("--usb-root", options->usbRoot,
	                   "Live: the directory that stands for /dev/bus/usb (it holds the bus\n"
	                   "directories). Default: the host's /dev/bus/usb. Example: --usb-root /tmp/usb")
	        ->type_name("DIR");
	app.add_option("--format", options->format,
	               "Output: text (name=value pairs) or json (one object a line). Default: text.\n"
	               "Example: --format json")
	    ->check(CLI::IsMember({"text", "json"}))
	    ->type_name("text|json");
	auto* speed = app.add_option("--click-speed", options->clickSpeed,
	                             "The double-click interval get_click_speed answers, in microseconds.\n"
	                             "Default: 500000. Example: --click-speed 250000")
	                  ->check(CLI::NonNegativeNumber)
	                  ->type_name("MICROSECONDS");
	auto* speedFile =
	    app.add_option("--click-speed-file", options->clickSpeedFile,
	                   "get_click_speed reads the interval (decimal microseconds) from FILE and\n"
	                   "fails while FILE is missing or unreadable; the device is told\n"
	                   "(B_CLICK_SPEED_CHANGED) when FILE changes and on SIGHUP.\n"
	                   "Example: --click-speed-file /tmp/click-speed")
	        ->type_name("FILE");
	app.add_flag("--trace-usb", options->traceUsb,
	             "Write every raw USB driver request on standard error, one line each.\n"
	             "Example: --trace-usb");
	app.add_option("--add-on", options->addOn,
	               "Load this add-on instead of the wacom_tablet.so beside input-host.\n"
	               "Example: --add-on build/default/bin/wacom_tablet.so")
	    ->type_name("PATH");
	app.add_flag("--uinput", options->uinput,
	             "Also forward every tablet to Linux input: one uinput device per tablet, laid\n"
	             "out as the kernel's wacom driver lays it out, for the desktop to use. With\n"
	             "--replay the recordings play at their own pace. Needs write access to\n"
	             "/dev/uinput. Example: --uinput --replay pen.vusb");
	auto* device = app.add_option("--device", options->devices,
	                              "Live: take only this tablet (repeat for more): BUS:DEVICE as lsusb\n"
	                              "shows them, VENDOR:PRODUCT, or the node's path; every other device\n"
	                              "is left alone. Example: --device 056a:0010 --device 003:007")
	                   ->type_name("SELECTOR");
	auto* list = app.add_flag("--list", options->list,
	                          "Print each USB device present (numbers, ids, the model when it is a\n"
	                          "supported tablet, the driver bound now, whether this user may open\n"
	                          "it) and exit. Example: --list");
	replay->excludes(demo);
	root->excludes(replay)->excludes(demo);
	device->excludes(replay)->excludes(demo);
	list->excludes(replay)->excludes(demo);
	speed->excludes(speedFile);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError& failure) {
		*exitStatus = app.exit(failure);
		return false;
	}
	return true;
}
