#include "ReplayMode.h"

#include <ReplayClock.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Diagnostics.h"
#include "HostSession.h"

namespace fs = std::filesystem;

ReplayMode::ReplayMode(std::vector<std::string> files) : fFiles(std::move(files)) {}

bool ReplayMode::Check(HostSession&)
{
	for (const std::string& file : fFiles) {
		std::ifstream readable(file);
		if (!readable || fs::is_directory(file)) {
			Diagnostics::Error("cannot read the recording {}: {}", file,
			                   readable ? "is a directory" : strerror(errno));
			return false;
		}
	}
	return true;
}

bool ReplayMode::Prepare(HostSession& session)
{
	if (!fDevices.Install(session))
		return false;
	for (const std::string& file : fFiles) {
		std::string bePath, reason;
		if (!fDevices.Bus().PlugFile(file, &bePath, &reason)) {
			Diagnostics::Error("{}", reason);
			return false;
		}
		fDevices.Tracker().Expect(bePath, file, fDevices.Bus().LastHostPath());
		fNodes.push_back(bePath);
		session.Views().Watch().Label(bePath, fs::path(file).filename().string());
	}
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
	uint64 total = 0;
	for (const std::string& file : fFiles)
		total += ReplayProgress::CountReports(file);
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
	fDevices.ReportFailures(session);
	return !fDevices.Tracker().AllDone();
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
