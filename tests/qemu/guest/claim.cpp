// e2e-claim: holds an interface of a USB device through usbfs, as another program would.
//
//   e2e-claim NODE INTERFACE [--detach] [--ready FILE]
//
// Opens the usbfs node, with --detach first disconnects the kernel driver bound to the
// interface, claims the interface and holds it until SIGTERM or SIGINT; then releases it and,
// with --detach, gives it back to the kernel's drivers. Prints "claimed NODE INTERFACE" once
// it holds it (and creates FILE); a failure prints the reason and exits 1.
//
// One thread, which waits in pause() for the signal.
#include <fcntl.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GuestIO.h"

namespace {

volatile sig_atomic_t gStop = 0;

void on_signal(int)
{
	gStop = 1;
}

int driver_ioctl(int fd, unsigned interface, int code)
{
	usbdevfs_ioctl command{};
	command.ifno = static_cast<int>(interface);
	command.ioctl_code = code;
	command.data = nullptr;
	return ioctl(fd, USBDEVFS_IOCTL, &command);
}

} // namespace

int main(int argc, char** argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: e2e-claim NODE INTERFACE [--detach] [--ready FILE]\n");
		return 2;
	}
	const char* node = argv[1];
	unsigned interface = static_cast<unsigned>(strtoul(argv[2], nullptr, 0));
	bool detach = false;
	const char* ready = nullptr;
	for (int i = 3; i < argc; i++) {
		if (strcmp(argv[i], "--detach") == 0)
			detach = true;
		else if (strcmp(argv[i], "--ready") == 0 && i + 1 < argc)
			ready = argv[++i];
		else {
			fprintf(stderr, "e2e-claim: unknown argument %s\n", argv[i]);
			return 2;
		}
	}

	struct sigaction action {};
	action.sa_handler = on_signal;
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);

	int fd = open(node, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "e2e-claim: %s: %s\n", node, e2e::error_text(errno).c_str());
		return 1;
	}
	// No driver bound (ENODATA) is no failure.
	if (detach && driver_ioctl(fd, interface, USBDEVFS_DISCONNECT) < 0 && errno != ENODATA) {
		fprintf(stderr, "e2e-claim: %s interface %u: cannot detach the kernel driver: %s\n", node, interface,
		        e2e::error_text(errno).c_str());
		return 1;
	}
	if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) < 0) {
		fprintf(stderr, "e2e-claim: %s interface %u: cannot claim: %s\n", node, interface,
		        e2e::error_text(errno).c_str());
		return 1;
	}
	printf("claimed %s %u\n", node, interface);
	fflush(stdout);
	if (ready != nullptr)
		e2e::touch(ready);
	while (gStop == 0)
		pause();
	ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
	if (detach)
		driver_ioctl(fd, interface, USBDEVFS_CONNECT);
	close(fd);
	return 0;
}
