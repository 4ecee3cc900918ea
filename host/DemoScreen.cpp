/*
 * Turns the figures gathered for each played tablet into plain text. Render writes a heading and
 * then a block per tablet, leaving the verdict to Works and the figures line to Counts. Both look
 * messages up by name through count_of, so a kind that never came reads as zero. Nothing is kept
 * between calls.
 */
#include "DemoScreen.h"

#include <fmt/format.h>

#include <iterator>

#include "PrettyFormatter.h"

namespace {

uint64 count_of(const MessageSummary::Figures& summary, const char* what)
{
	auto found = summary.counts.find(what);
	return found != summary.counts.end() ? found->second : 0;
}

} // namespace

bool DemoScreen::Works(const MessageSummary::Figures& summary)
{
	// A press without a release is no stroke: 6 down and 0 up makes Render say NO STROKES.
	return summary.messages > 0 && count_of(summary, "B_MOUSE_DOWN") > 0 &&
	       count_of(summary, "B_MOUSE_UP") > 0;
}

std::string DemoScreen::Counts(const MessageSummary::Figures& summary)
{
	std::string text =
	    fmt::format("{} messages: {} down, {} up, {} moved, {} wheel", summary.messages,
	                count_of(summary, "B_MOUSE_DOWN"), count_of(summary, "B_MOUSE_UP"),
	                count_of(summary, "B_MOUSE_MOVED"), count_of(summary, "B_MOUSE_WHEEL_CHANGED"));
	std::vector<std::string> seen;
	if (summary.maxClicks >= 2)
		seen.push_back("double click");
	// Bit 0 is masked out, so a tablet that showed 0x1 alone adds nothing, while 0x3 leaves 0x2
	// and is listed with its whole mask.
	if (summary.buttonsSeen & ~1u)
		seen.push_back(fmt::format("buttons 0x{:x}", summary.buttonsSeen));
	if (summary.eraserSeen)
		seen.push_back("eraser");
	if (summary.tiltSeen)
		seen.push_back("tilt");
	if (summary.wheelSum > 0.0f)
		seen.push_back("wheel");
	if (!seen.empty())
		text += fmt::format("; {}", fmt::join(seen, ", "));
	return text;
}

std::string DemoScreen::Render(const std::vector<Tablet>& tablets, const std::string& picture)
{
	std::string out;
	auto to = std::back_inserter(out);
	fmt::format_to(to, "input-host demo: the add-on drove {} virtual tablet{}, one after the other.\n\n",
	               tablets.size(), tablets.size() == 1 ? "" : "s");
	for (const Tablet& tablet : tablets) {
		// Empty ids win over the counts: such a tablet is not taken, and Works is not asked.
		std::string state =
		    tablet.ids.empty() ? "not taken"
		    : Works(tablet.summary)
		        ? fmt::format("{}, tablet mode {}: works", tablet.ids, tablet.tabletMode ? "on" : "off")
		        : fmt::format("{}, tablet mode {}: NO STROKES", tablet.ids, tablet.tabletMode ? "on" : "off");
		fmt::format_to(to, "{}  ({}, {})\n", tablet.name, PrettyFormatter::ShortDevice(tablet.node), state);
		for (const std::string& line : tablet.excerpt)
			fmt::format_to(to, "{}\n", line);
		fmt::format_to(to, "  {}\n", Counts(tablet.summary));
	}
	out += "\n";
	if (!picture.empty())
		fmt::format_to(to, "The picture of the session: {}\n", picture);
	out += "The whole stream: input-host --demo --format pretty (or text, json)\n";
	return out;
}
