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
	std::string format = "text";
	bigtime_t clickSpeed = 500000;
	std::string clickSpeedFile;
	bool traceUsb = false;
	std::string addOn;
	bool uinput = false;              // also forward to Linux input
	std::vector<std::string> devices; // --device selectors (live)
	bool list = false;                // print the USB devices and exit
};
