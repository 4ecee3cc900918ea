#include "DemoMode.h"

#include "Diagnostics.h"
#include "EmbeddedRecordings.h"
#include "HostSession.h"

namespace {

// The N: line of a recording, for the captions.
std::string recording_name(const std::string& contents, const std::string& fallback)
{
	size_t at = 0;
	while (at < contents.size()) {
		size_t end = contents.find('\n', at);
		if (end == std::string::npos)
			end = contents.size();
		std::string line = contents.substr(at, end - at);
		if (line.rfind("N: ", 0) == 0)
			return line.substr(3);
		at = end + 1;
	}
	return fallback;
}

void print_summary(const std::string& name, const MessageSummary::Figures& summary)
{
	auto count = [&](const char* what) -> uint64 {
		auto found = summary.counts.find(what);
		return found != summary.counts.end() ? found->second : 0;
	};
	uint64 downs = count("B_MOUSE_DOWN"), ups = count("B_MOUSE_UP");
	bool works = summary.messages > 0 && downs > 0 && ups > 0;
	Diagnostics::Line(fmt::format("  {:<28} {}  {} messages: {} down, {} up, {} moved, {} wheel\n", name,
	                              works ? "works" : "NO STROKES", summary.messages, downs, ups,
	                              count("B_MOUSE_MOVED"), count("B_MOUSE_WHEEL_CHANGED")));
	if (summary.havePosition) {
		std::string extras;
		if (summary.maxClicks >= 2)
			extras += ", double click";
		if (summary.buttonsSeen & ~1u)
			extras += fmt::format(", buttons 0x{:x}", summary.buttonsSeen);
		if (summary.eraserSeen)
			extras += ", eraser";
		if (summary.tiltSeen)
			extras += ", tilt";
		if (summary.wheelSum > 0.0f)
			extras += ", wheel";
		Diagnostics::Line(
		    fmt::format("  {:<28}        x {:.2f}..{:.2f}, y {:.2f}..{:.2f}, pressure up to {:.2f}{}\n", "",
		                summary.minX, summary.maxX, summary.minY, summary.maxY, summary.maxPressure, extras));
	}
}

} // namespace

bool DemoMode::Prepare(HostSession& session)
{
	session.Input().AddSink(&fSummary);
	return fDevices.Install(session);
}

bool DemoMode::Started(HostSession& session)
{
	if (kEmbeddedRecordingCount == 0 || kEmbeddedRecordings[0].contents == nullptr) {
		Diagnostics::Error("this build holds no bundled recordings");
		session.Fail();
		return false;
	}
	if (!_PlugNext(session)) {
		session.Fail();
		return false;
	}
	return true;
}

bool DemoMode::_PlugNext(HostSession& session)
{
	while (fNext < kEmbeddedRecordingCount) {
		const EmbeddedRecording& recording = kEmbeddedRecordings[fNext++];
		std::string contents(recording.contents, recording.size);
		std::string name = recording_name(contents, recording.fileName);
		std::string reason;
		fSummary.Take();
		// Expected before it is plugged: the roster may take it (and fail to open it) first.
		std::string expected, hostPath;
		fDevices.Bus().PeekNext(&expected, &hostPath);
		fDevices.Tracker().Expect(expected, recording.fileName, hostPath);
		if (!fDevices.Bus().PlugContents(contents, &fNode, &reason)) {
			fDevices.Tracker().Forget(expected);
			Diagnostics::Error("{}", reason);
			session.Fail();
			continue;
		}
		fSummaries.emplace_back(name, MessageSummary::Figures());
		fOpen = true;
		Diagnostics::Line(
		    fmt::format("input-host: plugged in {} ({}) as {}\n", name, recording.fileName, fNode));
		return true;
	}
	return false;
}

bool DemoMode::Continue(HostSession& session)
{
	fDevices.ReportFailures(session);
	while (fDevices.Tracker().Done(fNode)) {
		// Its lines are written before the next tablet is said (the reader's pace).
		if (!session.Writer().Drain())
			return true; // a stop or a failed output: the session ends the run
		fSummaries.back().second = fSummary.Take();
		fOpen = false;
		fDevices.Bus().Unplug(fNode);
		Diagnostics::Line(fmt::format("input-host: unplugged {}\n", fSummaries.back().first));
		if (!_PlugNext(session))
			return false;
		fDevices.ReportFailures(session);
	}
	return true;
}

void DemoMode::Stopping(HostSession&)
{
	if (fDevices.Ready())
		fDevices.Tracker().SetStopping();
}

void DemoMode::Stopped(HostSession& session)
{
	// Stopped while a tablet played: what it sent so far.
	if (fOpen && !fSummaries.empty())
		fSummaries.back().second = fSummary.Take();
	fOpen = false;
	fDevices.ReportFailures(session);
	fDevices.Uninstall();
}

void DemoMode::Finished(HostSession&)
{
	if (fSummaries.empty())
		return;
	Diagnostics::Line(fmt::format("\ninput-host: demo summary, {} virtual tablets:\n", fSummaries.size()));
	for (const auto& [name, summary] : fSummaries)
		print_summary(name, summary);
}
