#include "ReplayMode.h"

#include <ReplayClock.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "Diagnostics.h"
#include "HostSession.h"
#include "SignalWatcher.h"

ReplayMode::ReplayMode(std::vector<std::string> files) : fFiles(std::move(files)) {}

ReplayMode::~ReplayMode()
{
	for (const Source& source : fSources) {
		if (source.fd > STDERR_FILENO)
			close(source.fd);
	}
}

bool ReplayMode::Check(HostSession&)
{
	for (const std::string& file : fFiles) {
		Source source;
		source.name = file;
		if (file == "-") {
			source.fd = STDIN_FILENO;
			fSources.push_back(source);
			continue;
		}
		auto refuse = [&](const std::string& why) {
			Diagnostics::Error("cannot read the recording {}: {}", Diagnostics::Escaped(file), why);
			return false;
		};
		struct stat info;
		if (stat(file.c_str(), &info) != 0)
			return refuse(Diagnostics::ErrorText(errno));
		if (S_ISDIR(info.st_mode))
			return refuse("is a directory");
		// Opened without waiting for a writer: a FIFO's open would wait for one.
		int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (fd < 0)
			return refuse(Diagnostics::ErrorText(errno));
		if (S_ISREG(info.st_mode)) {
			close(fd);
		} else {
			// Read as it comes, in blocking reads only after poll says there is something.
			source.fd = fd;
		}
		fSources.push_back(source);
	}
	return true;
}

bool ReplayMode::Prepare(HostSession& session)
{
	if (!fDevices.Install(session))
		return false;
	for (const Source& source : fSources) {
		// Expected before it is plugged: the roster may take it (and fail to open it) before
		// the plug call returns.
		std::string expected, hostPath;
		fDevices.Bus().PeekNext(&expected, &hostPath);
		fDevices.Tracker().Expect(expected, source.name == "-" ? "standard input" : source.name, hostPath);
		std::string bePath, reason;
		bool plugged = source.fd < 0 ? fDevices.Bus().PlugFile(source.name, &bePath, &reason)
		                             : fDevices.Bus().PlugStream(source.fd, session.Signals().StopFD(),
		                                                         &bePath, &reason);
		if (!plugged) {
			fDevices.Tracker().Forget(expected);
			if (!reason.empty())
				Diagnostics::Error("{}: {}", Diagnostics::Escaped(source.name), reason);
			return false;
		}
	}
	// Forwarded to Linux input, a recording plays at its own pace, as the tablet sent it.
	if (!session.Options().uinput)
		platform::set_replay_clock(true);
	return true;
}

bool ReplayMode::Continue(HostSession& session)
{
	// A node nobody tried to open in 10 s, while nothing was opened at all, will not be.
	fDevices.Tracker().FailUnseen(std::chrono::seconds(10));
	fDevices.ReportFailures(session);
	return !fDevices.Tracker().AllDone();
}

void ReplayMode::Stopping(HostSession&)
{
	if (fDevices.Ready())
		fDevices.Tracker().SetStopping();
}

void ReplayMode::Stopped(HostSession& session)
{
	fDevices.ReportFailures(session);
	fDevices.Uninstall();
}
