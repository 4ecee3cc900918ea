// A virtual device: a raw USB driver node served from a virtual device file
// (docs/virtual-devices.md).
//
// Requests are answered from the parsed file with its X: faults. Transfers on an IN endpoint
// take the E: lines in order, one line per transfer, shared by every thread that transfers
// on the node:
// - real time (default): the first transfer delivers the first line at once and fixes the
//   start; line k is delivered no earlier than start + (time k - time 0). The wait is spent in
//   platform::wait_until slices of at most 10 ms;
// - replay clock (platform::replay_clock_enabled()): no waiting; the transfer sets the calling
//   thread's clock (platform::set_thread_clock) to the line's time.
// In both modes the transfer sets the calling thread's modifiers (platform::set_thread_modifiers)
// to the mask of the last M: line at or before the line's time (0 when there is none).
// A line that is longer than the transfer fails it (status USB_RAW_STATUS_OVERFLOW) and is
// used up; "E: <time> error" fails its transfer; a shorter line gives a short transfer.
// After the last line, transfers wait (X: after-last block, the default) or fail at once
// (X: after-last fail); the first such transfer reports Observer::NodeExhausted once.
// A waiting transfer ends with a failed call (-EINTR) when its thread is killed
// (kill_thread), and with -ENODEV within 10 ms once the file's last link is gone (unplugged);
// every request after an unplug fails the same way. OUT transfers move all their bytes.
//
// Thread-safety: Ioctl may be called from several threads at once; one mutex of the node
// guards its cursor and state and is never held while waiting or calling the observer.
#pragma once

#include <memory>
#include <string>

#include "UsbRawDriver.h"
#include "VirtualDeviceFile.h"

namespace platform::usbraw {

// Opens the virtual device file at hostPath. Null with *reason set when the file cannot be
// read or is malformed ("<hostPath>:<line>: <reason>"). Does not print; blocks only to read
// the file.
std::unique_ptr<Node> open_virtual_device(const std::string& bePath, const std::string& hostPath,
                                          std::string* reason);

// A node over an already parsed device (tests). fd is an open descriptor of the device's file,
// used for unplug detection (st_nlink 0), and is closed with the node; -1: never unplugged.
std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath, VirtualDeviceSpec spec, int fd);

} // namespace platform::usbraw
