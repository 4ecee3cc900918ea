// SessionViews: what input-host shows people beside the message lines over one run: a line
// on standard error for each tablet taken, refused, that cannot be opened or is unplugged
// (TabletWatch, silenced by --quiet); the recording of one tablet (--record); the picture of
// the session (--picture, and the demo's); and the excerpts of each tablet's stream that the
// demo's screen shows.
//
// Threads: made, installed and finished on the main thread. Message comes from the polling
// threads at once (through HostInput): it hands the message to the picture and the excerpts,
// each behind a mutex of its own, and never blocks beyond them. The tap's calls come from the
// roster's looper and the polling threads (see TabletWatch).
#pragma once

#include <Message.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "MessageSink.h"
#include "PictureRenderer.h"
#include "PrettyFormatter.h"
#include "RecordingWriter.h"
#include "TabletRecorder.h"
#include "TabletWatch.h"

class SessionViews : public MessageSink {
public:
	explicit SessionViews(const HostOptions& options);
	~SessionViews() override;
	SessionViews(const SessionViews&) = delete;
	SessionViews& operator=(const SessionViews&) = delete;

	// Opens the recording (--record), leaving what the file holds until a tablet is taken;
	// false with the reason said.
	bool Open();
	// The recording's first failed write calls onFailure (on the writing thread); from then
	// on RecordingFailed is true.
	void OnRecordingFailure(std::function<void()> onFailure);
	bool RecordingFailed() const;
	// Puts the watch on the raw driver (before the device starts); Uninstall takes it off
	// (once the device is gone).
	void Install();
	void Uninstall();
	// The host is stopping the device: its closes are no unplugs.
	void Stopping();

	// A message of the tablet whose node is device. Any thread.
	void Message(const std::string& device, const BMessage& message);
	// The same from a polling thread: its tablet is the node of its last transfer.
	void Consume(const BMessage& message) override;

	// The demo draws a picture even when --picture does not ask for one, and keeps the first
	// lines of each tablet's stream from its first B_MOUSE_DOWN on.
	void SetPicturePath(const std::string& path) { fPicturePath = path; }
	void KeepExcerpts(size_t lines);
	std::vector<std::string> Excerpt(const std::string& device) const;

	// Last words: draws the picture, says where it and the recording are. False when either
	// could not be written (said).
	bool Finish();
	const std::string& PicturePath() const { return fPicturePath; }
	bool PictureWritten() const { return fPictureWritten; }

	TabletWatch& Watch() { return *fWatch; }
	// The formatter of pretty lines (colour as the options say).
	PrettyFormatter& Pretty() { return fPretty; }

private:
	const HostOptions& fOptions;
	PrettyFormatter fPretty;
	PrettyFormatter fPlain; // the excerpts, without colour
	std::unique_ptr<RecordingWriter> fRecording;
	std::unique_ptr<TabletRecorder> fRecorder;
	std::unique_ptr<TabletWatch> fWatch;
	std::unique_ptr<PictureRenderer> fPicture;
	std::string fPicturePath;
	bool fPictureWritten = false;
	bool fInstalled = false;

	mutable std::mutex fExcerptLock;
	size_t fExcerptLines = 0;
	std::map<std::string, std::vector<std::string>> fExcerpts;
};
