// The picture: drawn to PNG and decoded back (and the SVG rasterised by librsvg), with pixels
// checked where a stroke, a hover line, an eraser stroke or a mark must be and must not be.
#include "PictureRenderer.h"

#include <cairo.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Messages.h"
#include "TempDir.h"

using namespace hostui_test;
namespace fs = std::filesystem;

namespace {

struct Rgb {
	int r, g, b;
};

// The colours of the picture, as 8-bit values.
const Rgb kPage = {255, 255, 255};
const Rgb kPanel = {245, 245, 245};
const Rgb kInk = {26, 36, 125};
const Rgb kEraser = {217, 28, 97};
const Rgb kHover = {143, 201, 250};
const Rgb kClick = {240, 107, 0};
const Rgb kWheel = {46, 125, 51};

// A decoded picture.
class Image {
public:
	explicit Image(const std::string& path) : fSurface(cairo_image_surface_create_from_png(path.c_str())) {}
	~Image() { cairo_surface_destroy(fSurface); }
	Image(const Image&) = delete;
	Image& operator=(const Image&) = delete;

	bool Ok() const { return cairo_surface_status(fSurface) == CAIRO_STATUS_SUCCESS; }
	int Width() const { return cairo_image_surface_get_width(fSurface); }
	int Height() const { return cairo_image_surface_get_height(fSurface); }
	Rgb At(int x, int y) const
	{
		cairo_surface_flush(fSurface);
		const unsigned char* row =
		    cairo_image_surface_get_data(fSurface) + ptrdiff_t(y) * cairo_image_surface_get_stride(fSurface);
		uint32_t pixel = reinterpret_cast<const uint32_t*>(row)[x];
		return {int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)};
	}

private:
	cairo_surface_t* fSurface;
};

::testing::AssertionResult near(const Rgb& actual, const Rgb& expected, int x, int y)
{
	const int kTolerance = 4;
	if (std::abs(actual.r - expected.r) <= kTolerance && std::abs(actual.g - expected.g) <= kTolerance &&
	    std::abs(actual.b - expected.b) <= kTolerance)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << "pixel " << x << "," << y << " is " << actual.r << "," << actual.g << "," << actual.b
	       << ", not " << expected.r << "," << expected.g << "," << expected.b;
}

// A Graphire's panel (10206 x 7422) is 640 x 465 pixels, below the margin (24) and the title
// line (28): it starts at 24, 52.
const double kLeft = 24, kTop = 52, kWidth = 640, kHeight = 465;

// The normalised position whose pixel is (px, py) of the first panel (its centre).
float nx(int px)
{
	return float((px + 0.5 - kLeft) / kWidth);
}
float ny(int py)
{
	return float((py + 0.5 - kTop) / kHeight);
}

// One session on a Graphire: a hard pen stroke along row 284, a light one along row 340, the
// pen hovering back along row 424, an eraser stroke along row 140, a double click at 500,200
// and a wheel step at 600,450.
void draw_session(PictureRenderer& picture, const std::string& key)
{
	picture.AddPanel(key, "0/1  Wacom Graphire USB", 10206, 7422);
	auto add = [&](const Pen& pen) { picture.Add(key, *pen_message(pen)); };
	add({B_MOUSE_DOWN, 1000, 1, nx(184), ny(284), 1.0f, 0, false, 0, 0, 1});
	add({B_MOUSE_MOVED, 2000, 1, nx(504), ny(284), 1.0f});
	add({B_MOUSE_UP, 3000, 0, nx(504), ny(284), 0.0f});
	add({B_MOUSE_MOVED, 4000, 0, nx(504), ny(424), 0.0f});
	add({B_MOUSE_MOVED, 5000, 0, nx(184), ny(424), 0.0f});
	add({B_MOUSE_DOWN, 6000, 1, nx(184), ny(340), 0.1f, 0, false, 0, 0, 1});
	add({B_MOUSE_MOVED, 7000, 1, nx(504), ny(340), 0.1f});
	add({B_MOUSE_UP, 8000, 0, nx(504), ny(340), 0.0f});
	add({B_MOUSE_MOVED, 9000, 0, nx(184), ny(140), 0.0f, 32});
	add({B_MOUSE_DOWN, 10000, 1, nx(184), ny(140), 1.0f, 32, false, 0, 0, 1});
	add({B_MOUSE_MOVED, 11000, 1, nx(504), ny(140), 1.0f, 32});
	add({B_MOUSE_UP, 12000, 0, nx(504), ny(140), 0.0f, 32});
	add({B_MOUSE_MOVED, 13000, 0, nx(500), ny(200), 0.0f});
	add({B_MOUSE_DOWN, 14000, 1, nx(500), ny(200), 0.0f, 0, false, 0, 0, 1});
	add({B_MOUSE_UP, 15000, 0, nx(500), ny(200), 0.0f});
	add({B_MOUSE_DOWN, 16000, 1, nx(500), ny(200), 0.0f, 0, false, 0, 0, 2});
	add({B_MOUSE_UP, 17000, 0, nx(500), ny(200), 0.0f});
	add({B_MOUSE_MOVED, 18000, 0, nx(600), ny(450), 0.0f});
	picture.Add(key, *wheel_message(19000, 0.0f, 1.0f));
}

struct Probe {
	const char* where;
	int x, y;
	Rgb colour;
};

// Where the session's marks must be, and where nothing may be.
const Probe kProbes[] = {
    {"hard stroke, on its line", 344, 284, kInk},
    {"hard stroke, 3 pixels off its line (8 wide at full pressure)", 344, 287, kInk},
    {"light stroke, on its line", 344, 340, kInk},
    {"light stroke, 3 pixels off its line (2 wide)", 344, 343, kPanel},
    {"hover line", 344, 424, kHover},
    {"hover line, 2 pixels off (1 wide)", 344, 426, kPanel},
    {"eraser stroke", 344, 140, kEraser},
    {"click ring, 6 pixels right of the first pen down", 190, 284, kClick},
    {"inner ring of the double click", 506, 200, kClick},
    {"outer ring of the double click", 510, 200, kClick},
    {"inside the rings", 503, 200, kPanel},
    {"wheel step, a triangle pointing down", 600, 452, kWheel},
    {"wheel step, nothing above its base", 600, 444, kPanel},
    {"the panel, where nothing was drawn", 344, 200, kPanel},
    {"the panel's last row", 100, 516, kPanel},
    {"below the panel", 100, 520, kPage},
    {"the margin", 10, 10, kPage},
    {"right of the panel", 670, 300, kPage},
};

void check_probes(const Image& image)
{
	for (const Probe& probe : kProbes)
		EXPECT_TRUE(near(image.At(probe.x, probe.y), probe.colour, probe.x, probe.y)) << probe.where;
}

} // namespace

TEST(PictureRenderer, PngShowsStrokesHoverEraserAndMarks)
{
	TempDir dir;
	PictureRenderer picture;
	draw_session(picture, "/dev/bus/usb/0/1");
	PictureRenderer::Rect area = picture.PanelArea(0);
	EXPECT_EQ(area.x, kLeft);
	EXPECT_EQ(area.y, kTop);
	EXPECT_EQ(area.width, kWidth);
	EXPECT_EQ(area.height, kHeight);

	std::string path = dir.Path() + "/session.png";
	std::string error;
	ASSERT_TRUE(picture.Write(path, &error)) << error;
	Image image(path);
	ASSERT_TRUE(image.Ok());
	EXPECT_EQ(image.Width(), 688);
	EXPECT_EQ(image.Height(), 541);
	check_probes(image);
}

TEST(PictureRenderer, APenMovingByFractionsOfAPixelIsDrawnAlongEveryTurn)
{
	// In contact, 0.1 of a pixel per message, with a jitter of 0.1 across: along row 300 from
	// x 100 to 300, then a sharp spike up to row 290 and back, then on to x 400 and straight
	// down to row 380. Most positions are left out of the drawn lines, the turns must not be.
	TempDir dir;
	PictureRenderer picture;
	picture.AddPanel("tablet", "0/1  Wacom Graphire USB", 10206, 7422);
	bigtime_t when = 0;
	auto at = [&](uint32 what, double px, double py) {
		float x = float((px + 0.5 - kLeft) / kWidth), y = float((py + 0.5 - kTop) / kHeight);
		picture.Add("tablet", *pen_message({what, when += 5000, 1, x, y, 0.6f}));
	};
	at(B_MOUSE_DOWN, 100, 300);
	for (int k = 1; k <= 2000; k++) // to x 300, every other position 0.1 lower
		at(B_MOUSE_MOVED, 100 + k / 10.0, 300 + ((k % 2) != 0 ? 0.1 : 0.0));
	for (int k = 1; k <= 100; k++) // up to row 290
		at(B_MOUSE_MOVED, 300, 300 - k / 10.0);
	for (int k = 99; k >= 0; k--) // and back
		at(B_MOUSE_MOVED, 300, 300 - k / 10.0);
	for (int k = 1; k <= 1000; k++) // on to x 400
		at(B_MOUSE_MOVED, 300 + k / 10.0, 300);
	for (int k = 1; k <= 800; k++) // down to row 380
		at(B_MOUSE_MOVED, 400, 300 + k / 10.0);
	picture.Add("tablet", *pen_message({B_MOUSE_UP, when += 5000, 0, nx(400), ny(380), 0.0f}));

	std::string path = dir.Path() + "/slow.png";
	std::string error;
	ASSERT_TRUE(picture.Write(path, &error)) << error;
	Image image(path);
	ASSERT_TRUE(image.Ok());
	const Probe probes[] = {
	    {"the line's start", 102, 300, kInk},     {"along the line", 200, 300, kInk},
	    {"the spike's tip", 300, 289, kInk},      {"half way up the spike", 300, 294, kInk},
	    {"beside the spike", 310, 290, kPanel},   {"the corner", 400, 300, kInk},
	    {"down from the corner", 400, 340, kInk}, {"the end", 400, 379, kInk},
	    {"inside the corner", 390, 310, kPanel},  {"below the line", 200, 310, kPanel},
	};
	for (const Probe& probe : probes)
		EXPECT_TRUE(near(image.At(probe.x, probe.y), probe.colour, probe.x, probe.y)) << probe.where;
}

TEST(PictureRenderer, SvgShowsTheSame)
{
	if (std::system("rsvg-convert --version >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
	TempDir dir;
	PictureRenderer picture;
	draw_session(picture, "/dev/bus/usb/0/1");
	std::string svg = dir.Path() + "/session.svg";
	std::string error;
	ASSERT_TRUE(picture.Write(svg, &error)) << error;
	std::string png = dir.Path() + "/rasterised.png";
	ASSERT_EQ(std::system(("rsvg-convert -o '" + png + "' '" + svg + "'").c_str()), 0);
	Image image(png);
	ASSERT_TRUE(image.Ok());
	EXPECT_EQ(image.Width(), 688);
	EXPECT_EQ(image.Height(), 541);
	check_probes(image);
}

TEST(PictureRenderer, OnePanelPerTabletInItsAspectRatio)
{
	TempDir dir;
	PictureRenderer picture;
	// An Intuos2 12x18 (47720 x 30480): 640 x 409; a Graphire: 640 x 465; a PenPartner-sized
	// tablet (5040 x 3780): 640 x 480, in the second row.
	picture.AddPanel("/dev/bus/usb/0/1", "wide", 47720, 30480);
	picture.AddPanel("/dev/bus/usb/0/2", "graphire", 10206, 7422);
	picture.AddPanel("/dev/bus/usb/0/3", "small", 5040, 3780);
	// The same stroke on the second tablet only.
	picture.Add("/dev/bus/usb/0/2", *pen_message({B_MOUSE_DOWN, 1, 1, 0.25f, 0.5f, 1.0f, 0, false, 0, 0, 1}));
	picture.Add("/dev/bus/usb/0/2", *pen_message({B_MOUSE_MOVED, 2, 1, 0.75f, 0.5f, 1.0f}));
	// A message of a tablet that was not declared gets a panel of its own (4:3).
	picture.Add("/dev/bus/usb/0/4", *pen_message({B_MOUSE_MOVED, 3, 0, 0.5f, 0.5f, 0.0f}));
	ASSERT_EQ(picture.CountPanels(), 4u);

	struct Expected {
		double x, y, width, height;
	};
	const Expected kAreas[] = {
	    {24, 52, 640, 409}, {688, 52, 640, 465}, {24, 569, 640, 480}, {688, 569, 640, 480}};
	for (size_t i = 0; i < 4; i++) {
		PictureRenderer::Rect area = picture.PanelArea(i);
		EXPECT_EQ(area.x, kAreas[i].x) << "panel " << i;
		EXPECT_EQ(area.y, kAreas[i].y) << "panel " << i;
		EXPECT_EQ(area.width, kAreas[i].width) << "panel " << i;
		EXPECT_EQ(area.height, kAreas[i].height) << "panel " << i;
	}
	std::string path = dir.Path() + "/four.png";
	std::string error;
	ASSERT_TRUE(picture.Write(path, &error)) << error;
	Image image(path);
	ASSERT_TRUE(image.Ok());
	EXPECT_EQ(image.Width(), 1352);
	EXPECT_EQ(image.Height(), 1073);
	// The stroke's middle in the second panel: 688 + 320, 52 + 232.5.
	EXPECT_TRUE(near(image.At(1008, 284), kInk, 1008, 284));
	// The same place in the first panel is bare, and the first panel ends at row 460.
	EXPECT_TRUE(near(image.At(344, 284), kPanel, 344, 284));
	EXPECT_TRUE(near(image.At(344, 460), kPanel, 344, 460));
	EXPECT_TRUE(near(image.At(344, 463), kPage, 344, 463));
	EXPECT_TRUE(near(image.At(1008, 515), kPanel, 1008, 515));
}

TEST(PictureRenderer, WritesWholeOrNotAtAll)
{
	TempDir dir;
	PictureRenderer picture;
	draw_session(picture, "/dev/bus/usb/0/1");
	std::string error;

	std::string path = dir.Path() + "/kept.png";
	std::ofstream(path) << "an older picture";
	ASSERT_TRUE(picture.Write(path, &error)) << error;
	EXPECT_TRUE(Image(path).Ok()) << "the older file is replaced";

	EXPECT_FALSE(picture.Write(dir.Path() + "/missing/picture.svg", &error));
	EXPECT_NE(error.find("missing/picture.svg"), std::string::npos) << error;
	EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

	EXPECT_FALSE(picture.Write(dir.Path() + "/picture.jpg", &error));
	EXPECT_NE(error.find(".svg or .png"), std::string::npos) << error;

	// Only the finished picture is left: no temporary file beside it.
	std::vector<std::string> names;
	for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
		names.push_back(entry.path().filename().string());
	EXPECT_EQ(names, std::vector<std::string>{"kept.png"});
}

// The temporary file is told while it exists (so that an end of the program meanwhile can
// remove it), beside the picture, and told gone once renamed or removed.
TEST(PictureRenderer, TellsItsTemporaryFileWhileItExists)
{
	TempDir dir;
	PictureRenderer picture;
	draw_session(picture, "/dev/bus/usb/0/1");
	for (const char* name : {"told.png", "told.svg"}) {
		SCOPED_TRACE(name);
		std::vector<std::string> told;
		bool existed = false;
		std::string error;
		ASSERT_TRUE(picture.Write(dir.Path() + "/" + name, &error, [&](const char* temporary) {
			told.emplace_back(temporary != nullptr ? temporary : "(gone)");
			if (temporary != nullptr)
				existed = fs::is_regular_file(temporary);
		})) << error;
		ASSERT_EQ(told.size(), 2U);
		EXPECT_EQ(told[0].rfind(dir.Path() + "/." + name + ".", 0), 0U) << told[0];
		EXPECT_TRUE(existed) << told[0];
		EXPECT_EQ(told[1], "(gone)");
		EXPECT_FALSE(fs::exists(told[0]));
		EXPECT_TRUE(fs::is_regular_file(dir.Path() + "/" + name));
	}
	// No temporary file made: nothing told.
	int calls = 0;
	std::string error;
	EXPECT_FALSE(picture.Write(dir.Path() + "/missing/picture.png", &error, [&](const char*) { calls++; }));
	EXPECT_EQ(calls, 0);
}

TEST(PictureRenderer, PicturePaths)
{
	const std::pair<const char*, bool> kPaths[] = {{"a.svg", true}, {"a.PNG", true},  {"dir/a.png", true},
	                                               {".png", false}, {"a.jpg", false}, {"a.svg.txt", false},
	                                               {"png", false}};
	for (const auto& [path, ok] : kPaths)
		EXPECT_EQ(PictureRenderer::IsPicturePath(path), ok) << path;
}
