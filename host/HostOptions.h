// HostOptions: what the command line asks of input-host (docs/host.md). Filled by
// CommandLine, read by the session and the modes.
#pragma once

#include <SupportDefs.h>

#include <string>
#include <vector>

struct HostOptions {
	std::vector<std::string> replay;
	bool demo = false;
	std::string usbRoot;
	std::string format = "text"; // text, json or pretty (pretty by default on a terminal)
	bool formatGiven = false;
	bigtime_t clickSpeed = 500000;
	std::string clickSpeedFile;
	bool traceUsb = false;
	std::string addOn;
	bool quiet = false;               // no line per tablet on standard error
	std::string record;               // live: the virtual device file to record the tablet into
	std::string picture;              // FILE.svg or FILE.png, drawn at the end
	bool colour = false;              // pretty lines in colour (standard output is a terminal)
	bool demoScreen = false;          // the demo on a terminal without --format: one screen, not the stream
	bool uinput = false;              // also forward to Linux input
	std::vector<std::string> devices; // --device selectors (live)
	bool list = false;                // print the USB devices and exit
	bool outputClosed = false;        // standard output was closed as the program began (set by main)
};
