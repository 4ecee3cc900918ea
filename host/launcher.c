/*
 * input-host's launcher: a small statically linked program whose first act is to block the
 * signals input-host handles, and which then runs input-host-main from its own directory with
 * the same arguments. The mask of blocked signals, and any signal pending meanwhile, carry
 * over the exec, so a signal that comes while the dynamic loader maps the real program's
 * libraries (a millisecond or two, before any of its own code runs) waits for its signal
 * watcher instead of ending it by its default action. Being static, the launcher itself runs
 * its first instruction right after the kernel's exec.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/syscall.h>

static const int kHandled[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPWR};

static void block_signals(void)
{
	/* The kernel's own call: before the C library has set itself up. */
	unsigned long mask = 0;
	for (size_t i = 0; i < sizeof(kHandled) / sizeof(kHandled[0]); i++)
		mask |= 1UL << (kHandled[i] - 1);
	syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, NULL, sizeof(mask));
}

__attribute__((section(".preinit_array"), used)) static void (*const kFirst)(void) = block_signals;

int main(int argc, char** argv)
{
	(void)argc;
	block_signals();
	char path[4096];
	ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 32);
	if (length <= 0) {
		fprintf(stderr, "input-host: cannot find where it was started from: %s\n", strerror(errno));
		return 1;
	}
	path[length] = '\0';
	char* slash = strrchr(path, '/');
	strcpy(slash != NULL ? slash + 1 : path, "input-host-main");
	execv(path, argv);
	fprintf(stderr, "input-host: cannot run %s: %s\n", path, strerror(errno));
	return 1;
}
