// A virtual device: a raw USB driver node served from a virtual device file
// (docs/virtual-devices.md).
//
// Requests are answered from the parsed file with its X: faults. Transfers on an IN endpoint
// take the E: lines in order, one line per transfer, shared by every thread that transfers
// on the node:
// - real time (default): the first transfer delivers the first line at once and fixes the
//   start; line k is delivered no earlier than start + (time k - time 0). A transfer whose
//   line is not due sleeps in one platform::wait_until until it is, or until its thread is
//   killed, or until the unplug watcher (below) wakes it;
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
// every request after an unplug fails the same way (see below). OUT transfers move all their
// bytes.
//
// Unplug detection. Each node keeps an "unplugged" flag that every request tests (an atomic
// load, no system call). It is set by whoever sees the file's link count at 0: the open (one
// fstat once the node is watched), SET_CONFIGURATION (one fstat), a transfer that is about to
// wait on a node that has no inotify watch (one fstat), and the unplug watcher. The watcher is
// one thread of this layer for all virtual nodes ("usb unplug"): it watches every open node's
// file with inotify (IN_ATTRIB, sent when the link count changes, and IN_DELETE_SELF), checks
// the link count when an event comes, and every 10 ms checks the nodes whose file could not
// be watched; when a node is gone it sets the flag and wakes the node's waiting threads
// (platform::wake_thread). So every request that starts after the unplug was noticed fails; the
// watcher notices within microseconds of the unlink with inotify, within 10 ms without, and a
// waiting transfer then ends at once.
// Owner and end of the watcher thread: a process-wide watcher object that is never destroyed
// starts it when the first node with a file opens; it ends by itself once no such node is open
// (it then detaches itself: nobody joins it; a later open starts a new one). Idle, it blocks
// in poll and wakes only for events.
//
// Thread-safety: Ioctl may be called from several threads at once; one mutex of the node
// guards its cursor and state and is never held while waiting or calling the observer. The
// node's list of waiting threads has a lock of its own, taken by the watcher while it wakes
// them (lock order: watcher, then node; the waiting thread takes none while it sleeps).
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
std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath, VirtualDeviceContents contents,
                                               int fd);

// Whether nodes opened from now on watch their file with inotify (true, the default) or are
// left to the watcher's 10 ms periodic check (false: the fallback for files that cannot be
// watched; tests of it). Thread-safe; never blocks.
void set_unplug_events(bool enabled);

} // namespace platform::usbraw
