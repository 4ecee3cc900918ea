/*
 * Turns the argument vector into a filled HostOptions with CLI11. Each option is bound straight to
 * a field of the caller's struct, so parsing writes the fields itself, and a field whose option is
 * absent keeps the value it came with. The pointers that are kept serve two later uses: to declare
 * which options cannot go together, and to ask afterwards whether --format was really given. The
 * values that depend on the terminal or the environment are worked out last, and only when parsing
 * succeeded.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>

#include "PictureRenderer.h"
#include "Usage.h"

// The exclusions must all be declared before app.parse, which enforces them. The option pointers
// belong to the local app and are of no use after this method returns.
bool CommandLine::Parse(int argc, char** argv, HostOptions* options, int* exitStatus)
{
	CLI::App app{"input-host: loads the Wacom tablet input server add-on as the input server does, starts\n"
	             "its device and prints every message it sends, one line each, on standard output.\n"
	             "Diagnostics go to standard error. SIGINT or SIGTERM stop the device and end the program.",
	             "input-host"};
	app.get_formatter()->column_width(36);
	app.set_version_flag("--version", version_line("input-host"), "Print the version and exit.");
	app.footer("Examples:\n"
	           "  input-host --demo                        play the bundled virtual tablets\n"
	           "  input-host --replay pen.vusb --format json\n"
	           "                                           replay a recording, exit when it ends\n"
	           "  input-host --usb-root /tmp/usb           follow the devices plugged into /tmp/usb/<bus>/\n"
	           "  input-host                               follow the host's /dev/bus/usb until Ctrl-C");

	// expected(1, -1) demands at least one file and sets no upper limit, so a bare --replay is a
	// usage error. The files land in the vector in command line order, which is the order the help
	// text promises for plugging.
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
	// The field is left alone when the option is absent; the default named in the help is filled
	// in after parsing, because it depends on the terminal.
	auto* format = app.add_option("--format", options->format,
	                              "Output: text (name=value pairs), json (one object a line) or pretty\n"
	                              "(aligned columns for people, coloured on a terminal). Default: pretty\n"
	                              "when standard output is a terminal, else text. Example: --format json")
	                   ->check(CLI::IsMember({"text", "json", "pretty"}))
	                   ->type_name("text|json|pretty");
	// The check runs inside app.parse, so a refused value ends in the catch block like any other
	// usage error.
	auto* speed = app.add_option("--click-speed", options->clickSpeed,
	                             "The double-click interval get_click_speed answers, in microseconds.\n"
	                             "Default: 500000. Example: --click-speed 250000")
	                  ->check(microseconds_validator())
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
	               "Load this add-on instead of the wacom_tablet.so beside input-host (or, installed,\n"
	               "in its add-on directory). "
	               "Example: --add-on build/default/bin/wacom_tablet.so")
	    ->type_name("PATH");
	app.add_flag("--quiet", options->quiet,
	             "Say nothing on standard error about the tablets (taken, refused, cannot be\n"
	             "opened, unplugged). Example: --quiet");
	auto* record =
	    app.add_option("--record", options->record,
	                   "Live: write what the tablet does into FILE, a virtual device file that\n"
	                   "--replay plays back (descriptors, strings, report descriptor, every report\n"
	                   "with its time). The first tablet taken is recorded (with --device, the one it\n"
	                   "names). Example: --record pen.vusb")
	        ->type_name("FILE");
	// The picture path is checked during parsing, so a wrong ending stops the program before any
	// device is started rather than after the session has been played.
	app.add_option("--picture", options->picture,
	               "When input-host ends, draw the session into FILE.svg or FILE.png: one panel\n"
	               "per tablet, strokes by pressure, the eraser, hovering, clicks and wheel steps.\n"
	               "Example: --picture session.png")
	    ->check(CLI::Validator(
	        [](std::string& path) -> std::string {
		        // A CLI11 validator answers with an empty string to accept and with the error text
		        // to refuse. A refused session.jpg is reported as 'session.jpg' does not end in
		        // .svg or .png.
		        return PictureRenderer::IsPicturePath(path) ? std::string()
		                                                    : "'" + path + "' does not end in .svg or .png";
	        },
	        "", "FILE.svg|FILE.png"))
	    ->type_name("FILE.svg|FILE.png");
	// An exclusion in CLI11 works both ways, so the order of the two options on the command line
	// does not matter. Recording needs a live tablet, while --replay and --demo bring their own
	// virtual ones.
	record->excludes(replay)->excludes(demo);
	// Nothing is excluded here: forwarding can be combined with live devices, with --replay and
	// with --demo.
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
	// The two sources of virtual tablets rule each other out, and the options that choose among
	// live devices rule out both. The live options can still be combined with one another, for
	// example --usb-root with --device.
	replay->excludes(demo);
	root->excludes(replay)->excludes(demo);
	device->excludes(replay)->excludes(demo);
	list->excludes(replay)->excludes(demo);
	// The interval has one source: a fixed number or a file that is read again, not both.
	speed->excludes(speedFile);

	try {
		// CLI11 also leaves parse by a ParseError for --help and --version, so those take the same
		// way out as a real usage error and usage_exit picks the status for each. On this path the
		// fields derived below are not set.
		app.parse(argc, argv);
	} catch (const CLI::ParseError& failure) {
		*exitStatus = usage_exit(app, failure, "input-host", options->outputClosed);
		return false;
	}
	// Colour and the pretty lines are for a terminal; NO_COLOR (no-color.org) turns colour off.
	bool terminal = isatty(STDOUT_FILENO) == 1;
	// count() is meaningful only after parse. The fact is kept apart from the value because a
	// default of pretty and a typed --format pretty must be told apart below.
	options->formatGiven = format->count() > 0;
	if (!options->formatGiven)
		options->format = terminal ? "pretty" : "text";
	// An empty NO_COLOR counts as unset: NO_COLOR=1 gives no colour, NO_COLOR= leaves it on for a
	// terminal.
	const char* noColour = getenv("NO_COLOR");
	options->colour = terminal && (noColour == nullptr || *noColour == '\0');
	// The demo screen replaces the message lines only when no format was asked for. On a terminal,
	// --demo sets it, while --demo --format pretty does not, although the format is the same in
	// both cases.
	options->demoScreen = options->demo && terminal && !options->formatGiven;
	return true;
}
