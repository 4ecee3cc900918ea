// MessageSummary: what the messages of one stretch of time showed (the demo's summary per
// tablet): counts per kind, the range of the position, the highest pressure, and whether a
// double click, buttons beyond the tip, the eraser, tilt and the wheel were seen.
//
// Threads: Consume from the polling threads, Take from the main thread; one mutex.
#pragma once

#include <SupportDefs.h>

#include <map>
#include <mutex>
#include <string>

#include "MessageSink.h"

class MessageSummary : public MessageSink {
public:
	struct Figures {
		std::map<std::string, uint64> counts; // per what name
		uint64 messages = 0;
		int32 maxClicks = 0;
		uint32 buttonsSeen = 0;
		float maxPressure = 0.0f;
		bool eraserSeen = false;
		bool tiltSeen = false;
		float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f;
		bool havePosition = false;
		float wheelSum = 0.0f;
	};

	void Consume(const BMessage& message) override;
	// The figures since the last call, which starts a new stretch.
	Figures Take();

private:
	std::mutex fLock;
	Figures fFigures;
};
