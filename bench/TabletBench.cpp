// Cost of one report: decoding alone, and decoding plus message synthesis into a host that
// frees each message, for each report family. Counts the allocations made per report.
#include <AppDefs.h>
#include <InputHost.h>
#include <Message.h>
#include <OS.h>
#include <WacomServerDevice.h>
#include <WacomTablet.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

// The replaced operators below pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Bumped by the replaced operator new forms below, so it counts allocations across the whole
// process, library code included. The benchmarks read it before and after their loop and use only
// the difference. Relaxed order is enough because the count guards no other data.
std::atomic<uint64> sAllocations{0};

} // namespace

void* operator new(std::size_t size)
{
	sAllocations.fetch_add(1, std::memory_order_relaxed);
	// malloc(0) may return null, which would look like a failure here, so an empty request asks
	// for one byte.
	if (void* memory = std::malloc(size == 0 ? 1 : size))
		return memory;
	throw std::bad_alloc();
}

// Same count as the throwing form, but failure comes back as null instead of an exception.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
	sAllocations.fetch_add(1, std::memory_order_relaxed);
	return std::malloc(size == 0 ? 1 : size);
}

// The array forms forward to the single-object forms, which do the counting, so one array
// allocation counts once and not twice.
void* operator new[](std::size_t size)
{
	return operator new(size);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
	return operator new(size, tag);
}

void operator delete(void* memory) noexcept
{
	std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
	std::free(memory);
}

void operator delete[](void* memory) noexcept
{
	std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
	std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
	std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept
{
	std::free(memory);
}

namespace {

// Frees each message as it arrives and counts them.
class FreeingHost : public platform::InputHost {
public:
	status_t DevicesRegistered(BInputServerDevice*, input_device_ref**) override { return B_OK; }
	// The host owns each message it is handed, so it must delete it here; otherwise a long run
	// would pile up memory.
	status_t MessageEnqueued(BInputServerDevice*, BMessage* message) override
	{
		fMessages++;
		delete message;
		return B_OK;
	}
	status_t ClickSpeed(bigtime_t* interval) override
	{
		*interval = 250000;
		return B_OK;
	}

	uint64 fMessages = 0;
};

// Tablet access for the benchmark: it polls in name only, with no thread.
} // namespace

// Declared outside the unnamed namespaces so that it is one global type, which a friend
// declaration in a header can name.
struct WacomTabletTestAccess {
	static void SetPolling(WacomTablet& tablet, bool polling)
	{
		atomic_set(&tablet.fPolling, polling ? 1 : 0);
	}
	static void SetContact(WacomTablet& tablet, bool contact) { tablet.fHasContact = contact; }
};

namespace {

struct Family {
	uint32 mode;
	// Must equal the length of each entry in reports, because ReadData is given only a pointer to
	// the bytes.
	int32 bytes;
	float maxX;
	float maxY;
	// A stroke: reports that move, press and release, so that most reports send a message.
	std::vector<std::vector<uchar>> reports;
};

// Builds 64 reports moving from (2000, 1500) to (4331, 2949), which fits the smallest family's
// range of 5040 by 3780. Pressure climbs from 40 to 181 over the first 48; the last 16 keep moving
// with the pen up.
std::vector<std::vector<uchar>> stroke(uint32 family)
{
	std::vector<std::vector<uchar>> reports;
	for (int32 i = 0; i < 64; i++) {
		uint16 x = (uint16)(2000 + i * 37);
		uint16 y = (uint16)(1500 + i * 23);
		uint16 pressure = (uint16)(i < 48 ? 40 + i * 3 : 0);
		switch (family) {
		case 1:
			// Coordinates go low byte first. The last byte is signed: it rises from -40 to 54
			// while pressed, then stays at -100.
			reports.push_back({0x00, (uchar)x, (uchar)(x >> 8), (uchar)y, (uchar)(y >> 8), 0x00,
			                   (uchar)(int8)(i < 48 ? i * 2 - 40 : -100)});
			break;
		case 2:
			reports.push_back({0x02, (uchar)(0x80 | (i < 48 ? 1 : 0)), (uchar)x, (uchar)(x >> 8), (uchar)y,
			                   (uchar)(y >> 8), (uchar)pressure, (uchar)(pressure >> 8)});
			break;
		case 3:
			// Coordinates go high byte first. Pressure is split: 181 puts 45 in the seventh byte
			// and its low two bits, 1, at the top of the eighth.
			reports.push_back({0x02, 0xE0, (uchar)(x >> 8), (uchar)x, (uchar)(y >> 8), (uchar)y,
			                   (uchar)(pressure >> 2), (uchar)(((pressure & 3) << 6) | (i & 0x3F)),
			                   (uchar)(0x80 | (i & 0x7F)), 0x00});
			break;
		default: {
			// Seven-bit fields, the pressure sent signed.
			uint8 sent = (uint8)((pressure & 0xFF) ^ 0x80);
			// Each coordinate is cut into seven-bit pieces: x = 4331 gives 0, 33 and 107. Pressure
			// 40 becomes 0xA8 after the sign flip; its low bit, 0, goes to bit 2 of the fifth byte
			// and the rest, 0x54, to the last.
			reports.push_back({0x02, (uchar)(0x40 | (x >> 14)), (uchar)((x >> 7) & 0x7F), (uchar)(x & 0x7F),
			                   (uchar)((i < 48 ? 0x08 : 0) | ((sent & 1) << 2) | (y >> 14)),
			                   (uchar)((y >> 7) & 0x7F), (uchar)(y & 0x7F), (uchar)((sent >> 1) & 0x7F)});
			break;
		}
		}
	}
	return reports;
}

Family family(uint32 mode)
{
	switch (mode) {
	case 1:
		return {1, 7, 5040, 3780, stroke(1)};
	case 2:
		return {2, 8, 10206, 7422, stroke(2)};
	case 3:
		return {3, 10, 30480, 23060, stroke(3)};
	default:
		return {4, 8, 6144, 4608, stroke(4)};
	}
}

void BM_ReadData(benchmark::State& state)
{
	Family f = family((uint32)state.range(0));
	WacomTablet tablet(nullptr);
	tablet.SetDevice(f.maxX, f.maxY, f.mode, f.bytes);
	size_t index = 0;
	// Taken after the reports and the tablet are built, so that their allocations stay out of the
	// result.
	uint64 before = sAllocations.load();
	for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
		TabletSample sample;
		tablet.ReadData(f.reports[index].data(), sample);
		benchmark::DoNotOptimize(sample);
		index = (index + 1) % f.reports.size();
	}
	state.counters["allocs/report"] =
	    benchmark::Counter((double)(sAllocations.load() - before) / (double)state.iterations());
}

void BM_ReadDataSetStatus(benchmark::State& state)
{
	Family f = family((uint32)state.range(0));
	FreeingHost host;
	// The host is installed before the device exists and removed only after the inner block has
	// destroyed the tablet and the device, so neither outlives it.
	platform::set_input_host(&host);
	{
		WacomServerDevice master;
		WacomTablet tablet(&master);
		tablet.SetDevice(f.maxX, f.maxY, f.mode, f.bytes);
		WacomTabletTestAccess::SetPolling(tablet, true);
		size_t index = 0;
		uint64 before = sAllocations.load();
		uint64 messagesBefore = host.fMessages;
		for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
			TabletSample sample;
			tablet.ReadData(f.reports[index].data(), sample);
			if (sample.contact) {
				tablet.SetStatus(sample.mode, sample.buttons, sample.x, sample.y, sample.pressure, 0,
				                 sample.eraser, sample.wheelX, sample.wheelY, sample.tiltX, sample.tiltY);
			}
			// Stored after SetStatus, so this report's contact does not replace the earlier value
			// until its status has been sent.
			WacomTabletTestAccess::SetContact(tablet, sample.contact);
			index = (index + 1) % f.reports.size();
		}
		// Both totals are copied before the counters are filled in, since adding entries to
		// state.counters can itself allocate.
		uint64 allocations = sAllocations.load() - before;
		uint64 messages = host.fMessages - messagesBefore;
		double iterations = (double)state.iterations();
		state.counters["allocs/report"] = benchmark::Counter((double)allocations / iterations);
		state.counters["msgs/report"] = benchmark::Counter((double)messages / iterations);
		// A run that sends no message reports 0 instead of dividing by zero.
		state.counters["allocs/msg"] =
		    benchmark::Counter(messages > 0 ? (double)allocations / (double)messages : 0.0);
		WacomTabletTestAccess::SetPolling(tablet, false);
	}
	platform::set_input_host(nullptr);
}

// The floor under synthesis: one pen message of eleven fields built and freed, and one clock
// reading, without the tablet.
void BM_PenMessageOnly(benchmark::State& state)
{
	for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
		BMessage* message = new (std::nothrow) BMessage(B_MOUSE_MOVED);
		message->AddInt64("when", system_time());
		message->AddInt32("buttons", 1);
		message->AddFloat("x", 0.25f);
		message->AddFloat("y", 0.5f);
		message->AddFloat("be:tablet_x", 0.25f);
		message->AddFloat("be:tablet_y", 0.5f);
		message->AddFloat("be:tablet_pressure", 0.75f);
		message->AddInt32("be:tablet_eraser", 0);
		message->AddFloat("be:tablet_tilt_x", 0.125f);
		message->AddFloat("be:tablet_tilt_y", 0.0625f);
		message->AddInt32("modifiers", 0);
		benchmark::DoNotOptimize(message);
		delete message;
	}
}

// The clock reading alone; take it from BM_PenMessageOnly, which reads the clock once per message,
// to get the cost of the message itself.
void BM_SystemTime(benchmark::State& state)
{
	for (auto _ : state) // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark's loop variable
		benchmark::DoNotOptimize(system_time());
}

} // namespace

BENCHMARK(BM_PenMessageOnly);
BENCHMARK(BM_SystemTime);
// Runs once for each of 1, 2, 3 and 4; the number arrives as state.range(0) and picks the entry in
// family().
BENCHMARK(BM_ReadData)->DenseRange(1, 4)->ArgName("family");
BENCHMARK(BM_ReadDataSetStatus)->DenseRange(1, 4)->ArgName("family");

BENCHMARK_MAIN();
