#include "SessionViews.h"

#include <AppDefs.h>
#include <OS.h>
#include <UsbRawDriver.h>

#include <cstring>
#include <system_error>

#include "Diagnostics.h"
#include "ExitCleanup.h"
#include "TabletCatalog.h"

SessionViews::SessionViews(const HostOptions& options)
    : fOptions(options),
      // Replays count from the recordings' own times, live runs from now.
      fPretty(options.colour, options.replay.empty() ? system_time() : 0),
      fPlain(false, options.replay.empty() ? system_time() : 0), fPicturePath(options.picture)
{
	TabletWatch::Say say;
	if (!options.quiet && !options.demoScreen)
		say = [](const std::string& line) { Diagnostics::Line(line + "\n"); };
	else
		say = [](const std::string&) {};
	if (!options.record.empty()) {
		fRecording = std::make_unique<RecordingWriter>();
		fRecorder = std::make_unique<TabletRecorder>(*fRecording);
	}
	fWatch = std::make_unique<TabletWatch>(say, fRecorder.get());
	// Replays and the demo say themselves why a virtual device did not open, naming its file.
	fWatch->SayOpenFailures(options.replay.empty() && !options.demo);
}

SessionViews::~SessionViews()
{
	Uninstall();
}

bool SessionViews::Open()
{
	if (fRecording == nullptr)
		return true;
	std::string error;
	if (!fRecording->Open(fOptions.record, &error)) {
		Diagnostics::Error("{}", error);
		return false;
	}
	return true;
}

void SessionViews::OnRecordingFailure(std::function<void()> onFailure)
{
	if (fRecording != nullptr)
		fRecording->SetOnFailure(std::move(onFailure));
}

bool SessionViews::RecordingFailed() const
{
	return fRecording != nullptr && fRecording->FailureErrno() != 0;
}

void SessionViews::Install()
{
	if (!fPicturePath.empty() && fPicture == nullptr) {
		fPicture = std::make_unique<PictureRenderer>();
		// Now rather than in the stop, whose time is budgeted.
		PictureRenderer::LoadFonts();
	}
	platform::usbraw::set_tap(fWatch.get());
	fInstalled = true;
}

void SessionViews::Uninstall()
{
	if (fInstalled) {
		platform::usbraw::set_tap(nullptr);
		fInstalled = false;
	}
}

void SessionViews::Stopping()
{
	fWatch->Stopping();
}

void SessionViews::KeepExcerpts(size_t lines)
{
	std::lock_guard<std::mutex> lock(fExcerptLock);
	fExcerptLines = lines;
}

std::vector<std::string> SessionViews::Excerpt(const std::string& device) const
{
	std::lock_guard<std::mutex> lock(fExcerptLock);
	auto found = fExcerpts.find(device);
	return found != fExcerpts.end() ? found->second : std::vector<std::string>();
}

void SessionViews::Consume(const BMessage& message)
{
	if (fPicture != nullptr || fExcerptLines != 0)
		Message(platform::usbraw::current_transfer_node(), message);
}

void SessionViews::Message(const std::string& device, const BMessage& message)
{
	if (fPicture != nullptr)
		fPicture->Add(device, message);
	std::lock_guard<std::mutex> lock(fExcerptLock);
	if (fExcerptLines == 0)
		return;
	std::vector<std::string>& lines = fExcerpts[device];
	if (lines.size() >= fExcerptLines || (lines.empty() && message.what != B_MOUSE_DOWN))
		return;
	fmt::memory_buffer line;
	fPlain.Format(message, device, line);
	lines.push_back(fmt::to_string(line));
}

bool SessionViews::Finish()
{
	bool ok = true;
	if (fPicture != nullptr) {
		for (const TabletWatch::Tablet& tablet : fWatch->Taken()) {
			const TabletModelInfo* model = find_tablet_model(tablet.vendor, tablet.product);
			std::string title = fmt::format("{}  {}  ({})", PrettyFormatter::ShortDevice(tablet.node),
			                                tablet.model, TabletWatch::Ids(tablet.vendor, tablet.product));
			fPicture->AddPanel(tablet.node, title, model != nullptr ? model->extentX : 0.0,
			                   model != nullptr ? model->extentY : 0.0);
		}
		std::string error;
		// A stop cut short while the picture is drawn (its drawing is most of the demo's stop)
		// leaves no half-written file beside it.
		fPictureWritten = fPicture->Write(fPicturePath, &error, [](const char* temporary) {
			if (temporary != nullptr)
				ExitCleanup::SetTemporaryFile(temporary);
			else
				ExitCleanup::ClearTemporaryFile();
		});
		if (fPictureWritten) {
			if (!fOptions.quiet && !fOptions.demo)
				Diagnostics::Error("the picture of the session is {}", Diagnostics::Escaped(fPicturePath));
		} else if (!ExitCleanup::Ending()) {
			// (A stop cut short ends the process from the signal watcher's thread at any moment,
			// its cleanup taking the half-written file away: no failure of the picture's own, and
			// the stop has said what it cut.)
			Diagnostics::Error("{}", error);
			ok = false;
		}
	}
	if (fRecording != nullptr) {
		std::string node = fRecorder->Node();
		std::string ownFile = fRecorder->OwnFile();
		bool existed = fRecording->Existed();
		int failure = fRecording->FailureErrno();
		fRecording->Close();
		if (failure == 0)
			failure = fRecording->FailureErrno();
		std::string file = Diagnostics::Escaped(fOptions.record);
		if (failure != 0) {
			Diagnostics::Error("cannot write the recording {}: {}", file,
			                   std::generic_category().message(failure));
			ok = false;
		} else if (!ownFile.empty()) {
			Diagnostics::Error(
			    "nothing was recorded: {} is the file that {} is played from, and stays as it was", file,
			    Diagnostics::Escaped(ownFile));
		} else if (node.empty()) {
			Diagnostics::Error("no tablet was taken: nothing was recorded and {} {}", file,
			                   existed ? "stays as it was" : "was not made");
		} else if (!fOptions.quiet) {
			Diagnostics::Error("recorded {} reports of {} into {}", fRecording->CountReports(),
			                   Diagnostics::Escaped(node), file);
		}
	}
	return ok;
}
