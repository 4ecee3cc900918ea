/*
 * Holds back the newest position of a line and releases it for drawing only once the next one
 * shows that it matters. Start opens a line, Add feeds it, and Finish hands out the position still
 * held.
 */
#include "LineThinner.h"

#include <algorithm>

namespace {

// The square of the distance from p to the segment from a to b.
double distance_squared(const LineThinner::Spot& p, const LineThinner::Spot& a, const LineThinner::Spot& b)
{
	double dx = b.x - a.x, dy = b.y - a.y;
	double length = dx * dx + dy * dy;
	// A segment of no length counts as the point a, which avoids dividing by zero.
	double t = length > 0.0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length, 0.0, 1.0) : 0.0;
	double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
	return ex * ex + ey * ey;
}

} // namespace

void LineThinner::Start(const Spot& start)
{
	fDrawnTo = start;
	fHasNext = false;
	fLeftOut.clear();
}

bool LineThinner::Add(const Spot& p, Spot* drawTo)
{
	bool draw = false;
	if (fHasNext) {
		const double most = kTolerance * kTolerance;
		// The straight line to p must pass near every position it would skip, not just the newest,
		// or small errors would add up.
		bool near = fLeftOut.size() < kMostLeftOut && distance_squared(fNext, fDrawnTo, p) <= most;
		for (size_t i = 0; near && i < fLeftOut.size(); i++)
			near = distance_squared(fLeftOut[i], fDrawnTo, p) <= most;
		if (near) {
			fLeftOut.push_back(fNext);
		} else {
			*drawTo = fNext;
			fDrawnTo = fNext;
			fLeftOut.clear();
			draw = true;
		}
	}
	fNext = p;
	fHasNext = true;
	return draw;
}

bool LineThinner::Finish(Spot* drawTo)
{
	if (!fHasNext)
		return false;
	*drawTo = fNext;
	fDrawnTo = fNext;
	fHasNext = false;
	fLeftOut.clear();
	return true;
}
