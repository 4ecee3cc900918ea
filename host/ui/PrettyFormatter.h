// PrettyFormatter: the message lines for people (--format pretty): one aligned line per
// message with the time since the start, the device, the message, the position, pressure,
// buttons and tool, and the tilt, the click count or the wheel where the message has them;
// coloured for a terminal when asked.
//
//   "   0.010s  0/1  down   x 0.5000  y 0.5000  p 0.501  b 1  pen     clicks 1"
//
// Threads: Format may be called from several threads at once (the polling threads of every
// tablet); the only state is the time origin, an atomic set once. Never blocks.
#pragma once

#include <Message.h>
#include <SupportDefs.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>

class PrettyFormatter {
public:
	// origin: the time the "since the start" column counts from (microseconds, as "when");
	// kFirstMessage: the first message's time.
	static constexpr bigtime_t kFirstMessage = -1;

	explicit PrettyFormatter(bool colour, bigtime_t origin = kFirstMessage);

	// Appends the line of one message (without the line feed). device is the add-on's path
	// of the node that sent it; it is shown without /dev/bus/usb/.
	void Format(const BMessage& message, std::string_view device, fmt::memory_buffer& out);

	// "/dev/bus/usb/0/1" as "0/1"; other paths as they are.
	static std::string_view ShortDevice(std::string_view device);

private:
	bool fColour;
	std::atomic<bigtime_t> fOrigin;
};
