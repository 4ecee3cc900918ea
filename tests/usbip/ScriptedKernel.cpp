/*
 * Plays the kernel's end of a USB/IP link in one thread. Each command is encoded to bytes, sent
 * down the socketpair, and followed by one turn of the link, so that by the time the call returns
 * the server has had its chance to answer. Answers collect in fReceived until a caller decodes
 * them one at a time, in the order sent. Time moves only through fNow, so a report due later needs
 * SetTime and then Pump.
 */
#include "ScriptedKernel.h"

#include <VirtualDeviceFile.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

using namespace platform::usbdevice;

ScriptedKernel::ScriptedKernel(const std::string& file, usbip::UsbipServerOptions options)
{
	VirtualDeviceContents contents;
	std::string error;
	EXPECT_TRUE(parse_virtual_device(file, "dev.vusb", &contents, &error)) << error;
	auto reports = std::make_unique<MemoryReportSource>(std::move(contents.reports));
	fModel = std::make_unique<UsbDeviceModel>(std::move(contents), std::move(reports));
	_Start(std::move(options));
}

ScriptedKernel::ScriptedKernel(const UsbDeviceDescription& description, std::unique_ptr<ReportSource> source,
                               usbip::UsbipServerOptions options)
    : fModel(std::make_unique<UsbDeviceModel>(description, std::move(source)))
{
	_Start(std::move(options));
}

// Needs fModel in place: the server keeps working on the model through a plain pointer, and the
// link on the server the same way.
void ScriptedKernel::_Start(usbip::UsbipServerOptions options)
{
	fServer = std::make_unique<usbip::UsbipDeviceServer>(fModel.get(), std::move(options));
	int pair[2];
	EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
	fDevice = pair[0];
	fKernel = pair[1];
	::fcntl(fKernel, F_SETFL, ::fcntl(fKernel, F_GETFL) | O_NONBLOCK);
	fLink = std::make_unique<usbip::UsbipLink>(fDevice, fServer.get(), [this] { return fNow; });
}

ScriptedKernel::~ScriptedKernel()
{
	// The link goes first, while its descriptor is still open and the server it points to still
	// exists.
	fLink.reset();
	::close(fDevice);
	::close(fKernel);
}

usbip::UsbipLink::State ScriptedKernel::Write(const std::vector<uint8>& bytes)
{
	size_t written = 0;
	while (written < bytes.size()) {
		// Nothing reads the other end until Pump below, so bytes beyond what the socket buffer
		// holds fail here instead of blocking. MSG_NOSIGNAL turns a closed peer into an error
		// rather than a SIGPIPE that would end the test run.
		ssize_t sent = ::send(fKernel, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
		if (sent <= 0) {
			ADD_FAILURE() << "the link takes no more bytes";
			break;
		}
		written += size_t(sent);
	}
	return Pump();
}

usbip::UsbipLink::State ScriptedKernel::Pump()
{
	return fLink->Pump();
}

void ScriptedKernel::Control(uint32 seqnum, uint8 requestType, uint8 request, uint16 value, uint16 index,
                             uint16 length, const std::vector<uint8>& out, std::optional<bool> pipeIn)
{
	usbip::UsbipCommand command;
	command.seqnum = seqnum;
	command.devid = 0x00010002;
	// With requestType 0x21 and pipeIn true the header says IN while the setup packet still says
	// OUT.
	command.direction = pipeIn.value_or((requestType & 0x80) != 0) ? usbip::kDirIn : usbip::kDirOut;
	command.ep = 0;
	command.transferLength = length;
	// USB sends setup words low byte first: value 0x0302 becomes 02 03.
	uint8 setup[8] = {requestType,         request,           uint8(value & 0xff),  uint8(value >> 8),
	                  uint8(index & 0xff), uint8(index >> 8), uint8(length & 0xff), uint8(length >> 8)};
	std::copy(setup, setup + 8, command.setup);
	command.data = out;
	std::vector<uint8> bytes;
	usbip::append_cmd_submit(&bytes, command);
	Write(bytes);
}

void ScriptedKernel::Submit(uint32 seqnum, uint32 ep, bool in, uint32 length, const std::vector<uint8>& out)
{
	usbip::UsbipCommand command;
	command.seqnum = seqnum;
	command.devid = 0x00010002;
	command.direction = in ? usbip::kDirIn : usbip::kDirOut;
	command.ep = ep;
	command.transferLength = length;
	command.data = out;
	std::vector<uint8> bytes;
	usbip::append_cmd_submit(&bytes, command);
	Write(bytes);
}

void ScriptedKernel::Unlink(uint32 seqnum, uint32 unlinkSeqnum)
{
	std::vector<uint8> bytes;
	usbip::append_cmd_unlink(&bytes, seqnum, unlinkSeqnum);
	Write(bytes);
}

void ScriptedKernel::_Fill()
{
	uint8 buffer[4096];
	for (;;) {
		ssize_t got = ::recv(fKernel, buffer, sizeof(buffer), 0);
		if (got <= 0)
			return;
		fReceived.insert(fReceived.end(), buffer, buffer + got);
	}
}

std::optional<usbip::UsbipReturn> ScriptedKernel::TryAnswer(bool inDirection)
{
	_Fill();
	usbip::UsbipReturn answer;
	size_t taken = 0;
	std::string error;
	// The caller must give the direction of the submitted URB. An 18-byte IN answer read as OUT
	// would leave its data to be taken for the next header.
	usbip::DecodeResult result =
	    usbip::decode_return(fReceived.data(), fReceived.size(), inDirection, &answer, &taken, &error);
	if (result == usbip::DecodeResult::kMalformed)
		ADD_FAILURE() << "malformed answer: " << error;
	// A partial answer stays in fReceived, and a later call completes it.
	if (result != usbip::DecodeResult::kCommand)
		return std::nullopt;
	fReceived.erase(fReceived.begin(), fReceived.begin() + long(taken));
	return answer;
}

usbip::UsbipReturn ScriptedKernel::Answer(bool inDirection)
{
	std::optional<usbip::UsbipReturn> answer = TryAnswer(inDirection);
	if (!answer) {
		ADD_FAILURE() << "no answer";
		return {};
	}
	return *answer;
}

size_t ScriptedKernel::Unread()
{
	_Fill();
	return fReceived.size();
}
