// The bundled virtual tablets that --demo plays, built into the program from recordings/.
#pragma once

#include <cstddef>

struct EmbeddedRecording {
	const char* fileName; // as in recordings/, for people
	const char* contents;
	size_t size;
};

extern const EmbeddedRecording kEmbeddedRecordings[];
extern const size_t kEmbeddedRecordingCount;
