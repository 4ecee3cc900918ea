/*
 * Turns one message into one line of text, appended to the caller's buffer. The message is
 * unpacked into a TabletEvent; time, device and message name go out as padded columns, then either
 * the wheel deltas or the position, pressure, buttons and tool. A missing position or pressure is
 * replaced by blanks of the same width, so what follows stays aligned. The time origin is the only
 * state that changes, and it may be set by the first message formatted.
 */
#include "PrettyFormatter.h"

#include <fmt/color.h>

#include <iterator>

#include "TabletEvent.h"

namespace {

const std::string_view kUsbPrefix = "/dev/bus/usb/";

struct Style {
	const char* name;
	fmt::text_style style;
};

Style style_of(const TabletEvent& event)
{
	switch (event.kind) {
	case TabletEvent::Kind::kDown:
		return {"down", fmt::fg(fmt::terminal_color::bright_green) | fmt::emphasis::bold};
	case TabletEvent::Kind::kUp:
		return {"up", fmt::fg(fmt::terminal_color::bright_red)};
	case TabletEvent::Kind::kMoved:
		return {"moved", fmt::text_style()};
	case TabletEvent::Kind::kWheel:
		return {"wheel", fmt::fg(fmt::terminal_color::bright_cyan)};
	default:
		// The null name makes Format show the message code in hex instead.
		return {nullptr, fmt::fg(fmt::terminal_color::yellow)};
	}
}

// Appends text padded to width, in style when colour is on (the padding stays outside the
// escape sequences, so the columns line up either way); a longer text is followed by one
// blank.
void cell(fmt::memory_buffer& out, bool colour, const fmt::text_style& style, std::string_view text,
          size_t width)
{
	bool plain = !style.has_foreground() && !style.has_background() && !style.has_emphasis();
	if (colour && !plain)
		fmt::format_to(std::back_inserter(out), style, "{}", text);
	else
		out.append(text.data(), text.data() + text.size());
	for (size_t i = text.size(); i < width; i++)
		out.push_back(' ');
	// A text of exactly width needs the blank too, or it would touch the next column. Width 0 adds
	// nothing, for a cell that ends the line.
	if (width > 0 && text.size() >= width)
		out.push_back(' ');
}

} // namespace

PrettyFormatter::PrettyFormatter(bool colour, bigtime_t origin) : fColour(colour), fOrigin(origin) {}

std::string_view PrettyFormatter::ShortDevice(std::string_view device)
{
	if (device.substr(0, kUsbPrefix.size()) == kUsbPrefix)
		return device.substr(kUsbPrefix.size());
	return device;
}

void PrettyFormatter::Format(const BMessage& message, std::string_view device, fmt::memory_buffer& out)
{
	TabletEvent event = TabletEvent::From(message);
	bigtime_t origin = fOrigin.load(std::memory_order_relaxed);
	if (origin == kFirstMessage) {
		bigtime_t expected = kFirstMessage;
		// Several threads may get here together; one exchange succeeds, and the reload gives them
		// all the winner's time.
		fOrigin.compare_exchange_strong(expected, event.when);
		origin = fOrigin.load(std::memory_order_relaxed);
	}
	auto to = std::back_inserter(out);
	fmt::text_style faint = fmt::emphasis::faint;
	bigtime_t since = event.when - origin;
	// Microseconds to seconds: 10000 shows as 0.010s, right-aligned in 10 characters, then two
	// blanks.
	cell(out, fColour, faint, fmt::format("{:9.3f}s", double(since) / 1e6), 12);
	std::string_view shown = ShortDevice(device);
	cell(out, fColour, faint, shown.empty() ? "-" : shown, 7);

	Style style = style_of(event);
	std::string name = style.name != nullptr ? std::string(style.name) : fmt::format("0x{:08X}", event.what);
	cell(out, fColour, style.style, name, 7);

	if (event.kind == TabletEvent::Kind::kWheel) {
		fmt::format_to(to, "wheel {:+g} {:+g}", event.wheelX.value_or(0.0f), event.wheelY.value_or(0.0f));
		return;
	}
	// Both branches write 20 characters; those for the pressure below write 9.
	if (event.hasPosition)
		fmt::format_to(to, "x {:6.4f}  y {:6.4f}  ", event.x, event.y);
	else
		fmt::format_to(to, "{:20}", "");
	if (event.pressure)
		fmt::format_to(to, "p {:5.3f}  ", *event.pressure);
	else
		fmt::format_to(to, "{:9}", "");
	fmt::format_to(to, "b {:<2} ", event.buttons);
	fmt::text_style toolStyle =
	    event.eraser ? fmt::fg(fmt::terminal_color::bright_magenta) : fmt::text_style();
	const char* tool = event.ToolName();
	// The tool is padded only when tilt or clicks follow, so the line gets no trailing blanks.
	bool more = event.clicks.has_value() || event.tiltX.has_value() || event.tiltY.has_value();
	cell(out, fColour, toolStyle, tool, more ? 8 : 0);
	if (event.tiltX || event.tiltY)
		fmt::format_to(to, "tilt {:+.3f} {:+.3f}", event.tiltX.value_or(0.0f), event.tiltY.value_or(0.0f));
	if (event.clicks) {
		if (event.tiltX || event.tiltY)
			out.append(std::string_view("  "));
		fmt::format_to(to, "clicks {}", *event.clicks);
	}
}
