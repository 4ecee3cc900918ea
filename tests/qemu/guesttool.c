/* Small helpers for the QEMU guest, which has only busybox (built statically by tests/qemu/run):
 *   guesttool evread NODE LABEL   prints every event of an evdev node as "LABEL type code value"
 *                                 until killed
 *   guesttool claim NODE IFNUM    claims the interface through usbfs (detaching the kernel's
 *                                 driver) and holds it until killed; says "claimed" on stdout
 *   guesttool asuser UID GID PROGRAM ARGS...   runs the program as that user and group
 *   guesttool driver NODE IFNUM   prints the driver that holds the interface ("none" if none)
 *   guesttool connect NODE IFNUM  binds the kernel's drivers to the interface (USBDEVFS_CONNECT)
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int evread(const char* node, const char* label)
{
	int fd = open(node, O_RDONLY);
	if (fd < 0) {
		fprintf(stderr, "guesttool: %s: %s\n", node, strerror(errno));
		return 1;
	}
	setvbuf(stdout, NULL, _IOLBF, 0);
	struct input_event event;
	while (read(fd, &event, sizeof(event)) == (ssize_t)sizeof(event))
		printf("%s %u %u %d\n", label, event.type, event.code, event.value);
	return 0;
}

static int claim(const char* node, int interface)
{
	int fd = open(node, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "guesttool: %s: %s\n", node, strerror(errno));
		return 1;
	}
	struct usbdevfs_disconnect_claim request = {0};
	request.interface = (unsigned)interface;
	request.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
	strcpy(request.driver, "usbfs");
	if (ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &request) != 0) {
		fprintf(stderr, "guesttool: claim %s %d: %s\n", node, interface, strerror(errno));
		return 1;
	}
	printf("claimed\n");
	fflush(stdout);
	for (;;)
		pause();
}

static int driver(const char* node, int interface)
{
	int fd = open(node, O_RDWR);
	if (fd < 0) {
		printf("gone\n");
		return 0;
	}
	struct usbdevfs_getdriver request = {0};
	request.interface = (unsigned)interface;
	if (ioctl(fd, USBDEVFS_GETDRIVER, &request) != 0)
		printf("%s\n", errno == ENODATA ? "none" : "gone");
	else
		printf("%s\n", request.driver);
	return 0;
}

static int connect_interface(const char* node, int interface)
{
	int fd = open(node, O_RDWR);
	if (fd < 0)
		return 1;
	struct usbdevfs_ioctl request = {0};
	request.ifno = interface;
	request.ioctl_code = USBDEVFS_CONNECT;
	if (ioctl(fd, USBDEVFS_IOCTL, &request) < 0) {
		fprintf(stderr, "guesttool: connect %s %d: %s\n", node, interface, strerror(errno));
		return 1;
	}
	return 0;
}

int main(int argc, char** argv)
{
	if (argc >= 4 && strcmp(argv[1], "connect") == 0)
		return connect_interface(argv[2], atoi(argv[3]));
	if (argc >= 4 && strcmp(argv[1], "evread") == 0)
		return evread(argv[2], argv[3]);
	if (argc >= 4 && strcmp(argv[1], "claim") == 0)
		return claim(argv[2], atoi(argv[3]));
	if (argc >= 4 && strcmp(argv[1], "driver") == 0)
		return driver(argv[2], atoi(argv[3]));
	if (argc >= 5 && strcmp(argv[1], "asuser") == 0) {
		if (setgroups(0, NULL) != 0 || setgid((gid_t)atoi(argv[3])) != 0 || setuid((uid_t)atoi(argv[2])) != 0) {
			perror("guesttool: asuser");
			return 1;
		}
		execv(argv[4], argv + 4);
		perror("guesttool: exec");
		return 127;
	}
	fprintf(stderr, "usage: guesttool evread NODE LABEL | claim NODE IFNUM | driver NODE IFNUM | "
	                "asuser UID GID PROGRAM ARGS...\n");
	return 2;
}
