// Cost of drawing a session's picture (--picture, the demo's picture): a pen that scribbles
// across the whole tablet in contact, every stroke crossing the others, N messages, written as
// a PNG (wall time per picture).
#include <AppDefs.h>
#include <Message.h>
#include <PictureRenderer.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

namespace {

void BM_PictureScribble(benchmark::State& state)
{
	PictureRenderer picture;
	picture.AddPanel("tablet", "Wacom Graphire USB", 10206, 7422);
	for (int64 k = 0; k < state.range(0); k++) {
		BMessage message(k == 0 ? B_MOUSE_DOWN : B_MOUSE_MOVED);
		float x = float(200 + (k * 3571) % 9800) / 10206.0f;
		float y = float(200 + (k * 2713) % 7000) / 7422.0f;
		message.AddInt64("when", k * 1000);
		message.AddInt32("buttons", 1);
		message.AddFloat("x", x);
		message.AddFloat("y", y);
		message.AddFloat("be:tablet_x", x);
		message.AddFloat("be:tablet_y", y);
		message.AddFloat("be:tablet_pressure", 0.59f);
		message.AddInt32("be:tablet_eraser", 0);
		picture.Add("tablet", message);
	}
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
BENCHMARK(BM_PictureScribble)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
