// One virtual device file served to the local kernel through vhci-hcd: its model, the
// socket pair whose other end the kernel holds, the port it is attached at, and the thread
// that serves it.
//
// Threads: the object belongs to the main thread of vusb-attach, which calls every method.
// Start begins one serving thread; it runs the link (UsbipLink::Run) until the kernel
// closes the link, the link fails, Stop is called, or (with unplugAfterLast) the reports are
// used up, then writes to Done()'s eventfd and ends; Stop (and the destructor) wakes it and
// joins it. Counts and the link's outcome are read after the join. The serving thread writes
// one line to standard error itself: a malformed line met as a stream is read, when met.
#pragma once

#include <UsbDeviceModel.h>
#include <VirtualDeviceReader.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "UsbipDeviceServer.h"
#include "UsbipLink.h"
#include "VhciController.h"

namespace usbip {

class AttachedDevice {
public:
	AttachedDevice(std::string file, UsbipServerOptions options, bool unplugAfterLast);
	~AttachedDevice();
	AttachedDevice(const AttachedDevice&) = delete;
	AttachedDevice& operator=(const AttachedDevice&) = delete;

	const std::string& File() const { return fFile; }

	// Opens the file and reads its description (a pipe waits for its writer). False with
	// *error set ("<file>:<line>: <reason>" for a malformed file).
	bool Load(std::string* error);
	// Makes the socket pair, starts the serving thread and attaches the device at a free
	// full-speed port of the controller. False with *error set.
	bool Attach(const VhciController& controller, uint32 devid, std::string* error);
	// Waits (serving meanwhile) up to timeoutMs for the kernel to have enumerated the device;
	// less when the link ends first or stopFd (may be -1: none; a signalfd, not read) becomes
	// readable.
	bool WaitForNumbers(const VhciController& controller, int timeoutMs, int stopFd);
	int Port() const { return fPort; }
	int Bus() const { return fBus; }
	int Device() const { return fDevice; }

	// Readable once the serving thread has ended by itself.
	int Done() const { return fDoneFd; }
	// Detaches the device (when the kernel still has it), stops the thread and joins it.
	void Stop(const VhciController& controller);
	bool Stopped() const { return fStopped; }

	// After Stop.
	UsbipLink::State Outcome() const { return fOutcome.load(); }
	const std::string& LinkError() const { return fLinkError; }
	uint64 Sent() const;
	uint64 Lost() const;

private:
	void _Serve();

	const std::string fFile;
	const UsbipServerOptions fOptions;
	const bool fUnplugAfterLast;
	int fFd = -1;
	std::unique_ptr<platform::usbdevice::VirtualDeviceReader> fReader;
	std::unique_ptr<platform::usbdevice::UsbDeviceModel> fModel;
	std::unique_ptr<UsbipDeviceServer> fServer;
	int fSocket = -1; // our end
	int fStopFd = -1; // eventfd: main -> thread
	int fDoneFd = -1; // eventfd: thread -> main
	std::thread fThread;
	int fPort = -1;
	int fBus = 0;
	int fDevice = 0;
	bool fStopped = false;
	std::atomic<UsbipLink::State> fOutcome{UsbipLink::State::kOpen}; // written by the thread
	std::string fLinkError;
};

} // namespace usbip
