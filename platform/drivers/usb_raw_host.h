// usb_raw_host.h: the one place where this host's USB kit differs from the BeOS one: how the
// kit's open, ioctl and close of a raw USB device node reach the raw USB driver.
//
// On BeOS the raw USB driver is a kernel driver: the kit opens a node under /dev/bus/usb with
// open(path, O_RDWR), sends every request with ioctl(fd, command, &request, sizeof(request))
// and closes the node with close(fd). On this host the driver is part of libbe.so: its nodes
// are handles of its own, not file descriptors, and the paths are the add-on's (/dev/bus/usb/
// ...), which the driver maps onto the host's directories and virtual device files. So those
// three calls, and only those, have to reach the driver's entry points below instead of libc.
//
// How: the one kit source that talks to the driver (usb/Device.cpp) includes this header after
// every other header. From there on, the three macros below turn a call of open, ioctl or close
// written in that file into a call of the driver; the kit's code reads as it does on BeOS.
// Nothing else changes:
// - libc's open, ioctl and close are not replaced for the process: no symbol is defined,
//   interposed or wrapped at link time, so the host, libbe and every library keep libc's own
//   (interposing them process-wide would route every open of the process through the driver and
//   break on the first path it does not know);
// - other sources never see the macros: no header includes this one, and the driver, the host
//   and the tests call usb_raw_open, usb_raw_ioctl and usb_raw_close by name (UsbRawDriver.h);
// - the macros are function-like, so only a name followed by an opening parenthesis is
//   replaced, and the system headers that declare the three functions are included first, so
//   that no declaration of libc's comes after the macros. A header included after this one
//   could be misread, which is why it comes last.
#pragma once

#include <SupportDefs.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <cstddef>

// The driver's entry points; the same declarations are in the driver's UsbRawDriver.h.
// usb_raw_open: flags as open(2). Returns a handle (>= 0) or -1 with errno set.
// usb_raw_ioctl: 0 when the driver took the request (its answer is then in the record), -1 with
// errno set otherwise; length must be the record's size. Transfers block until data comes, the
// device goes away, or the calling thread is killed (kill_thread).
// usb_raw_close: 0, or -1 with errno set.
int usb_raw_open(const char* path, int flags);
int usb_raw_ioctl(int handle, uint32 command, void* request, size_t length);
int usb_raw_close(int handle);

#define open(path, flags) usb_raw_open(path, flags)
#define ioctl(fd, command, request, length) usb_raw_ioctl(fd, command, request, length)
#define close(fd) usb_raw_close(fd)
