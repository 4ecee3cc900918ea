#include "AttachedDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

namespace usbip {

namespace {

void signal_fd(int fd)
{
	uint64_t one = 1;
	[[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof(one));
}

} // namespace

AttachedDevice::AttachedDevice(std::string file, UsbipServerOptions options, bool unplugAfterLast)
    : fFile(std::move(file)), fOptions(std::move(options)), fUnplugAfterLast(unplugAfterLast)
{
}

AttachedDevice::~AttachedDevice()
{
	if (fThread.joinable()) {
		fReader->Stop();
		signal_fd(fStopFd);
		fThread.join();
	}
	for (int fd : {fSocket, fStopFd, fDoneFd, fFd}) {
		if (fd >= 0)
			::close(fd);
	}
}

bool AttachedDevice::Load(std::string* error)
{
	fFd = fFile == "-" ? ::dup(STDIN_FILENO) : ::open(fFile.c_str(), O_RDONLY | O_CLOEXEC);
	if (fFd < 0) {
		*error = fFile + ": " + std::generic_category().message(errno);
		return false;
	}
	fReader = std::make_unique<platform::usbdevice::VirtualDeviceReader>(fFd, fFile);
	if (!fReader->ReadDescription(error))
		return false;
	fModel =
	    std::make_unique<platform::usbdevice::UsbDeviceModel>(fReader->Description(), fReader->Reports());
	UsbipServerOptions options = fOptions;
	options.pullWhenAsked = fReader->IsStream();
	// A malformed line met as a stream is read: said when met, not at the detach.
	options.reportProblem = [](const std::string& line) {
		std::fprintf(stderr, "vusb-attach: %s\n", line.c_str());
	};
	fServer = std::make_unique<UsbipDeviceServer>(fModel.get(), std::move(options));
	return true;
}

bool AttachedDevice::Attach(const VhciController& controller, uint32 devid, std::string* error)
{
	int pair[2];
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
		*error = "socketpair: " + std::generic_category().message(errno);
		return false;
	}
	fSocket = pair[0];
	int kernelEnd = pair[1];
	fStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	fDoneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (fStopFd < 0 || fDoneFd < 0) {
		::close(kernelEnd);
		*error = "eventfd: " + std::generic_category().message(errno);
		return false;
	}
	// Serving first: the kernel asks for the descriptors as soon as the port connects.
	fThread = std::thread([this] { _Serve(); });

	std::vector<int> tried;
	for (int attempt = 0; attempt < 64; attempt++) {
		std::vector<VhciPort> ports;
		if (!controller.Ports(&ports, error))
			break;
		int port = free_full_speed_port(ports, tried);
		if (port < 0) {
			*error = "every full-speed port of the USB/IP virtual host controller is in use";
			break;
		}
		int failure = 0;
		if (controller.Attach(port, kernelEnd, devid, kSpeedFull, &failure)) {
			fPort = port;
			// The kernel holds its own reference to the socket now.
			::close(kernelEnd);
			return true;
		}
		if (failure != EBUSY) {
			*error =
			    "attaching at port " + std::to_string(port) + ": " + std::generic_category().message(failure);
			break;
		}
		tried.push_back(port); // taken meanwhile: the next one
	}
	::close(kernelEnd);
	signal_fd(fStopFd);
	fThread.join();
	return false;
}

bool AttachedDevice::WaitForNumbers(const VhciController& controller, int timeoutMs, int stopFd)
{
	for (int waited = 0;; waited += 20) {
		if (controller.FindDevice(fPort, &fBus, &fDevice))
			return true;
		if (waited >= timeoutMs)
			return false;
		// Neither is read: the caller's loop sees them next.
		pollfd fds[2] = {{fDoneFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
		if (::poll(fds, stopFd >= 0 ? 2 : 1, 20) > 0 && ((fds[0].revents | fds[1].revents) & POLLIN) != 0)
			return controller.FindDevice(fPort, &fBus, &fDevice);
	}
}

void AttachedDevice::_Serve()
{
	UsbipLink link(fSocket, fServer.get());
	UsbipLink::State outcome = link.Run(fStopFd, fUnplugAfterLast);
	fLinkError = link.Error();
	fOutcome.store(outcome);
	signal_fd(fDoneFd);
}

void AttachedDevice::Stop(const VhciController& controller)
{
	if (fStopped)
		return;
	fStopped = true;
	bool kernelClosed = false;
	if (fThread.joinable()) {
		// Whether the serving thread has ended because the kernel closed the link.
		pollfd done = {fDoneFd, POLLIN, 0};
		kernelClosed = ::poll(&done, 1, 0) == 1 && fOutcome.load() == UsbipLink::State::kClosed;
	}
	if (fPort >= 0 && !kernelClosed) {
		int failure = 0;
		controller.Detach(fPort, &failure); // fails harmlessly when the kernel let it go already
	}
	if (fThread.joinable()) {
		// A pipe's reader may be waiting for its writer: it ends too.
		fReader->Stop();
		signal_fd(fStopFd);
		fThread.join();
	}
}

uint64 AttachedDevice::Sent() const
{
	return fServer != nullptr ? fServer->Sent() : 0;
}

uint64 AttachedDevice::Lost() const
{
	return fServer != nullptr ? fServer->Lost() : 0;
}

} // namespace usbip
