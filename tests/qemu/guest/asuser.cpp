// e2e-asuser: runs a program as another user, as a desktop user without root would run it.
//
//   e2e-asuser [--rtprio N] UID GID PROGRAM [ARGUMENTS...]
//
// Drops the supplementary groups, then sets the group and user ids (so the process keeps no
// capability) and executes PROGRAM (a path). With --rtprio, first sets the real-time priority
// limit (RLIMIT_RTPRIO, soft and hard) to N, as a line of /etc/security/limits.d/ gives it to a
// user at login. Exits 1 when the limit or the ids cannot be set, 127 when the program cannot be
// run.
#include <grp.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GuestIO.h"

int main(int argc, char** argv)
{
	if (argc >= 3 && strcmp(argv[1], "--rtprio") == 0) {
		rlimit limit{};
		limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(strtoul(argv[2], nullptr, 10));
		if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) {
			fprintf(stderr, "e2e-asuser: cannot set the rtprio limit: %s\n", e2e::error_text(errno).c_str());
			return 1;
		}
		argc -= 2;
		argv += 2;
	}
	if (argc < 4) {
		fprintf(stderr, "usage: e2e-asuser [--rtprio N] UID GID PROGRAM [ARGUMENTS...]\n");
		return 2;
	}
	uid_t uid = static_cast<uid_t>(strtoul(argv[1], nullptr, 10));
	gid_t gid = static_cast<gid_t>(strtoul(argv[2], nullptr, 10));
	if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
		fprintf(stderr, "e2e-asuser: cannot become %u:%u: %s\n", unsigned(uid), unsigned(gid),
		        e2e::error_text(errno).c_str());
		return 1;
	}
	execv(argv[3], argv + 3);
	fprintf(stderr, "e2e-asuser: %s: %s\n", argv[3], e2e::error_text(errno).c_str());
	return 127;
}
