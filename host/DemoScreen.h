// DemoScreen: what the demo shows a newcomer on a terminal, in one screen, once the bundled
// tablets have played: each tablet (its node, ids, whether tablet mode came on), a short
// excerpt of its stream from its first touch on, the counts of its messages, and where the
// picture of the session is. The whole stream is not shown (--format asks for it).
//
// Pure: Render builds the text from plain values; no threads.
#pragma once

#include <string>
#include <vector>

#include "MessageSummary.h"

class DemoScreen {
public:
	struct Tablet {
		std::string name; // the recording's N: line
		std::string node; // the add-on's path of its node
		std::string ids;  // "056a:0010", empty when it was not taken
		bool tabletMode = false;
		std::vector<std::string> excerpt; // pretty lines
		MessageSummary::Figures summary;
	};

	// picture: its path, empty when none was written.
	static std::string Render(const std::vector<Tablet>& tablets, const std::string& picture);
	// "454 messages: 6 down, 6 up, 442 moved, 0 wheel" and what was seen (double click ...).
	static std::string Counts(const MessageSummary::Figures& summary);
	static bool Works(const MessageSummary::Figures& summary);
};
