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

namespace {

// The file's name without its folders, for the lines about each tablet.
std::string base_name(const std::string& path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos || slash + 1 == path.size() ? path : path.substr(slash + 1);
}

} // namespace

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
		const bool standardInput = source.name == "-";
		fDevices.Tracker().Expect(expected, standardInput ? "standard input" : source.name, hostPath);
		session.Views().Watch().Label(expected, standardInput ? "standard input"
		                                                      : Diagnostics::Escaped(base_name(source.name)));
		std::string bePath, reason;
		bool plugged = source.fd < 0 ? fDevices.Bus().PlugFile(source.name, &bePath, &reason)
		                             : fDevices.Bus().PlugStream(source.fd, session.Signals().StopFD(),
		                                                         &bePath, &reason);
		if (!plugged) {
			fDevices.Tracker().Forget(expected);
			if (!reason.empty())
				Diagnostics::Error(
				    "{}: {}", standardInput ? "standard input" : Diagnostics::Escaped(source.name), reason);
			return false;
		}
		fDevices.Tracker().Plugged(expected);
		fNodes.push_back(bePath);
	}
	// Forwarded to Linux input, a recording plays at its own pace, as the tablet sent it.
	if (!session.Options().uinput)
		platform::set_replay_clock(true);
	_StartProgress(session);
	return true;
}

// From the time the files are plugged, so that their loading counts too.
void ReplayMode::_StartProgress(HostSession& session)
{
	// Progress is for a person watching the terminal.
	if (session.Options().quiet || isatty(STDERR_FILENO) != 1)
		return;
	// The reports of all the files, when every one is a file (a stream is read only once).
	uint64 total = 0;
	for (const Source& source : fSources) {
		if (source.fd >= 0) {
			total = 0;
			break;
		}
		total += ReplayProgress::CountReports(source.name);
	}
	fProgress = std::make_unique<ReplayProgress>(total, fFiles.size(), [this, &session] {
		ReplayProgress::Counts counts;
		counts.reports = session.Views().Watch().Transfers();
		for (const std::string& node : fNodes)
			counts.filesDone += fDevices.Tracker().Done(node) ? 1 : 0;
		return counts;
	});
	fProgress->Start();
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
	if (fProgress != nullptr)
		fProgress->Stop();
	fDevices.ReportFailures(session);
	// A file the add-on refused, or whose device did not open, ends the run with a status of
	// its own (an unusable recording, reported above, fails it instead).
	for (const std::string& node : fNodes) {
		if (session.Views().Watch().WasRefusedOrUnopened(node))
			session.Refused();
	}
	fDevices.Uninstall();
}
