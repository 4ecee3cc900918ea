/*
 * Plays the bundled recordings one at a time as virtual tablets and reports what each one sent. A
 * message sink gathers figures for the tablet now plugged; when the tracker says that its node is
 * done, the figures move into its entry in fPlayed and the next recording is plugged. The last
 * entry of fPlayed is the current tablet, and fOpen says that its figures are still to be
 * collected. Prepare has to come before Started, and Finished reads what Continue and Stopped have
 * stored.
 */
#include "DemoMode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "DemoScreen.h"
#include "Diagnostics.h"
#include "EmbeddedRecordings.h"
#include "HostSession.h"

namespace {

// The N: line of a recording, for the captions.
std::string recording_name(const std::string& contents, const std::string& fallback)
{
	// Walks the text line by line and stops at the first match, so a later N: line has no effect.
	size_t at = 0;
	while (at < contents.size()) {
		size_t end = contents.find('\n', at);
		if (end == std::string::npos)
			end = contents.size();
		std::string line = contents.substr(at, end - at);
		// rfind with position 0 is a prefix test. "N: Pen" gives "Pen"; a line with N: further in,
		// or without the space, does not match.
		if (line.rfind("N: ", 0) == 0)
			return line.substr(3);
		// When the last line has no newline, end is the size, so this steps past the end and the
		// loop stops.
		at = end + 1;
	}
	return fallback;
}

void print_summary(const std::string& name, const MessageSummary::Figures& summary)
{
	// An unseen message name counts as 0, and the lookup adds nothing to the map.
	auto count = [&](const char* what) -> uint64 {
		auto found = summary.counts.find(what);
		return found != summary.counts.end() ? found->second : 0;
	};
	uint64 downs = count("B_MOUSE_DOWN"), ups = count("B_MOUSE_UP");
	// Movement alone is not enough: 200 moved messages with no down print NO STROKES.
	bool works = summary.messages > 0 && downs > 0 && ups > 0;
	Diagnostics::Line(fmt::format("  {:<28} {}  {} messages: {} down, {} up, {} moved, {} wheel\n", name,
	                              works ? "works" : "NO STROKES", summary.messages, downs, ups,
	                              count("B_MOUSE_MOVED"), count("B_MOUSE_WHEEL_CHANGED")));
	if (summary.havePosition) {
		std::string extras;
		if (summary.maxClicks >= 2)
			extras += ", double click";
		// The first button is taken for granted, so a mask of 0x1 adds nothing. With 0x3 the test
		// leaves 0x2, and the whole mask is printed as 0x3.
		if (summary.buttonsSeen & ~1u)
			extras += fmt::format(", buttons 0x{:x}", summary.buttonsSeen);
		if (summary.eraserSeen)
			extras += ", eraser";
		if (summary.tiltSeen)
			extras += ", tilt";
		if (summary.wheelSum > 0.0f)
			extras += ", wheel";
		// The empty name is padded to the same 28 columns, which puts the x under the message
		// count of a line that says works.
		Diagnostics::Line(
		    fmt::format("  {:<28}        x {:.2f}..{:.2f}, y {:.2f}..{:.2f}, pressure up to {:.2f}{}\n", "",
		                summary.minX, summary.maxX, summary.minY, summary.maxY, summary.maxPressure, extras));
	}
}

} // namespace

std::string demo_picture_path()
{
	// Only an absolute path is accepted from either variable. The fallback directory may be shared
	// between users, so the user id goes into the name: with neither variable set, user 1000 gets
	// /tmp/input-host-demo-1000.png.
	const char* runtime = getenv("XDG_RUNTIME_DIR");
	if (runtime != nullptr && *runtime == '/')
		return std::string(runtime) + "/input-host-demo.png";
	const char* tmp = getenv("TMPDIR");
	std::string directory = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
	return fmt::format("{}/input-host-demo-{}.png", directory, getuid());
}

bool DemoMode::Prepare(HostSession& session)
{
	// A path given with --picture wins over the demo's own.
	if (session.Options().picture.empty())
		session.Views().SetPicturePath(demo_picture_path());
	if (session.Options().demoScreen)
		session.Views().KeepExcerpts(3);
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

// Plugs the next recording that can be plugged, and returns false when none is left. One that
// fails marks the session as failed but does not end the demo; fNext has already moved on, so it
// is not tried again.
bool DemoMode::_PlugNext(HostSession& session)
{
	while (fNext < kEmbeddedRecordingCount) {
		const EmbeddedRecording& recording = kEmbeddedRecordings[fNext++];
		std::string contents(recording.contents, recording.size);
		std::string name = recording_name(contents, recording.fileName);
		std::string reason;
		// Whatever was counted after the previous tablet's figures were stored, its unplug
		// included, is dropped here so that it is not credited to the next tablet.
		fSummary.Take();
		// Expected before it is plugged: the roster may take it (and fail to open it) first.
		std::string expected, hostPath;
		// No other plug may come between this peek and PlugContents, or the expected name would no
		// longer be the one the bus hands out.
		fDevices.Bus().PeekNext(&expected, &hostPath);
		fDevices.Tracker().Expect(expected, recording.fileName, hostPath);
		if (!fDevices.Bus().PlugContents(contents, &fNode, &reason)) {
			// The expectation is withdrawn, since no tablet will appear under that name.
			fDevices.Tracker().Forget(expected);
			Diagnostics::Error("{}", reason);
			session.Fail();
			continue;
		}
		fPlayed.push_back({name, fNode, MessageSummary::Figures()});
		fOpen = true;
		// Which file is played where; the tablet's own lines (taken, unplugged) follow as in
		// any run, and --quiet leaves them all out.
		if (session.Options().demoScreen)
			Diagnostics::Line(fmt::format("\r\x1b[Kinput-host: playing {} of {}: {}", fNext,
			                              kEmbeddedRecordingCount, name));
		else if (!session.Options().quiet)
			Diagnostics::Line(
			    fmt::format("input-host: plugged in {} ({}) as {}\n", name, recording.fileName, fNode));
		return true;
	}
	return false;
}

bool DemoMode::Continue(HostSession& session)
{
	fDevices.ReportFailures(session);
	// A loop, because the tablet just plugged may be done already. The figures are taken before
	// the unplug, and fOpen is cleared so that Stopped does not overwrite them with a second Take.
	while (fDevices.Tracker().Done(fNode)) {
		// Its lines are written before the next tablet is said (the reader's pace).
		if (!session.Writer().Drain())
			return true; // a stop or a failed output: the session ends the run
		fPlayed.back().summary = fSummary.Take();
		fOpen = false;
		// The last one stays plugged until the demo ends: its end is the stop's, never a race
		// between its unplug and the stop.
		if (fNext < kEmbeddedRecordingCount)
			fDevices.Bus().Unplug(fNode);
		if (!_PlugNext(session))
			return false;
		fDevices.ReportFailures(session);
	}
	return true;
}

void DemoMode::Stopping(HostSession&)
{
	// The tracker is touched only while the devices report themselves ready.
	if (fDevices.Ready())
		fDevices.Tracker().SetStopping();
}

void DemoMode::Stopped(HostSession& session)
{
	// Stopped while a tablet played: what it sent so far.
	if (fOpen && !fPlayed.empty())
		fPlayed.back().summary = fSummary.Take();
	fOpen = false;
	// Failures are collected before Uninstall takes the devices down.
	fDevices.ReportFailures(session);
	fDevices.Uninstall();
}

void DemoMode::Finished(HostSession& session)
{
	if (fPlayed.empty())
		return;
	std::string picture = session.Views().PictureWritten() ? session.Views().PicturePath() : "";
	if (session.Options().demoScreen) {
		// Wipes the progress line, which was written without a newline.
		Diagnostics::Line("\r\x1b[K");
		std::vector<DemoScreen::Tablet> tablets;
		std::vector<TabletWatch::Tablet> taken = session.Views().Watch().Taken();
		for (const Played& played : fPlayed) {
			DemoScreen::Tablet tablet;
			tablet.name = played.name;
			tablet.node = played.node;
			tablet.summary = played.summary;
			tablet.excerpt = session.Views().Excerpt(played.node);
			// Matched by node path; a tablet that played but was not taken keeps the default ids
			// and mode.
			for (const TabletWatch::Tablet& one : taken) {
				if (one.node == played.node) {
					tablet.ids = TabletWatch::Ids(one.vendor, one.product);
					tablet.tabletMode = one.tabletMode;
				}
			}
			tablets.push_back(std::move(tablet));
		}
		std::string screen = DemoScreen::Render(tablets, picture);
		std::fwrite(screen.data(), 1, screen.size(), stdout);
		std::fflush(stdout);
		return;
	}
	Diagnostics::Line(fmt::format("\ninput-host: demo summary, {} virtual tablets:\n", fPlayed.size()));
	for (const Played& played : fPlayed)
		print_summary(played.name, played.summary);
	if (!picture.empty())
		Diagnostics::Error("the picture of the session is {}", picture);
}
