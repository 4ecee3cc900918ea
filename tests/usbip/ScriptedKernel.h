// The kernel's side of a USB/IP link for tests: a device model made from the text of a virtual
// device file, served by a UsbipDeviceServer over a UsbipLink on one end of a socketpair,
// driven turn by turn (UsbipLink::Pump) on a clock the test sets. The test writes commands
// to the other end as vhci-hcd does and reads the answers back.
//
//   ScriptedKernel kernel("I: 3 056a 0010\nE: 0.000000 8 02 ...\n");
//   kernel.Control(1, 0x80, 0x06, 0x0100, 0, 18);        // GET_DESCRIPTOR device
//   usbip::UsbipReturn answer = kernel.Answer(true);     // RET_SUBMIT with 18 bytes
//
// Threads: the test's only; nothing blocks (the socket ends are non-blocking).
#pragma once

#include <SupportDefs.h>
#include <UsbDeviceModel.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UsbipDeviceServer.h"
#include "UsbipLink.h"
#include "UsbipProtocol.h"

class ScriptedKernel {
public:
	explicit ScriptedKernel(const std::string& file, usbip::UsbipServerOptions options = {});
	// A device described elsewhere (a VirtualDeviceReader's), its reports from source.
	ScriptedKernel(const platform::usbdevice::UsbDeviceDescription& description,
	               std::unique_ptr<platform::usbdevice::ReportSource> source,
	               usbip::UsbipServerOptions options);
	~ScriptedKernel();
	ScriptedKernel(const ScriptedKernel&) = delete;
	ScriptedKernel& operator=(const ScriptedKernel&) = delete;

	// The link's clock, in microseconds.
	void SetTime(bigtime_t now) { fNow = now; }

	// Writes a CMD_SUBMIT for a control transfer (OUT data given in out) and lets the link
	// turn once. The header's direction is bmRequestType's unless pipeIn says otherwise (a
	// driver that gives the wrong pipe); OUT data goes with an OUT header only.
	void Control(uint32 seqnum, uint8 requestType, uint8 request, uint16 value, uint16 index, uint16 length,
	             const std::vector<uint8>& out = {}, std::optional<bool> pipeIn = std::nullopt);
	// Writes a CMD_SUBMIT on an endpoint (number, IN or OUT) and lets the link turn once.
	void Submit(uint32 seqnum, uint32 ep, bool in, uint32 length, const std::vector<uint8>& out = {});
	void Unlink(uint32 seqnum, uint32 unlinkSeqnum);
	// Writes raw bytes and lets the link turn once.
	usbip::UsbipLink::State Write(const std::vector<uint8>& bytes);
	// Lets the link turn once (after SetTime).
	usbip::UsbipLink::State Pump();

	// The next whole answer, if one is there; inDirection: whether a RET_SUBMIT carries data.
	std::optional<usbip::UsbipReturn> TryAnswer(bool inDirection);
	// The next answer, a gtest failure (and an empty answer) when none is there.
	usbip::UsbipReturn Answer(bool inDirection);
	// How many bytes the link has written that no answer took yet.
	size_t Unread();

	usbip::UsbipDeviceServer& Server() { return *fServer; }
	platform::usbdevice::UsbDeviceModel& Model() { return *fModel; }

private:
	void _Start(usbip::UsbipServerOptions options);
	void _Fill();

	std::unique_ptr<platform::usbdevice::UsbDeviceModel> fModel;
	std::unique_ptr<usbip::UsbipDeviceServer> fServer;
	std::unique_ptr<usbip::UsbipLink> fLink;
	int fDevice = -1; // the server's end
	int fKernel = -1; // ours
	bigtime_t fNow = 0;
	std::vector<uint8> fReceived;
};
