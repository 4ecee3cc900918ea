// Splits a byte stream that arrives in chunks of any size into whole lines.
//
// Pure: no threads, no locks, no descriptors. e2e-stamp feeds it what each read() returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace e2e {

class LineSplitter {
public:
	using LineFunction = std::function<void(std::string_view line)>;

	// Calls line() for every line that the chunk completes, without its '\n', in order. A line
	// begun in an earlier chunk is joined with its end in this one.
	void Feed(std::string_view chunk, const LineFunction& line);

	// At the end of the stream: a last line without '\n' is a line all the same.
	void Finish(const LineFunction& line);

	// Bytes of an unfinished line held back.
	size_t Pending() const { return fPartial.size(); }

private:
	std::string fPartial;
};

} // namespace e2e
