/*
 * Collects the events of each tablet as points in a panel of its own, and draws all panels into
 * one SVG or PNG picture with cairo. AddPanel and Add fill the panels; Write computes the layout
 * from them, draws the lines and then the marks, and puts the finished file in place. Sizes are
 * worked out anew for each picture, so panels may come at any time. The mutex fLock guards the
 * panels: public methods that use them take it, and the underscored helpers expect it held.
 */
#include "PictureRenderer.h"

#include <TextEscape.h>
#include <cairo.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cairo-svg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include "LineThinner.h"
#include "TabletEvent.h"

namespace {

struct Colour {
	double r, g, b;
};

const Colour kPage = {1.0, 1.0, 1.0};
const Colour kPanel = {0.96, 0.96, 0.96};
const Colour kBorder = {0.62, 0.62, 0.62};
const Colour kTitle = {0.13, 0.13, 0.13};
const Colour kInk = {0.10, 0.14, 0.49};         // pen in contact
const Colour kEraser = {0.85, 0.11, 0.38};      // eraser in contact
const Colour kHover = {0.56, 0.79, 0.98};       // pen hovering
const Colour kEraserHover = {0.97, 0.73, 0.82}; // eraser hovering
const Colour kClick = {0.94, 0.42, 0.0};        // a button went down
const Colour kWheel = {0.18, 0.49, 0.20};       // a wheel step

// The panels' titles.
const double kTitleFontSize = 14.0;

void select_title_font(cairo_t* cr)
{
	cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
	cairo_set_font_size(cr, kTitleFontSize);
}

// Aspects are height divided by width. This one serves panels whose extents are not known.
const double kDefaultAspect = 3.0 / 4.0;
const double kMaxAspect = 1.25;
const double kHoverWidth = 1.0;
const double kThinnest = 1.5;      // a stroke at (almost) no pressure
// With kThinnest the widest stroke is 1.5 + 6.5 = 8 pixels.
const double kPressureWidth = 6.5; // added at full pressure
const double kNoPressureWidth = 2.5;
const double kClickRadius = 6.0;
const double kDoubleClickRadius = 10.0;
const double kWheelSize = 6.0;

void set_colour(cairo_t* cr, const Colour& colour)
{
	cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
}

// A run of segments drawn with one style, stroked as one path. A run holds at most
// kRunSegments: stroking one path costs cairo's tessellator every crossing of the path with
// itself, so a pen that scribbles (or hovers to and fro for minutes) in one style would cost
// the square of its length; in runs of a bounded length it costs its length. Runs of one
// colour meet end to end with round caps, so where one ends the next looks as a join would.
constexpr int kRunSegments = 64;

// A run leaves out the positions that its drawing would not show (LineThinner.h).
struct Run {
	bool open = false;
	// Points to one of the constants above, so styles can be compared by address.
	const Colour* colour = nullptr;
	double width = 0.0;
	// Counts what run_to passes to cairo; positions the thinner leaves out use up nothing of
	// kRunSegments.
	int segments = 0;
	LineThinner thinner;
};

// The thinner lags one position behind: p itself is not drawn by this call, only by a later one or
// by end_run.
void run_to(cairo_t* cr, Run* run, const LineThinner::Spot& p)
{
	LineThinner::Spot to;
	if (run->thinner.Add(p, &to)) {
		cairo_line_to(cr, to.x, to.y);
		run->segments++;
	}
}

// Does nothing without an open run, so it may be called before the first one. Colour and width are
// set only here because cairo applies them when it strokes; the stroke also empties the path for
// the next run.
void end_run(cairo_t* cr, Run* run)
{
	if (!run->open)
		return;
	LineThinner::Spot to;
	if (run->thinner.Finish(&to))
		cairo_line_to(cr, to.x, to.y);
	set_colour(cr, *run->colour);
	cairo_set_line_width(cr, run->width);
	cairo_stroke(cr);
	run->open = false;
}

// Cairo's stream callback; closure points to the descriptor, which must stay open until the
// surface is finished. A write may take fewer bytes than asked, hence the loop, and one that takes
// none counts as a failure so that the loop cannot spin.
cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length)
{
	int fd = *static_cast<int*>(closure);
	while (length > 0) {
		ssize_t written = ::write(fd, data, length);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return CAIRO_STATUS_WRITE_ERROR;
		data += written;
		length -= unsigned(written);
	}
	return CAIRO_STATUS_SUCCESS;
}

// Ignores case, and text must be longer than the ending: "a.SVG" passes, ".svg" alone does not.
bool ends_with(const std::string& text, const char* ending)
{
	size_t length = strlen(ending);
	return text.size() > length && strcasecmp(text.c_str() + text.size() - length, ending) == 0;
}

} // namespace

// A second call for the same key replaces title and aspect but keeps the points gathered so far.
void PictureRenderer::AddPanel(const std::string& key, const std::string& title, double extentX,
                               double extentY)
{
	std::lock_guard<std::mutex> lock(fLock);
	Panel& panel = _PanelFor(key);
	panel.title = title;
	// Extents of 200 by 150 give 0.75; 100 by 200 would give 2.0 and is cut to 1.25, so a tall
	// tablet's panel is not drawn to its true proportions.
	panel.aspect = extentX > 0.0 && extentY > 0.0 ? std::min(extentY / extentX, kMaxAspect) : kDefaultAspect;
}

// Keeps only what the drawing needs of a message. A key without a panel gets one here, so AddPanel
// need not come first. The message is decoded before the lock is taken, to hold it briefly.
void PictureRenderer::Add(const std::string& key, const BMessage& message)
{
	TabletEvent event = TabletEvent::From(message);
	Point point = {};
	point.kind = uint8(event.kind);
	point.hasPosition = event.hasPosition;
	point.x = event.x;
	point.y = event.y;
	point.pressure = event.pressure.value_or(0.0f);
	point.contact = event.InContact();
	point.eraser = event.eraser;
	point.clicks = event.clicks.value_or(0);
	// The vertical wheel wins over the horizontal one, and only the direction is kept: wheelY 0
	// with wheelX -3 is stored as -1.
	float wheel =
	    event.wheelY.value_or(0.0f) != 0.0f ? event.wheelY.value_or(0.0f) : event.wheelX.value_or(0.0f);
	point.wheel = int8(wheel > 0.0f ? 1 : (wheel < 0.0f ? -1 : 0));
	std::lock_guard<std::mutex> lock(fLock);
	_PanelFor(key).points.push_back(point);
}

size_t PictureRenderer::CountPanels() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fPanels.size();
}

PictureRenderer::Rect PictureRenderer::PanelArea(size_t index) const
{
	std::lock_guard<std::mutex> lock(fLock);
	// The lock is not recursive, so the layout helpers, which call each other, must not take it
	// themselves.
	return _PanelArea(index);
}

PictureRenderer::Rect PictureRenderer::PictureArea() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return _PictureArea();
}

bool PictureRenderer::IsPicturePath(const std::string& path)
{
	return ends_with(path, ".svg") || ends_with(path, ".png");
}

// Called with fLock held.
PictureRenderer::Panel& PictureRenderer::_PanelFor(const std::string& key)
{
	for (Panel& panel : fPanels) {
		if (panel.key == key)
			return panel;
	}
	// The key stands in as title until AddPanel names the panel. Adding may move the panels in
	// memory, so a returned reference must not be used past the next call that adds one.
	fPanels.push_back({key, key, kDefaultAspect, {}});
	return fPanels.back();
}

// Called with fLock held. Panels fill rows of kColumns; a row is as high as its highest panel.
PictureRenderer::Rect PictureRenderer::_PanelArea(size_t index) const
{
	// At least one column even without panels, since the count is a divisor below.
	size_t columns = std::min<size_t>(std::max<size_t>(fPanels.size(), 1), kColumns);
	size_t row = index / columns;
	double top = kMargin;
	for (size_t r = 0; r < row; r++) {
		double highest = 0.0;
		for (size_t i = r * columns; i < std::min(fPanels.size(), (r + 1) * columns); i++)
			highest = std::max(highest, std::round(kPanelWidth * fPanels[i].aspect));
		top += kTitleHeight + highest + kMargin;
	}
	double left = kMargin + double(index % columns) * (kPanelWidth + kMargin);
	// An index past the last panel gets height 0 instead of reading beyond the list.
	double height = index < fPanels.size() ? std::round(kPanelWidth * fPanels[index].aspect) : 0.0;
	// The area starts below the title's strip, so the title lies above y.
	return {left, top + kTitleHeight, kPanelWidth, height};
}

// Called with fLock held.
PictureRenderer::Rect PictureRenderer::_PictureArea() const
{
	size_t columns = std::min<size_t>(std::max<size_t>(fPanels.size(), 1), kColumns);
	double width = kMargin + double(columns) * (kPanelWidth + kMargin);
	if (fPanels.empty())
		return {0.0, 0.0, width, kMargin * 2 + kTitleHeight};
	Rect last = _PanelArea(fPanels.size() - 1);
	// All panels of a row share one top, so the last panel's y serves for its whole row.
	double bottom = last.y;
	// Integer division rounds down to the start of the row: with 5 panels in 2 columns, 4 / 2 * 2
	// = 4.
	size_t firstOfRow = (fPanels.size() - 1) / columns * columns;
	// The last panel need not be the highest of its row, so the whole row is measured.
	double highest = 0.0;
	for (size_t i = firstOfRow; i < fPanels.size(); i++)
		highest = std::max(highest, _PanelArea(i).height);
	return {0.0, 0.0, width, bottom + highest + kMargin};
}

void PictureRenderer::LoadFonts()
{
	static std::once_flag sLoaded;
	// Callers that arrive while the first is still loading wait until it has finished.
	std::call_once(sLoaded, []() {
		// The titles' font measured once: fontconfig reads its configuration and cairo loads
		// the font, as drawing the first title would.
		cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
		cairo_t* cr = cairo_create(surface);
		select_title_font(cr);
		cairo_text_extents_t extents;
		cairo_text_extents(cr, "Wacom Graphire", &extents);
		cairo_destroy(cr);
		cairo_surface_destroy(surface);
	});
}

// Called with fLock held.
void PictureRenderer::_Draw(void* context) const
{
	cairo_t* cr = static_cast<cairo_t*>(context);
	Rect picture = _PictureArea();
	set_colour(cr, kPage);
	cairo_rectangle(cr, 0, 0, picture.width, picture.height);
	cairo_fill(cr);
	select_title_font(cr);
	cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
	cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
	if (fPanels.empty()) {
		set_colour(cr, kTitle);
		// Cairo places text by its baseline, so the font size is added to keep the letters below
		// the margin.
		cairo_move_to(cr, kMargin, kMargin + kTitleFontSize);
		cairo_show_text(cr, "no tablet was taken");
		return;
	}

	for (size_t index = 0; index < fPanels.size(); index++) {
		const Panel& panel = fPanels[index];
		Rect area = _PanelArea(index);
		set_colour(cr, kPanel);
		cairo_rectangle(cr, area.x, area.y, area.width, area.height);
		cairo_fill(cr);
		set_colour(cr, kBorder);
		cairo_set_line_width(cr, 1.0);
		// A line of width 1 is centred on its path. Half a pixel outwards, it fills the ring of
		// pixels just outside the area: for x = 20 it covers 19 to 20.
		cairo_rectangle(cr, area.x - 0.5, area.y - 0.5, area.width + 1.0, area.height + 1.0);
		cairo_stroke(cr);
		set_colour(cr, kTitle);
		cairo_move_to(cr, area.x, area.y - 9.0);
		cairo_show_text(cr, panel.title.c_str());

		// The clip keeps thick strokes and marks near the edge out of the margins and titles.
		// Cairo can only shrink a clip, so the restore below is what frees the next panel from it.
		cairo_save(cr);
		cairo_rectangle(cr, area.x, area.y, area.width, area.height);
		cairo_clip(cr);
		auto at = [&](const Point& point, double* px, double* py) {
			*px = area.x + double(point.x) * area.width;
			*py = area.y + double(point.y) * area.height;
		};

		// The lines: consecutive segments of one style make one path.
		Run run;
		const Point* previous = nullptr;
		for (const Point& point : panel.points) {
			// Events without a position do not break the line: the next position connects to the
			// one before them.
			if (!point.hasPosition)
				continue;
			if (previous != nullptr) {
				// Both ends must touch; the segment on which the pen lands or lifts is drawn as
				// hovering.
				bool contact = previous->contact && point.contact;
				const Colour* colour;
				double width;
				if (contact) {
					colour = point.eraser ? &kEraser : &kInk;
					// Add stores a missing pressure as 0, so a pen that reports none gets a medium
					// width instead of the thinnest.
					bool noPressure = previous->pressure == 0.0f && point.pressure == 0.0f;
					double pressure =
					    std::clamp((double(previous->pressure) + point.pressure) / 2.0, 0.0, 1.0);
					width = noPressure ? kNoPressureWidth : kThinnest + kPressureWidth * pressure;
					// Half-pixel steps let small changes of pressure share a run, and make the
					// exact comparison of widths below meaningful. Pressures 0.25 and 0.75 average
					// 0.5, which gives 1.5 + 3.25 = 4.75, rounded to 5.0.
					width = std::round(width * 2.0) / 2.0;
				} else {
					colour = point.eraser ? &kEraserHover : &kHover;
					width = kHoverWidth;
				}
				double x0, y0, x1, y1;
				at(*previous, &x0, &y0);
				at(point, &x1, &y1);
				// A change of style or a full run starts a new path at the previous position, so
				// the line has no gap.
				if (!run.open || run.colour != colour || run.width != width || run.segments == kRunSegments) {
					end_run(cr, &run);
					run.open = true;
					run.colour = colour;
					run.width = width;
					run.segments = 0;
					// The thinner and cairo's path must start at the same spot, as the thinner
					// measures from where it believes the drawing stands.
					run.thinner.Start({x0, y0});
					cairo_move_to(cr, x0, y0);
				}
				run_to(cr, &run, {x1, y1});
			}
			previous = &point;
		}
		// Draws the position still held by the thinner, and strokes the path before the marks
		// begin theirs.
		end_run(cr, &run);

		// The marks, above the lines.
		double lastX = area.x + area.width / 2, lastY = area.y + area.height / 2;
		// A mark whose event has no position goes to the last known one, or to the panel's centre
		// when none came before.
		for (const Point& point : panel.points) {
			if (point.hasPosition)
				at(point, &lastX, &lastY);
			if (point.kind == uint8(TabletEvent::Kind::kDown)) {
				set_colour(cr, kClick);
				cairo_set_line_width(cr, 2.0);
				cairo_new_sub_path(cr);
				cairo_arc(cr, lastX, lastY, kClickRadius, 0, 2 * M_PI);
				if (point.clicks >= 2) {
					// Without a new sub-path cairo would draw a line from the first circle to the
					// second.
					cairo_new_sub_path(cr);
					cairo_arc(cr, lastX, lastY, kDoubleClickRadius, 0, 2 * M_PI);
				}
				cairo_stroke(cr);
			} else if (point.kind == uint8(TabletEvent::Kind::kWheel) && point.wheel != 0) {
				double way = point.wheel; // the triangle's tip: down for a positive step
				set_colour(cr, kWheel);
				// Y grows downwards: for a step of 1 the base lies 3 pixels above the position and
				// the tip 6 below; -1 turns the triangle over.
				cairo_move_to(cr, lastX - kWheelSize, lastY - way * kWheelSize / 2);
				cairo_line_to(cr, lastX + kWheelSize, lastY - way * kWheelSize / 2);
				cairo_line_to(cr, lastX, lastY + way * kWheelSize);
				cairo_close_path(cr);
				cairo_fill(cr);
			}
		}
		cairo_restore(cr);
	}
}

// Writes to a temporary file and renames it at the end, so path never shows a half-written picture
// and an older one survives a failure. The callback gets the temporary's name once the file
// exists, and null once it has been renamed or unlinking was tried; the name stays valid between
// the two calls.
bool PictureRenderer::Write(const std::string& path, std::string* error,
                            const std::function<void(const char* temporary)>& temporary) const
{
	bool svg = ends_with(path, ".svg");
	if (!svg && !ends_with(path, ".png")) {
		*error = "a picture's name must end in .svg or .png: " + platform::escape_text(path);
		return false;
	}
	size_t slash = path.rfind('/');
	// For "/a.png" the slash is at 0, and the max keeps "/" as directory instead of an empty name.
	// The temporary lies beside the target because rename works only within one file system.
	std::string directory = slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
	std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string pattern = directory + "/." + name + ".XXXXXX";
	std::vector<char> made(pattern.begin(), pattern.end());
	made.push_back('\0');
	int fd = ::mkostemp(made.data(), O_CLOEXEC);
	if (fd < 0) {
		// Saved at once, since building the message may change errno.
		int failure = errno;
		*error = "cannot write the picture " + platform::escape_text(path) + ": " +
		         std::generic_category().message(failure);
		return false;
	}
	if (temporary)
		temporary(made.data());
	// mkstemp makes the file private; a picture is as readable as any new file.
	mode_t mask = ::umask(0);
	::umask(mask);
	::fchmod(fd, 0666 & ~mask);

	cairo_status_t status;
	{
		// Held while drawing and encoding, so that layout and points agree; Add waits that long,
		// but not for the sync to disk.
		std::lock_guard<std::mutex> lock(fLock);
		Rect picture = _PictureArea();
		cairo_surface_t* surface;
		if (svg) {
			surface = cairo_svg_surface_create_for_stream(write_to_fd, &fd, picture.width, picture.height);
			// In pixels, as large as the PNG would be (points would scale it by 4/3 on screens).
			cairo_svg_surface_set_document_unit(surface, CAIRO_SVG_UNIT_PX);
		} else {
			surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(picture.width), int(picture.height));
		}
		cairo_t* cr = cairo_create(surface);
		_Draw(cr);
		status = cairo_status(cr);
		cairo_destroy(cr);
		if (status == CAIRO_STATUS_SUCCESS && !svg)
			status = cairo_surface_write_to_png_stream(surface, write_to_fd, &fd);
		// An SVG may reach the descriptor only at this point, so its write errors show in the
		// status asked for afterwards, which must be read before the surface is destroyed.
		cairo_surface_finish(surface);
		if (status == CAIRO_STATUS_SUCCESS)
			status = cairo_surface_status(surface);
		cairo_surface_destroy(surface);
	}
	int saved = errno;
	bool ok = status == CAIRO_STATUS_SUCCESS;
	// The data must reach the disk before the rename, or a crash could leave the final name on an
	// incomplete file.
	if (ok && ::fsync(fd) != 0) {
		saved = errno;
		ok = false;
	}
	// Closes in either case, but keeps the first error if something failed earlier.
	if (::close(fd) != 0 && ok) {
		saved = errno;
		ok = false;
	}
	if (ok && ::rename(made.data(), path.c_str()) != 0) {
		saved = errno;
		ok = false;
	}
	if (!ok)
		::unlink(made.data());
	if (temporary)
		temporary(nullptr);
	// Cairo's own text explains a drawing failure; for failed writes and system calls the saved
	// errno says more.
	if (!ok) {
		*error = "cannot write the picture " + platform::escape_text(path) + ": " +
		         (status != CAIRO_STATUS_SUCCESS && status != CAIRO_STATUS_WRITE_ERROR
		              ? std::string(cairo_status_to_string(status))
		              : std::generic_category().message(saved));
		return false;
	}
	return true;
}
