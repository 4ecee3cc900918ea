// e2e-usbfs-floor: the least that a program outside the kernel does to hand a tablet's reports
// to a reader, as the floor beside input-host on the real USB stack.
//
//   e2e-usbfs-floor [--libusb] /dev/bus/usb/BBB/DDD > stream
//
// Takes interface 0 of the device from its kernel driver, switches QEMU's tablet to its Wacom
// reports (SET_REPORT of report 2, as the add-on does), keeps kDepth interrupt IN transfers of
// the first interrupt IN endpoint's packet size queued through usbfs, and for each one that
// completes writes one message line of input-host's JSON layout with the report's x (report 2:
// x in bytes 1 and 2, little-endian; be:tablet_x = x / 5040, QEMU's tablet's extent), pauses
// as the add-on's loop does after each report (2500 us), and only then sends the transfer again,
// so that no submission lies between a report and its line's reader (as in input-host). What it
// lacks beside input-host is only input-host: the add-on, libusb, the raw driver and the message.
//
// One thread, blocking in USBDEVFS_REAPURB, at the real-time priority of input-host's polling
// threads (SCHED_RR 5: the kit's priority 104) where it may, so that both are woken alike. With
// --libusb the same transfers go through libusb as input-host's do (the device's descriptor
// wrapped, the thread handling libusb's events, the line written from the transfer's callback):
// what libusb's event handling costs beside a blocking reap. Ends on SIGTERM or SIGINT (status
// 0), or when the device goes away (status 1).
#include <fcntl.h>
#include <libusb.h>
#include <sched.h>
#include <unistd.h>

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "GuestIO.h"

namespace {

constexpr int kDepth = 16;
constexpr long kPauseNs = 2500 * 1000L; // the add-on's pause after each report
constexpr double kExtentX = 5040.0;

volatile sig_atomic_t sStop = 0;

// The first interrupt IN endpoint of the device's descriptors as usbfs gives them (the
// device's, then its active configuration's): its address and packet size.
bool interrupt_in(int fd, unsigned char* address, unsigned* packet)
{
	unsigned char raw[4096];
	ssize_t got = read(fd, raw, sizeof(raw));
	for (ssize_t at = 0; got > 0 && at + 2 <= got && raw[at] >= 2; at += raw[at]) {
		if (raw[at + 1] == USB_DT_ENDPOINT && at + 7 <= got && (raw[at + 2] & USB_DIR_IN) != 0 &&
		    (raw[at + 3] & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_INT) {
			*address = raw[at + 2];
			*packet = unsigned(raw[at + 4]) | unsigned(raw[at + 5]) << 8;
			return *packet > 0;
		}
	}
	return false;
}

// Writes the message line of a report that carries report 2; false when the write failed.
bool write_line(const unsigned char* report, int length)
{
	if (length < 3 || report[0] != 2)
		return true;
	unsigned x = unsigned(report[1]) | unsigned(report[2]) << 8;
	char line[200];
	int n = snprintf(line, sizeof(line),
	                 "{\"what\":\"B_MOUSE_MOVED\",\"fields\":[[\"when\",\"int64\",%lld],"
	                 "[\"be:tablet_x\",\"float\",%.9g]]}\n",
	                 static_cast<long long>(e2e::monotonic_us()), double(float(x / kExtentX)));
	// One line is far below PIPE_BUF: each write is whole.
	if (n <= 0 || write(STDOUT_FILENO, line, size_t(n)) != n) {
		perror("e2e-usbfs-floor: write");
		return false;
	}
	return true;
}

void pause_as_the_add_on_does()
{
	timespec pause = {0, kPauseNs};
	while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR && sStop == 0) {
	}
}

int reap_loop(int fd, unsigned char endpoint, unsigned packet)
{
	std::vector<usbdevfs_urb> urbs(kDepth);
	std::vector<std::vector<unsigned char>> buffers(kDepth, std::vector<unsigned char>(packet));
	for (int i = 0; i < kDepth; i++) {
		urbs[i].type = USBDEVFS_URB_TYPE_INTERRUPT;
		urbs[i].endpoint = endpoint;
		urbs[i].buffer = buffers[i].data();
		urbs[i].buffer_length = int(packet);
		if (ioctl(fd, USBDEVFS_SUBMITURB, &urbs[i]) != 0) {
			perror("e2e-usbfs-floor: submitting");
			return 1;
		}
	}
	while (sStop == 0) {
		usbdevfs_urb* done = nullptr;
		if (ioctl(fd, USBDEVFS_REAPURB, &done) != 0) {
			if (errno == EINTR)
				continue;
			perror("e2e-usbfs-floor: reaping");
			return 1;
		}
		if (done->status == 0 &&
		    !write_line(static_cast<const unsigned char*>(done->buffer), done->actual_length))
			return 1;
		pause_as_the_add_on_does();
		if (ioctl(fd, USBDEVFS_SUBMITURB, done) != 0 && errno != EINTR) {
			perror("e2e-usbfs-floor: submitting again");
			return 1;
		}
	}
	return 0;
}

// libusb's transfers: each callback writes its line and leaves the transfer to be sent again
// after the pause.
struct LibusbLoop {
	std::vector<libusb_transfer*> again;
	int completed = 0;
	bool failed = false;
};

void LIBUSB_CALL libusb_done(libusb_transfer* transfer)
{
	auto* loop = static_cast<LibusbLoop*>(transfer->user_data);
	bool gone = transfer->status == LIBUSB_TRANSFER_NO_DEVICE;
	if (gone || (transfer->status == LIBUSB_TRANSFER_COMPLETED &&
	             !write_line(transfer->buffer, transfer->actual_length)))
		loop->failed = true;
	loop->again.push_back(transfer);
	loop->completed = 1;
}

int libusb_loop(int fd, unsigned char endpoint, unsigned packet)
{
	libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
	libusb_context* context = nullptr;
	libusb_device_handle* handle = nullptr;
	if (libusb_init(&context) != 0 || libusb_wrap_sys_device(context, fd, &handle) != 0) {
		fprintf(stderr, "e2e-usbfs-floor: libusb cannot take the device\n");
		return 1;
	}
	LibusbLoop loop;
	std::vector<std::vector<unsigned char>> buffers(kDepth, std::vector<unsigned char>(packet));
	for (int i = 0; i < kDepth; i++) {
		libusb_transfer* transfer = libusb_alloc_transfer(0);
		if (transfer == nullptr)
			return 1;
		libusb_fill_interrupt_transfer(transfer, handle, endpoint, buffers[i].data(), int(packet),
		                               &libusb_done, &loop, 0);
		if (libusb_submit_transfer(transfer) != 0) {
			fprintf(stderr, "e2e-usbfs-floor: submitting\n");
			return 1;
		}
	}
	while (sStop == 0 && !loop.failed) {
		loop.completed = 0;
		timeval slice = {0, 100000};
		libusb_handle_events_timeout_completed(context, &slice, &loop.completed);
		if (loop.again.empty())
			continue;
		pause_as_the_add_on_does();
		for (libusb_transfer* transfer : loop.again)
			if (libusb_submit_transfer(transfer) != 0)
				loop.failed = true;
		loop.again.clear();
	}
	// The transfers and the context go with the process.
	return loop.failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
	bool throughLibusb = argc == 3 && strcmp(argv[1], "--libusb") == 0;
	if (argc != 2 && !throughLibusb) {
		fprintf(stderr, "usage: e2e-usbfs-floor [--libusb] /dev/bus/usb/BBB/DDD\n");
		return 2;
	}
	const char* node = argv[argc - 1];
	struct sigaction stop = {};
	stop.sa_handler = [](int) { sStop = 1; };
	sigaction(SIGTERM, &stop, nullptr);
	sigaction(SIGINT, &stop, nullptr);

	sched_param realTime = {};
	realTime.sched_priority = 5;
	if (sched_setscheduler(0, SCHED_RR, &realTime) != 0)
		perror("e2e-usbfs-floor: real-time priority (the floor runs at normal priority)");

	int fd = open(node, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		perror("e2e-usbfs-floor: open");
		return 1;
	}
	unsigned char endpoint = 0;
	unsigned packet = 0;
	if (!interrupt_in(fd, &endpoint, &packet)) {
		fprintf(stderr, "e2e-usbfs-floor: no interrupt IN endpoint\n");
		return 1;
	}
	usbdevfs_disconnect_claim claim = {};
	claim.interface = 0;
	claim.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
	strcpy(claim.driver, "usbfs");
	if (ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &claim) != 0) {
		perror("e2e-usbfs-floor: claiming interface 0");
		return 1;
	}
	unsigned char mode[2] = {2, 2};
	usbdevfs_ctrltransfer setReport = {};
	setReport.bRequestType = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
	setReport.bRequest = 0x09; // SET_REPORT
	setReport.wValue = 0x0302; // feature report 2
	setReport.wIndex = 0;
	setReport.wLength = sizeof(mode);
	setReport.timeout = 1000;
	setReport.data = mode;
	if (ioctl(fd, USBDEVFS_CONTROL, &setReport) < 0)
		perror("e2e-usbfs-floor: SET_REPORT (reading on)");

	// libusb reads the device's descriptors again from the node, from its start.
	if (throughLibusb && lseek(fd, 0, SEEK_SET) != 0) {
		perror("e2e-usbfs-floor: seeking");
		return 1;
	}
	return throughLibusb ? libusb_loop(fd, endpoint, packet) : reap_loop(fd, endpoint, packet);
}
