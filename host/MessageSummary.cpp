/*
 * Folds each message into running maxima, ORed flags and sums as it arrives, keeping no message; a
 * field that a message lacks leaves its figure as it was.
 */
#include "MessageSummary.h"

#include <Message.h>

#include <algorithm>
#include <cmath>

#include "MessageWriter.h"

void MessageSummary::Consume(const BMessage& message)
{
	std::lock_guard<std::mutex> guard(fLock);
	Figures& f = fFigures;
	f.messages++;
	f.counts[what_name_of(message.what)]++;
	int32 value;
	float number;
	if (message.FindInt32("buttons", &value) == B_OK)
		f.buttonsSeen |= uint32(value);
	if (message.FindInt32("clicks", &value) == B_OK)
		f.maxClicks = std::max(f.maxClicks, value);
	if (message.FindInt32("be:tablet_eraser", &value) == B_OK && value != 0)
		f.eraserSeen = true;
	if (message.FindFloat("be:tablet_pressure", &number) == B_OK)
		f.maxPressure = std::max(f.maxPressure, number);
	if ((message.FindFloat("be:tablet_tilt_x", &number) == B_OK && number != 0.0f) ||
	    (message.FindFloat("be:tablet_tilt_y", &number) == B_OK && number != 0.0f))
		f.tiltSeen = true;
	// Magnitudes are added, so that turns of +1 and -1 give 2 rather than cancel out.
	if (message.FindFloat("be:wheel_delta_y", &number) == B_OK)
		f.wheelSum += std::fabs(number);
	float x, y;
	if (message.FindFloat("x", &x) == B_OK && message.FindFloat("y", &y) == B_OK) {
		// The first position seeds both ends: x = 0.4 gives 0.4 to 0.4, where the initial zeros
		// would give 0 to 0.4.
		if (!f.havePosition) {
			f.minX = f.maxX = x;
			f.minY = f.maxY = y;
			f.havePosition = true;
		}
		f.minX = std::min(f.minX, x);
		f.maxX = std::max(f.maxX, x);
		f.minY = std::min(f.minY, y);
		f.maxY = std::max(f.maxY, y);
	}
}

MessageSummary::Figures MessageSummary::Take()
{
	std::lock_guard<std::mutex> guard(fLock);
	Figures figures = std::move(fFigures);
	// A move only copies the plain numbers and flags, so without this reset they would carry over
	// into the next stretch.
	fFigures = Figures();
	return figures;
}
