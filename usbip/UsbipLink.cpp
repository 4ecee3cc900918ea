/*
 * Moves bytes between a non-blocking socket and a UsbipDeviceServer. Each turn drains the socket
 * into Receive, calls Advance for the reports that are due, then sends what lies in Output, so
 * answers queued by the first two steps can leave in the same turn. Run repeats such turns and
 * sleeps in ppoll between them. The watcher thread shares the socket number with the link's thread
 * and calls nothing of the server but EndPulls.
 */
#include "UsbipLink.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

namespace usbip {

namespace {

// Watches a socket on a thread of its own until the peer hangs up, then ends the server's
// pulls; ends at once when destroyed.
class HangUpWatch {
public:
	// Without an eventfd no thread is started, since nothing could wake its endless poll for the
	// join.
	HangUpWatch(int socket, UsbipDeviceServer* server) : fQuit(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
	{
		if (fQuit >= 0)
			fThread = std::thread([this, socket, server] { _Watch(socket, server); });
	}
	~HangUpWatch()
	{
		if (fThread.joinable()) {
			// Makes fQuit readable, which wakes the poll. The join comes before the close so that
			// the thread cannot poll a closed descriptor.
			uint64_t one = 1;
			[[maybe_unused]] ssize_t written = ::write(fQuit, &one, sizeof(one));
			fThread.join();
		}
		if (fQuit >= 0)
			::close(fQuit);
	}
	HangUpWatch(const HangUpWatch&) = delete;
	HangUpWatch& operator=(const HangUpWatch&) = delete;

private:
	void _Watch(int socket, UsbipDeviceServer* server) const
	{
		for (;;) {
			// POLLRDHUP alone: the data the peer sends is the link's, and not waited for here.
			pollfd fds[2] = {{socket, POLLRDHUP, 0}, {fQuit, POLLIN, 0}};
			int ready = ::poll(fds, 2, -1);
			if (ready < 0 && errno == EINTR)
				continue;
			// POLLNVAL must end the loop: poll would report it again at once, and the thread would
			// spin.
			if (ready < 0 || (fds[1].revents & POLLIN) != 0 || (fds[0].revents & POLLNVAL) != 0)
				return;
			// POLLHUP and POLLERR are reported by poll without being asked for.
			if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
				server->EndPulls();
				return;
			}
		}
	}

	int fQuit;
	std::thread fThread;
};

} // namespace

bigtime_t monotonic_microseconds()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return bigtime_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

UsbipLink::UsbipLink(int socket, UsbipDeviceServer* server, Clock clock)
    : fSocket(socket), fServer(server), fClock(std::move(clock))
{
	// _Read loops until recv says EAGAIN; on a blocking socket that last recv would wait.
	int flags = fcntl(fSocket, F_GETFL);
	if (flags >= 0)
		fcntl(fSocket, F_SETFL, flags | O_NONBLOCK);
}

UsbipLink::State UsbipLink::_Read()
{
	uint8 buffer[16384];
	for (;;) {
		ssize_t got = ::recv(fSocket, buffer, sizeof(buffer), 0);
		if (got > 0) {
			if (!fServer->Receive(buffer, size_t(got), fClock())) {
				fError = "malformed USB/IP stream: " + fServer->Error();
				return State::kFailed;
			}
			continue;
		}
		if (got == 0)
			return State::kClosed;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return State::kOpen;
		if (errno == ECONNRESET)
			return State::kClosed;
		fError = "reading the link: " + std::generic_category().message(errno);
		return State::kFailed;
	}
}

UsbipLink::State UsbipLink::_Write()
{
	std::vector<uint8>& output = fServer->Output();
	size_t written = 0;
	while (written < output.size()) {
		// MSG_NOSIGNAL turns a vanished peer into EPIPE here instead of a SIGPIPE that would end
		// the process.
		ssize_t sent = ::send(fSocket, output.data() + written, output.size() - written, MSG_NOSIGNAL);
		if (sent > 0) {
			written += size_t(sent);
			continue;
		}
		if (sent < 0 && errno == EINTR)
			continue;
		if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		output.erase(output.begin(), output.begin() + long(written));
		if (sent < 0 && (errno == EPIPE || errno == ECONNRESET))
			return State::kClosed;
		fError = "writing the link: " + std::generic_category().message(errno);
		return State::kFailed;
	}
	// Only what was sent goes: if the socket takes 60 of 100 bytes, the other 40 stay in front for
	// the next turn, and Run asks for POLLOUT.
	output.erase(output.begin(), output.begin() + long(written));
	return State::kOpen;
}

UsbipLink::State UsbipLink::Pump()
{
	State state = _Read();
	if (state == State::kFailed)
		return state;
	fServer->Advance(fClock());
	State written = _Write();
	if (written != State::kOpen)
		return written;
	// A peer that closed its sending side may still read, so kClosed from _Read is returned only
	// after the answers were written.
	return state;
}

UsbipLink::State UsbipLink::Run(int stopFd, bool untilUsedUp)
{
	// Declared outside the loop so that its destructor joins the thread on every return.
	std::optional<HangUpWatch> watch;
	if (fServer->PullMayWait())
		watch.emplace(fSocket, fServer);
	for (;;) {
		State state = Pump();
		if (state != State::kOpen)
			return state;
		if (untilUsedUp && fServer->ReportsUsedUp())
			return State::kUsedUp;
		timespec timeout = {0, 0};
		timespec* wait = nullptr;
		bigtime_t deadline = fServer->NextDeadline();
		if (deadline != kNoDeadline) {
			// A deadline already past gives 0, a poll that returns at once; a far one is cut to 60
			// seconds, after which an idle turn is harmless. 1500000 becomes 1 s and 500000000 ns.
			bigtime_t left = std::clamp<bigtime_t>(deadline - fClock(), 0, 60 * 1000000LL);
			timeout = {time_t(left / 1000000), long(left % 1000000) * 1000};
			wait = &timeout;
		}
		short socketEvents = POLLIN | (fServer->Output().empty() ? 0 : POLLOUT);
		pollfd fds[2] = {{fSocket, socketEvents, 0}, {stopFd, POLLIN, 0}};
		int ready = ::ppoll(fds, stopFd >= 0 ? 2 : 1, wait, nullptr);
		if (ready < 0 && errno != EINTR) {
			fError = "waiting on the link: " + std::generic_category().message(errno);
			return State::kFailed;
		}
		// After EINTR revents still holds its initial 0, so the loop just takes another turn.
		if (stopFd >= 0 && (fds[1].revents & POLLIN) != 0)
			return State::kStopped;
	}
}

} // namespace usbip
