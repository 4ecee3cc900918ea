/*
 * Cuts a stream at newlines, holding the unfinished tail in fPartial between calls.
 */
#include "LineSplitter.h"

namespace e2e {

void LineSplitter::Feed(std::string_view chunk, const LineFunction& line)
{
	while (!chunk.empty()) {
		size_t end = chunk.find('\n');
		if (end == std::string_view::npos) {
			fPartial.append(chunk);
			return;
		}
		if (fPartial.empty()) {
			line(chunk.substr(0, end));
		} else {
			fPartial.append(chunk.substr(0, end));
			// The view is good only until clear(), so line() must copy what it keeps.
			line(fPartial);
			fPartial.clear();
		}
		chunk.remove_prefix(end + 1);
	}
}

void LineSplitter::Finish(const LineFunction& line)
{
	// Empty after a final '\n', so no extra line comes out.
	if (!fPartial.empty()) {
		line(fPartial);
		fPartial.clear();
	}
}

} // namespace e2e
