// OutputChannel: the descriptor the messages are written to, made ready for writes that
// never wait for a reader.
//
// A pipe, FIFO or terminal (anything a reader may stop taking) is opened anew through
// /proc/self/fd with O_NONBLOCK: a descriptor of our own, so the flags of the one we were
// given, which the shell and other processes share, stay as they are. Where that cannot be
// done (another owner's pipe, no /proc), O_NONBLOCK is set on the given descriptor and put
// back at exit (ExitCleanup). A socket is written with MSG_DONTWAIT. A regular file or a
// block device is written as it is: such writes do not wait for a reader.
//
// Threads: the object belongs to the main thread; Write may be called from any thread (each
// call is one system call).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

class OutputChannel {
public:
	// fd: the descriptor to write to (standard output); it stays open.
	explicit OutputChannel(int fd);
	~OutputChannel();
	OutputChannel(const OutputChannel&) = delete;
	OutputChannel& operator=(const OutputChannel&) = delete;

	// The descriptor to poll for POLLOUT.
	int FD() const { return fFD; }
	// Whether a write may find no room (EAGAIN): a pipe, a FIFO, a socket, a terminal.
	bool MayStall() const { return fMayStall; }
	// The largest write that the descriptor takes whole or not at all (PIPE_BUF for pipes and
	// FIFOs), or 0 when a write may be cut anywhere.
	size_t WholeWriteLimit() const { return fWholeLimit; }

	// One write: the bytes written, or a negative errno value (-EAGAIN when there is no room).
	ssize_t Write(const char* data, size_t size);

private:
	int fFD;
	int fOwnFD = -1;
	bool fSocket = false;
	bool fMayStall = false;
	size_t fWholeLimit = 0;
	int fRestoreFlags = -1;
};
