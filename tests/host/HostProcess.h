// HostProcess: runs the input-host binary with pipes on its standard output and error, for
// end-to-end tests. Reading, waiting and signalling are bounded by real-time deadlines.
//
// Threads: one object belongs to one test thread; no threads of its own. Every wait polls
// the pipes with a deadline, so nothing blocks longer than the timeout given.
#pragma once

#include <SupportDefs.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestFiles.h"

class HostProcess {
public:
	HostProcess() = default;
	~HostProcess(); // kills a process that still runs
	HostProcess(const HostProcess&) = delete;
	HostProcess& operator=(const HostProcess&) = delete;

	// The input-host of this build directory.
	static std::string Binary();
	static std::string BinDir();

	// How to start it, beyond the arguments.
	struct Launch {
		std::vector<std::string> arguments;
		// Added to (or replacing in) the environment.
		std::map<std::string, std::string> environment;
		// Standard input: a path to open (a FIFO is opened without waiting), or /dev/null.
		std::string input;
		// Descriptors to leave closed in the program (0, 1, 2): instead of the pipes.
		std::vector<int> closed;
		// Standard output or error to a file instead of the pipe (/dev/full).
		std::string outputFile;
		std::string errorFile;
		// Standard error into the standard output pipe (2>&1).
		bool errorToOutput = false;
		// The room of the standard output pipe in bytes (0: the system's).
		int outputPipeSize = 0;
		// RLIMIT_NOFILE and RLIMIT_AS for the program (0: as they are).
		long openFiles = 0;
		long addressSpaceKiB = 0;
		// RLIMIT_FSIZE in bytes (0: as it is): a write past it is cut short, the next one fails
		// with EFBIG, as on a disk that fills up.
		long fileSizeBytes = 0;
		// Standard output a pipe whose reader has gone already (its writes fail with EPIPE).
		bool outputReaderGone = false;
	};

	// Starts bin/input-host with the arguments; false when it could not be started.
	bool Start(const std::vector<std::string>& arguments);
	bool Start(const Launch& launch);
	pid_t Pid() const { return fPid; }
	// Reads the output until condition(stdout so far) holds or the timeout passes.
	bool ReadUntil(const std::function<bool(const std::string&)>& condition,
	               std::chrono::milliseconds timeout);
	// Waits until the program itself runs (the launcher has run input-host-main, with the
	// signals it handles blocked): a signal sent from then on is the program's to handle,
	// whereas one sent in the microseconds of the launcher's own exec takes its default
	// action. False when it ended first or the timeout passed.
	bool WaitUntilRunning(std::chrono::milliseconds timeout);
	// Waits until the launcher has blocked the signals the program handles (its first act):
	// from then on a signal is the program's to handle. False when it ended first or the
	// timeout passed.
	bool WaitUntilSignalsBlocked(std::chrono::milliseconds timeout);
	// Likewise until condition(stderr so far) holds.
	bool ReadErrorUntil(const std::function<bool(const std::string&)>& condition,
	                    std::chrono::milliseconds timeout);
	// Likewise, leaving standard output unread (a reader that has stalled).
	bool ReadErrorWithoutReadingOutputUntil(const std::function<bool(const std::string&)>& condition,
	                                        std::chrono::milliseconds timeout);
	// Lines of standard output read so far.
	size_t CountLines() const;
	bool WaitForLines(size_t count, std::chrono::milliseconds timeout);
	void Signal(int signal);
	// Reads what is there and looks whether the process has ended, without waiting; true
	// once it has (then Wait gives its status at once).
	bool Poll();
	// The reader of the output goes away (as head does once it has its lines).
	void CloseOutput();
	// Waits until the process ends, reading only its standard error (a reader of the output
	// that has stopped); its exit status as Wait gives it, then the output left in the pipe
	// is read.
	int WaitWithoutReadingOutput(std::chrono::milliseconds timeout);
	// The time from the last Signal to the end the last Wait saw, in microseconds (-1 when
	// unknown).
	long long StopMicroseconds() const { return fStopMicroseconds; }
	// Reads everything until the process ends; its exit status, or -1 when it did not end
	// in time (it is then killed), or 128 + the signal that ended it.
	int Wait(std::chrono::milliseconds timeout);

	const std::string& Out() const { return fOut; }
	const std::string& Err() const { return fErr; }

	struct Result {
		int status;
		std::string out;
		std::string err;
	};
	// Runs to the end.
	static Result Run(const std::vector<std::string>& arguments,
	                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
	bool _Pump(std::chrono::steady_clock::time_point deadline, bool readOutput = true);
	// Pumps both streams (standard error alone without readOutput) until condition(*text) holds
	// (text: fOut or fErr) or the timeout passes.
	bool _PumpUntil(const std::string* text, const std::function<bool(const std::string&)>& condition,
	                std::chrono::milliseconds timeout, bool readOutput = true);
	bool _Reap(int* status);
	// Wait and WaitWithoutReadingOutput: readOutput false leaves standard output unread until
	// the process has ended.
	int _Wait(std::chrono::milliseconds timeout, bool readOutput);

	int fPid = -1;
	int fOutFD = -1;
	int fErrFD = -1;
	int fStatus = -1;
	std::chrono::steady_clock::time_point fSignalled{};
	long long fStopMicroseconds = -1;
	std::string fOut;
	std::string fErr;
};

// A fresh temporary directory, removed with everything in it.
class ScratchDir {
public:
	ScratchDir();
	~ScratchDir();
	ScratchDir(const ScratchDir&) = delete;
	ScratchDir& operator=(const ScratchDir&) = delete;

	const std::string& Path() const { return fPath; }
	std::string Write(const std::string& name, const std::string& contents) const;

private:
	std::string fPath;
};

std::vector<std::string> split_lines(const std::string& text);
