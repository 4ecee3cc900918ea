// Cost of drawing a session's picture (--picture, the demo's picture), written as a PNG (wall
// time per picture), for N messages of two pens:
//   scribble: in contact, every message a stroke across the whole tablet crossing the others;
//   slow pen: a long session's pen, circling in contact a fraction of a pixel per message (as
//             a pen at 200 reports a second that moves slowly), its pressure rising and
//             falling; 720,000 messages are an hour at 200 a second.
#include <AppDefs.h>
#include <Message.h>
#include <PictureRenderer.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include <benchmark/benchmark.h>

namespace {

void time_writes(benchmark::State& state, const PictureRenderer& picture)
{
	char folder[] = "/tmp/picture-bench.XXXXXX";
	if (mkdtemp(folder) == nullptr) {
		state.SkipWithError("cannot make a scratch folder");
		return;
	}
	const std::string path = std::string(folder) + "/picture.png";
	for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
		std::string error;
		if (!picture.Write(path, &error)) {
			state.SkipWithError(error.c_str());
			break;
		}
	}
	unlink(path.c_str());
	rmdir(folder);
}

// Message k of a pen in contact (the first goes down).
void add_pen(PictureRenderer& picture, int64 k, bigtime_t when, float x, float y, float pressure)
{
	BMessage message(k == 0 ? B_MOUSE_DOWN : B_MOUSE_MOVED);
	message.AddInt64("when", when);
	message.AddInt32("buttons", 1);
	message.AddFloat("x", x);
	message.AddFloat("y", y);
	message.AddFloat("be:tablet_x", x);
	message.AddFloat("be:tablet_y", y);
	message.AddFloat("be:tablet_pressure", pressure);
	message.AddInt32("be:tablet_eraser", 0);
	picture.Add("tablet", message);
}

void BM_PictureScribble(benchmark::State& state)
{
	PictureRenderer picture;
	picture.AddPanel("tablet", "Wacom Graphire USB", 10206, 7422);
	for (int64 k = 0; k < state.range(0); k++) {
		float x = float(200 + (k * 3571) % 9800) / 10206.0f;
		float y = float(200 + (k * 2713) % 7000) / 7422.0f;
		add_pen(picture, k, k * 1000, x, y, 0.59f);
	}
	time_writes(state, picture);
}
BENCHMARK(BM_PictureScribble)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PictureSlowPen(benchmark::State& state)
{
	PictureRenderer picture;
	picture.AddPanel("tablet", "Wacom Graphire USB", 10206, 7422);
	// Circles about the tablet's middle, 0.4 of a pixel (of the panel's 640 across) per
	// message, each circle a little wider than the one before, from a radius of 40 to 240
	// pixels and back.
	const double kPixel = 1.0 / 640.0;
	double angle = 0.0;
	for (int64 k = 0; k < state.range(0); k++) {
		double phase = std::fmod(double(k) / 200000.0, 2.0);
		double radius = (40.0 + 200.0 * (phase < 1.0 ? phase : 2.0 - phase)) * kPixel;
		angle += 0.4 * kPixel / radius;
		float x = float(0.5 + radius * std::cos(angle));
		float y = float(0.5 + radius * std::sin(angle) * 640.0 / 465.0);
		add_pen(picture, k, k * 5000, x, y, float(0.5 + 0.4 * std::sin(double(k) / 300.0)));
	}
	time_writes(state, picture);
}
BENCHMARK(BM_PictureSlowPen)->Arg(100000)->Arg(720000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();