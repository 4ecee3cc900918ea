// A device whose file is a pipe (vusb-attach -), served by the link's own loop on a thread as
// vusb-attach serves it (a report pulled only when the host waits for one): an answer goes
// out before the pull of the next report waits for the writer, each later line answers the
// URB that waits, and stopping the reader ends the loop while it waits, as does the host's
// hang-up.
#include <UsbDeviceModel.h>
#include <VirtualDeviceReader.h>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "UsbipDeviceServer.h"
#include "UsbipLink.h"
#include "UsbipProtocol.h"

namespace {

using platform::usbdevice::UsbDeviceModel;
using platform::usbdevice::VirtualDeviceReader;

void write_all(int fd, const std::string& text)
{
	ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
}

void submit(int fd, uint32 seqnum)
{
	usbip::UsbipCommand command;
	command.seqnum = seqnum;
	command.direction = usbip::kDirIn;
	command.ep = 1;
	command.transferLength = 8;
	std::vector<uint8> bytes;
	usbip::append_cmd_submit(&bytes, command);
	ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// The next answer from the link. The wait is only a guard against a link that never answers
// (it fails the test rather than hanging it); nothing is asserted about time.
usbip::UsbipReturn next_answer(int fd, std::vector<uint8>* received)
{
	for (;;) {
		usbip::UsbipReturn answer;
		size_t taken = 0;
		std::string error;
		if (usbip::decode_return(received->data(), received->size(), true, &answer, &taken, &error) ==
		    usbip::DecodeResult::kCommand) {
			received->erase(received->begin(), received->begin() + long(taken));
			return answer;
		}
		pollfd readable = {fd, POLLIN, 0};
		if (::poll(&readable, 1, 30000) != 1) {
			ADD_FAILURE() << "the link did not answer";
			return {};
		}
		uint8 buffer[256];
		ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
		if (got <= 0) {
			ADD_FAILURE() << "the link closed";
			return {};
		}
		received->insert(received->end(), buffer, buffer + got);
	}
}

TEST(UsbipPipe, AnswersEachReportOnceItsLastByteHasComeAndStopsWhileWaiting)
{
	int pipeFds[2];
	ASSERT_EQ(::pipe(pipeFds), 0);
	// Nothing after the first report: it is whole with its last byte, and the device is there.
	write_all(pipeFds[1], "I: 3 056a 0010\n"
	                      "E: 0.000000 8 02 80 01 00 00 00 00 00\n");
	VirtualDeviceReader reader(pipeFds[0], "pipe");
	std::string error;
	ASSERT_TRUE(reader.ReadDescription(&error)) << error;
	ASSERT_TRUE(reader.IsStream());
	UsbDeviceModel model(reader.Description(), reader.Reports());
	usbip::UsbipDeviceServer server(&model, {true, -EPROTO, true}); // as AttachedDevice serves a stream
	int pair[2];
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
	int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	usbip::UsbipLink link(pair[0], &server);
	usbip::UsbipLink::State outcome = usbip::UsbipLink::State::kOpen;
	std::thread serving([&] { outcome = link.Run(stopFd, false); });

	std::vector<uint8> received;
	submit(pair[1], 1);
	usbip::UsbipReturn first = next_answer(pair[1], &received);
	EXPECT_EQ(first.seqnum, 1u);
	EXPECT_EQ(first.data, (std::vector<uint8>{0x02, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));

	// The writer's next report, and nothing after it: answered without waiting for another line.
	submit(pair[1], 2);
	write_all(pipeFds[1], "E: 0.000000 8 02 80 02 00 00 00 00 00\n");
	usbip::UsbipReturn second = next_answer(pair[1], &received);
	EXPECT_EQ(second.seqnum, 2u);
	EXPECT_EQ(second.data, (std::vector<uint8>{0x02, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));

	// A report over two lines, the second written after the transfer was asked for.
	submit(pair[1], 3);
	write_all(pipeFds[1], "E: 0.000000 8 02 80 03\n");
	write_all(pipeFds[1], "04 05 06 07 08\n");
	usbip::UsbipReturn third = next_answer(pair[1], &received);
	EXPECT_EQ(third.seqnum, 3u);
	EXPECT_EQ(third.data, (std::vector<uint8>{0x02, 0x80, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));

	// The loop now waits for the writer's next line; stopping the reader (as vusb-attach's
	// Stop does) ends it.
	submit(pair[1], 4);
	reader.Stop();
	uint64_t one = 1;
	ASSERT_EQ(::write(stopFd, &one, sizeof(one)), ssize_t(sizeof(one)));
	serving.join();
	EXPECT_EQ(outcome, usbip::UsbipLink::State::kStopped);
	EXPECT_EQ(server.Sent(), 3u);

	for (int fd : {pipeFds[0], pipeFds[1], pair[0], pair[1], stopFd})
		::close(fd);
}

// The kernel lets the device go (closes its end of the link) while the device waits for its
// writer's next report: the link ends as closed, without a word from the writer. The wait is
// only a guard against a link that does not end (it fails the test, then stops the reader).
TEST(UsbipPipe, AHostThatHangsUpEndsTheLinkWhileTheReportWaitsForItsWriter)
{
	int pipeFds[2];
	ASSERT_EQ(::pipe(pipeFds), 0);
	write_all(pipeFds[1], "I: 3 056a 0010\n"
	                      "E: 0.000000 8 02 80 01 00 00 00 00 00\n");
	VirtualDeviceReader reader(pipeFds[0], "pipe");
	std::string error;
	ASSERT_TRUE(reader.ReadDescription(&error)) << error;
	UsbDeviceModel model(reader.Description(), reader.Reports());
	usbip::UsbipServerOptions options;
	options.pullWhenAsked = true; // as AttachedDevice serves a stream
	usbip::UsbipDeviceServer server(&model, options);
	int pair[2];
	ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
	int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	int doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	usbip::UsbipLink link(pair[0], &server);
	usbip::UsbipLink::State outcome = usbip::UsbipLink::State::kOpen;
	std::thread serving([&] {
		outcome = link.Run(stopFd, false);
		uint64_t one = 1;
		[[maybe_unused]] ssize_t written = ::write(doneFd, &one, sizeof(one));
	});

	std::vector<uint8> received;
	submit(pair[1], 1);
	EXPECT_EQ(next_answer(pair[1], &received).seqnum, 1u);
	submit(pair[1], 2); // its report waits for the writer, who writes nothing more
	::close(pair[1]);

	pollfd done = {doneFd, POLLIN, 0};
	if (::poll(&done, 1, 10000) != 1) {
		ADD_FAILURE() << "the link did not end when its peer hung up";
		reader.Stop();
		uint64_t one = 1;
		EXPECT_EQ(::write(stopFd, &one, sizeof(one)), ssize_t(sizeof(one)));
	}
	serving.join();
	EXPECT_EQ(outcome, usbip::UsbipLink::State::kClosed);
	EXPECT_EQ(server.Sent(), 1u);

	for (int fd : {pipeFds[0], pipeFds[1], pair[0], stopFd, doneFd})
		::close(fd);
}

} // namespace
