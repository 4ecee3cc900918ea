// Giving a tablet back to the kernel's driver, however input-host ends.
//
// When the usbfs backend claims an interface that a kernel driver (usbhid ...) holds, libusb
// detaches that driver, and on a clean release attaches it again. But when the process ends
// without releasing (SIGKILL, a crash, abort()), the kernel only drops the claim as the usbfs
// file is closed: it does not bind any driver to the interface again (drivers/usb/core/
// devio.c releases the interface with uevents suppressed), and the tablet is left with no
// driver at all. No claim variant changes that (USBDEVFS_DISCONNECT_CLAIM detaches the same
// way). So the handback lives outside the process: a watchdog process, forked before the
// roster's and the tablets' threads exist (the host's signal watcher may run: it waits in
// sigwaitinfo, and glibc keeps malloc usable in the child), that learns through a pipe which interfaces were
// taken from which driver, holds each such node open, and when the pipe reports end of file (the main process
// is gone, however) binds the kernel's drivers again with USBDEVFS_CONNECT on every interface still taken.
//
// Threads: start_driver_handback runs once on the main thread before any thread of the
// roster or the tablets is started. handback_taken and handback_returned may be called from any thread; they
// write one line to the pipe (under a mutex) and never block for long. The watchdog process is one thread; it
// ends after the handback, or at once when nothing was taken.
#pragma once

#include <SupportDefs.h>

#include <functional>
#include <string>

namespace platform::usbraw {

// Starts the watchdog. False with *reason set when it cannot (the caller goes on without).
bool start_driver_handback(std::string* reason);
bool driver_handback_running();

// The interface of the node at hostPath was taken from the kernel driver `driver`: the
// watchdog opens the node now, so that it can give the interface back later.
void handback_taken(const std::string& hostPath, uint8 interface, const std::string& driver);
// This process gave the interface back itself (or the device is gone).
void handback_returned(const std::string& hostPath, uint8 interface);

// Giving one interface back, with the system calls as replaceable probes (tests).
struct HandbackProbes {
	// 0 and *driver set when a driver holds the interface; -ENODATA when none does; another
	// negative errno value when the node cannot be asked (-ENODEV: the device is gone).
	std::function<int(uint8 interface, std::string* driver)> getDriver;
	// Binds the kernel's drivers to the interface: 0 or a negative errno value.
	std::function<int(uint8 interface)> connect;
	// Waits about the given microseconds.
	std::function<void(bigtime_t microseconds)> pause;
	bigtime_t limit = 3000000; // the whole wait for the old claim to go, at most
	bigtime_t slice = 10000;
};

enum class HandbackResult {
	Returned,     // a kernel driver holds the interface again (*driver names it)
	AlreadyBound, // another driver than usbfs held it already: nothing to do
	Gone,         // the device is gone
	TimedOut,     // usbfs still held it (the old claim) when the limit was reached
	NoDriver,     // free, and no kernel driver took it by the limit (none matches, or its module
	              // is not loaded)
	Failed,       // the kernel refused (*driver holds the reason)
};

// While usbfs still holds the interface (the ending process' claim, dropped as its files
// close), waits in slices; then binds the kernel's drivers if none holds it. Blocks at most
// about limit.
HandbackResult give_back_interface(uint8 interface, const HandbackProbes& probes, std::string* driver);

} // namespace platform::usbraw
