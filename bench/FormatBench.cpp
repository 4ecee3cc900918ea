// Cost of one message line: a pen message as the replay of a Graphire makes it, formatted as
// a JSON line and as a text line by the host's writer (CPU time per line).
#include <AppDefs.h>
#include <Message.h>
#include <MessageWriter.h>

#include <vector>

#include <benchmark/benchmark.h>

namespace {

// A stroke of pen messages: the fields and values of input-host's replay of a moving pen.
std::vector<BMessage> stroke()
{
	std::vector<BMessage> messages;
	for (int32 i = 0; i < 64; i++) {
		BMessage& message = messages.emplace_back(B_MOUSE_MOVED);
		float x = (2000.0f + float(i) * 37.0f) / 10206.0f;
		float y = (1500.0f + float(i) * 23.0f) / 7422.0f;
		message.AddInt64("when", 1000 * int64(i) + 123456789);
		message.AddInt32("buttons", 1);
		message.AddFloat("x", x);
		message.AddFloat("y", y);
		message.AddFloat("be:tablet_x", x);
		message.AddFloat("be:tablet_y", y);
		message.AddFloat("be:tablet_pressure", float(40 + i * 3) / 511.0f);
		message.AddInt32("be:tablet_eraser", 0);
		message.AddInt32("modifiers", 0);
	}
	return messages;
}

void format_lines(benchmark::State& state, enum MessageWriter::Format format)
{
	std::vector<BMessage> messages = stroke();
	fmt::memory_buffer line;
	size_t index = 0;
	size_t bytes = 0;
	for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
		line.clear();
		MessageWriter::Format(messages[index], format, line);
		bytes += line.size();
		benchmark::DoNotOptimize(line.data());
		index = (index + 1) % messages.size();
	}
	state.counters["bytes/line"] = benchmark::Counter(double(bytes) / double(state.iterations()));
}

void BM_FormatJson(benchmark::State& state)
{
	format_lines(state, MessageWriter::Format::kJson);
}

void BM_FormatText(benchmark::State& state)
{
	format_lines(state, MessageWriter::Format::kText);
}

} // namespace

BENCHMARK(BM_FormatJson);
BENCHMARK(BM_FormatText);

BENCHMARK_MAIN();
