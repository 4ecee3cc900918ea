// A USB/IP device server on one end of a connected stream socket: reads the host
// controller's bytes, lets the server (UsbipDeviceServer.h) answer and make its reports, and
// writes the answers. The socket is made non-blocking; writes that the peer cannot take yet
// wait in the server's output.
//
// Threads: one thread at a time; Run blocks in poll until the link ends, the stop descriptor
// becomes readable, or (when asked) the reports are used up. Pump never waits (tests drive a
// link over a socketpair with it, turn by turn, with their own clock) unless the server's
// pull does. While the server's pull may wait for a writer (a pipe), Run keeps a second
// thread that watches the socket for the peer's hang-up and then ends the server's pulls
// (UsbipDeviceServer::EndPulls): a host that lets the device go while its reports wait for
// their writer ends the link at once. It is joined before Run returns.
#pragma once

#include <SupportDefs.h>

#include <functional>
#include <string>

#include "UsbipDeviceServer.h"

namespace usbip {

// Monotonic microseconds.
bigtime_t monotonic_microseconds();

class UsbipLink {
public:
	using Clock = std::function<bigtime_t()>;

	// The socket is not taken (the caller closes it).
	UsbipLink(int socket, UsbipDeviceServer* server, Clock clock = monotonic_microseconds);

	enum class State {
		kOpen,
		kClosed,  // the peer closed the link (the host controller detached the device)
		kFailed,  // a socket error or a malformed stream: Error() says which
		kStopped, // the stop descriptor became readable
		kUsedUp,  // the reports are used up (Run with untilUsedUp)
	};

	// One turn, without waiting: reads what the socket holds, answers, makes the reports that
	// are due, writes what the socket takes.
	State Pump();
	// Turns until the link ends, stopFd (may be -1) is readable, or, with untilUsedUp, the
	// server's reports are used up; waits in poll up to the server's next deadline.
	State Run(int stopFd, bool untilUsedUp);

	const std::string& Error() const { return fError; }

private:
	State _Read();
	State _Write();

	int fSocket;
	UsbipDeviceServer* fServer;
	Clock fClock;
	std::string fError;
};

} // namespace usbip
