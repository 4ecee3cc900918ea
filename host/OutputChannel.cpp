#include "OutputChannel.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "ExitCleanup.h"

OutputChannel::OutputChannel(int fd) : fFD(fd)
{
	struct stat info;
	if (fstat(fd, &info) != 0)
		return;
	fSocket = S_ISSOCK(info.st_mode);
	bool pipe = S_ISFIFO(info.st_mode);
	fMayStall = pipe || fSocket || S_ISCHR(info.st_mode);
	fWholeLimit = pipe ? PIPE_BUF : 0;
	if (!fMayStall || fSocket)
		return;
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0 && (flags & O_NONBLOCK) != 0)
		return;
	std::string self = "/proc/self/fd/" + std::to_string(fd);
	int own = open(self.c_str(),
	               O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (flags >= 0 ? flags & O_APPEND : 0));
	struct stat ownInfo;
	if (own >= 0 && fstat(own, &ownInfo) == 0 && ownInfo.st_dev == info.st_dev &&
	    ownInfo.st_ino == info.st_ino && ownInfo.st_rdev == info.st_rdev) {
		fOwnFD = own;
		fFD = own;
		return;
	}
	if (own >= 0)
		close(own);
	if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
		fRestoreFlags = flags;
		ExitCleanup::SetFlagsToRestore(fd, flags);
	}
}

OutputChannel::~OutputChannel()
{
	if (fOwnFD >= 0)
		close(fOwnFD);
	if (fRestoreFlags >= 0) {
		fcntl(fFD, F_SETFL, fRestoreFlags);
		ExitCleanup::ClearFlagsToRestore();
	}
}

ssize_t OutputChannel::Write(const char* data, size_t size)
{
	while (true) {
		ssize_t written =
		    fSocket ? send(fFD, data, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fFD, data, size);
		if (written >= 0)
			return written;
		if (errno == EINTR)
			continue;
		return errno == EWOULDBLOCK ? -EAGAIN : -errno;
	}
}
