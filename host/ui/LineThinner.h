// LineThinner: leaves out the positions of a line that a drawing would not show. A pen at 200
// reports a second that rests, hovers in place or moves slowly moves a fraction of a pixel per
// report; drawn as a segment each, every one costs the drawing a join (an hour of a pen circling
// slowly took half a second to draw). The thinner draws to a position only when the segment to
// the position after it would pass farther than kTolerance from it or from a position left out
// before it, and leaves out at most kMostLeftOut positions in a row (which bounds the work per
// position).
//
// Pure: positions in, the positions to draw to out, in the units of the drawing (pixels).
#pragma once

#include <cstddef>
#include <vector>

class LineThinner {
public:
	static constexpr double kTolerance = 0.25;
	static constexpr size_t kMostLeftOut = 16;

	struct Spot {
		double x, y;
	};

	// Starts a line at start (the drawing's current point); whatever was pending is forgotten.
	void Start(const Spot& start);
	// The line goes on to p. True when the drawing must go on to *drawTo (a position before p)
	// first.
	bool Add(const Spot& p, Spot* drawTo);
	// The line ends: true when the drawing must still go on to *drawTo (its last position).
	bool Finish(Spot* drawTo);

private:
	Spot fDrawnTo{};
	bool fHasNext = false;
	Spot fNext{};
	std::vector<Spot> fLeftOut; // between fDrawnTo and fNext
};
