// PictureRenderer: draws what the tablets of a session did, as an SVG or a PNG picture
// (--picture): one panel per tablet in the tablet's aspect ratio, with its name above it;
// strokes in contact drawn with a width that follows the pressure, the eraser in its own
// colour, the tool hovering as a thin light line, a ring where a button went down (two for a
// double click) and a triangle for each wheel step (pointing the way the wheel turned).
//
// Positions are the messages' normalised "x" and "y" (0 to 1 across the tablet, y down);
// what lies outside is clipped to the panel.
//
// Threads: AddPanel and Add may be called from any thread, several at once (the polling
// threads); one mutex guards the collected points and is held only to append. Write runs
// on the caller's thread (the main thread at exit), takes the mutex to copy nothing: it draws
// under the lock, so it must not be called from a thread that holds it. Write blocks for the
// file system only.
#pragma once

#include <Message.h>
#include <SupportDefs.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class PictureRenderer {
public:
	// Picture geometry, in pixels (PNG) or points (SVG).
	static constexpr double kPanelWidth = 640.0;
	static constexpr double kMargin = 24.0;
	static constexpr double kTitleHeight = 28.0;
	static constexpr int kColumns = 2;

	struct Rect {
		double x, y, width, height;
	};

	PictureRenderer() = default;
	PictureRenderer(const PictureRenderer&) = delete;
	PictureRenderer& operator=(const PictureRenderer&) = delete;

	// Declares a tablet's panel: key names the tablet (its node), title is shown above the
	// panel, extentX and extentY give its aspect ratio (any unit; not positive: 4:3). A key
	// declared again keeps its place and takes the new title and extent.
	void AddPanel(const std::string& key, const std::string& title, double extentX, double extentY);
	// One message of the tablet key (a panel is made for a key not declared).
	void Add(const std::string& key, const BMessage& message);

	size_t CountPanels() const;
	// Where panel index lies in the picture, and the picture's size.
	Rect PanelArea(size_t index) const;
	Rect PictureArea() const;

	// Loads what drawing text needs (fontconfig's configuration, the titles' font) once per
	// process: the first call takes tens of milliseconds, which a picture drawn at the end of a
	// session would otherwise spend inside the stop. May block for the file system; from any
	// thread.
	static void LoadFonts();

	// Whether path ends in .svg or .png (either case).
	static bool IsPicturePath(const std::string& path);
	// Draws the picture into path: SVG or PNG by its ending. Written into a temporary file
	// beside path and renamed into place, so the picture appears whole or not at all. False
	// with *error set when it cannot be written. temporary, when given, is told the temporary
	// file's path once it is made and nullptr once it is gone (renamed or removed), so that
	// an end of the program meanwhile can remove it.
	bool Write(const std::string& path, std::string* error,
	           const std::function<void(const char* temporary)>& temporary = {}) const;

private:
	struct Point {
		float x, y;
		float pressure; // 0 without pressure
		uint8 kind;     // TabletEvent::Kind
		bool contact;
		bool eraser;
		bool hasPosition;
		int8 wheel;   // -1, 0, +1: a wheel step and its way (y first, else x)
		int32 clicks; // of a B_MOUSE_DOWN
	};
	struct Panel {
		std::string key;
		std::string title;
		double aspect; // height / width
		std::vector<Point> points;
	};

	Panel& _PanelFor(const std::string& key);
	Rect _PanelArea(size_t index) const;
	Rect _PictureArea() const;
	void _Draw(void* cairo) const;

	mutable std::mutex fLock;
	std::vector<Panel> fPanels;
};
