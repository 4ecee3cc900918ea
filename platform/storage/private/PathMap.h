// The one path map of this layer: the add-on's /dev/bus/usb stands for a host directory
// (the host's own /dev/bus/usb by default). Paths below /dev/bus/usb map below that directory;
// every other path is the host's own. Set by the host before the add-on starts.
//
// Threads: every call may be made from any thread and takes only a short lock of its own.
// usb_root() returns a reference that a later set_usb_root changes: set the root while
// nothing else of this layer runs (tests set it between their cases).
#pragma once

#include <string>

namespace platform {

// Null or empty: the host's own /dev/bus/usb. A relative directory is taken from the
// current directory; trailing slashes are dropped.
void set_usb_root(const char* hostDirectory);
const std::string& usb_root();

// "/dev/bus/usb" and "/dev/bus/usb/..." map below the USB root; others stay as they are.
std::string to_host_path(const char* bePath);
// The reverse: a host path below the USB root becomes /dev/bus/usb/...; others stay.
std::string to_be_path(const char* hostPath);

} // namespace platform
