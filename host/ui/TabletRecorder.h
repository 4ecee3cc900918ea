// TabletRecorder: records one tablet into a RecordingWriter (--record): when the tablet is
// taken it asks the device for its descriptors, strings and HID report descriptors (requests
// of the host's own, platform::usbraw::host_request, on the add-on's open node) and writes the
// head; then each interrupt transfer of that tablet becomes an E: line stamped with the
// transfer's time (system_time() of the polling thread, the clock of the messages' "when").
//
// Which tablet: the one whose node is given, else the first one taken; one tablet only. A
// tablet whose own file (a virtual device) is the recording's file is not recorded, and then
// none is.
// Transfers that end because the tablet was unplugged or its thread stopped (ENODEV, EINTR,
// the DISCONNECTED status) are not recorded: the recording simply ends there.
//
// Threads: Taken and Transfer come from the tablet's polling thread (through TabletWatch),
// Closed from the roster's looper thread; one mutex guards the choice of tablet; the device
// is described on the polling thread before its first report is recorded (a few control
// requests, once). Nothing else blocks beyond the writer's file writes.
#pragma once

#include <SupportDefs.h>
#include <usb_raw.h>

#include <mutex>
#include <string>

#include "RecordingWriter.h"

class TabletRecorder {
public:
	explicit TabletRecorder(RecordingWriter& writer, std::string node = "");

	// A tablet was taken (its first transfer): model is the add-on's name of it.
	void Taken(const std::string& node, const std::string& model);
	// An interrupt transfer of a taken tablet ended (result as the driver's Tap gives it).
	void Transfer(const std::string& node, const usb_raw_request& request, int result);
	void Closed(const std::string& node);

	// The node being recorded ("" until a tablet was taken).
	std::string Node() const;
	// The node whose own file is the recording's, when that tablet was the one to record.
	std::string OwnFile() const;
	bool Ended() const;

	// Asks the open node for what a recording's head holds: the descriptors as far as they are
	// whole (none when not one configuration could be read: the I: line stands for them then),
	// and the product string as the name when device->name is empty. False when not even the
	// device descriptor could be had.
	static bool Describe(const std::string& node, RecordingWriter::Device* device);

private:
	RecordingWriter& fWriter;
	mutable std::mutex fLock;
	std::string fWanted;
	std::string fNode;
	std::string fOwnFile;
	bool fEnded = false;
};
