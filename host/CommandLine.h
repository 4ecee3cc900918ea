// CommandLine: input-host's options, their help and their checks (CLI11). A new option is a
// field of HostOptions and a few lines in CommandLine.cpp.
#pragma once

#include "HostOptions.h"

class CommandLine {
public:
	// Parses the arguments into *options. False when the program should end at once (help,
	// or a usage error, already reported), with *exitStatus the status to end with.
	static bool Parse(int argc, char** argv, HostOptions* options, int* exitStatus);
};
