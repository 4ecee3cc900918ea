// A virtual device behind the raw USB driver: the kit's request records answered from a USB
// device model (UsbDeviceModel.h) made from a virtual device file (docs/virtual-devices.md).
//
// The enumeration commands, strings and SET_CONFIGURATION are the model's answers with its
// faults; control transfers are the model's Control. Transfers on an IN endpoint take the
// device's reports in order, one report per transfer, shared by every thread that transfers
// on the node; they are pulled from the model's report source as they are needed, so a
// recording of any length costs the same memory:
// - real time (default): the first transfer delivers the first report at once and fixes the
//   start; report k is delivered no earlier than start + (time k - time 0). A transfer whose
//   report is not due sleeps in one platform::wait_until until it is, or until its thread is
//   killed, or until the unplug watcher (UnplugWatcher.h) wakes it;
// - replay clock (platform::replay_clock_enabled()): no waiting; the transfer sets the calling
//   thread's clock (platform::set_thread_clock) to the report's time.
// In both modes the transfer sets the calling thread's modifiers (platform::set_thread_modifiers)
// to the mask of the file's M: lines at the report's time (0 when there is none).
// A device in mouse mode (X: mouse-mode) sends its mouse report in place of each report until
// the SET_REPORT that switches it to tablet mode (UsbDeviceModel.h); a halted endpoint
// (SET_FEATURE ENDPOINT_HALT) stalls its transfers until CLEAR_FEATURE.
// A report that is longer than the transfer fails it (status USB_RAW_STATUS_OVERFLOW) and is
// used up; "E: <time> error" fails its transfer; a shorter report gives a short transfer.
// After the last report, transfers wait (X: after-last block, the default) or fail at once
// (X: after-last fail); the first such transfer reports Observer::NodeExhausted once. A file
// read as it comes whose later line is malformed ends its reports there: the line's error is
// written on standard error once, and transfers then fail at once.
// A waiting transfer ends with a failed call (-EINTR) when its thread is killed
// (kill_thread), and with -ENODEV at once when the unplug watcher sees the file's last link
// gone; every request after an unplug fails the same way. OUT transfers move all their bytes.
//
// Thread-safety: Ioctl may be called from several threads at once. One mutex of the node
// guards its transfer state and is never held while waiting, reading the file or calling the
// observer; one thread at a time pulls the next report from the source (the others wait on
// the node until it has). A pull that waits for a pipe's writer is ended by a kill of its
// thread or by the unplug.
#pragma once

#include <ModifierTimeline.h>
#include <UsbDeviceModel.h>
#include <VirtualDeviceFile.h>
#include <VirtualDeviceReader.h>

#include <memory>
#include <string>

#include "UsbRawDriver.h"

namespace platform::usbraw {

// Opens the virtual device file at hostPath (a regular file, read in two passes). Null with
// *reason set when the file cannot be read or is malformed ("<hostPath>:<line>: <reason>").
// Does not print; blocks only to read the file.
std::unique_ptr<Node> open_virtual_device(const std::string& bePath, const std::string& hostPath,
                                          std::string* reason);

// A node over a device read from a descriptor the caller opened (a regular file, or a pipe
// read as it comes): reads its description first, which for a pipe waits for the writer;
// the reader's Stop ends that wait (the open then fails) and later ends the reports. fd is
// the reader's descriptor, taken by the node (closed with it) and watched for unplug when it
// names a file with links. Null with *reason set when the description cannot be read.
std::unique_ptr<Node>
open_virtual_device_reader(const std::string& bePath,
                           const std::shared_ptr<usbdevice::VirtualDeviceReader>& reader, int fd,
                           std::string* reason);

// A node over a device model (tests, fuzzers). modifiers: the M: lines (null: none). fd: an
// open descriptor of the device's file, used for unplug detection (st_nlink 0) and closed
// with the node; -1: never unplugged.
std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath,
                                               std::unique_ptr<usbdevice::UsbDeviceModel> model,
                                               std::shared_ptr<usbdevice::ModifierTimeline> modifiers,
                                               int fd);
// The same over a file's whole contents, its reports held.
std::unique_ptr<Node> make_virtual_device_node(const std::string& bePath,
                                               usbdevice::VirtualDeviceContents contents, int fd);

// Whether nodes opened from now on watch their file with inotify (true, the default) or are
// left to the watcher's 10 ms periodic check (false: the fallback for files that cannot be
// watched; tests of it). Thread-safe; never blocks.
void set_unplug_events(bool enabled);
// Test seam: while set, the unplug watcher's thread cannot be started (as when the process may
// make no more threads): an open that would start it fails. Thread-safe; never blocks.
void fail_unplug_thread_start(bool fail);

} // namespace platform::usbraw
