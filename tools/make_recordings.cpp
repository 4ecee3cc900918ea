// make_recordings: writes the bundled virtual tablets of recordings/ (docs/virtual-devices.md),
// one per report family, from a scripted pen: handwriting-like strokes with varying pressure,
// hovering between them, a double click and a side button; the Graphire also erases and uses
// its mouse with the wheel. Every report is encoded as the tablet sends it.
//
//   make_recordings [DIR]                 the bundled set into DIR (default: recordings)
//   make_recordings --bench COUNT FILE    a Graphire recording of COUNT pen reports, each one
//                                         a message (for the replay benchmark)
//
// Output is deterministic: the same program writes the same files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const double kPi = 3.14159265358979323846;

// One state of the tool at one report.
struct Sample {
	double time = 0.0;       // seconds
	bool proximity = false;  // the tool is near enough to be reported
	double x = 0.5, y = 0.5; // normalised position
	double pressure = 0.0;   // 0 to 1
	uint32_t side = 0;       // side switch buttons: 2 lower (secondary), 4 upper (tertiary)
	bool eraser = false;
	double tiltX = 0.0, tiltY = 0.0; // -1 to 63/64
	// The Graphire's mouse:
	bool mouse = false;
	uint32_t mouseButtons = 0;
	int wheel = 0;
};

// A small deterministic generator (the standard distributions differ between libraries).
class Noise {
public:
	explicit Noise(uint64_t seed) : fState(seed) {}
	// Uniform in [-1, 1].
	double Next()
	{
		fState ^= fState << 13;
		fState ^= fState >> 7;
		fState ^= fState << 17;
		return double(fState % 2000001) / 1000000.0 - 1.0;
	}

private:
	uint64_t fState;
};

// Builds the pen's path one report at a time.
class Script {
public:
	explicit Script(uint64_t seed, double interval = 0.008) : fNoise(seed), fInterval(interval) {}

	const std::vector<Sample>& Samples() const { return fSamples; }
	Sample& Current() { return fState; }

	// Emit the current state for the given duration, moving linearly to (x, y).
	void HoverTo(double x, double y, double seconds)
	{
		fState.proximity = true;
		fState.pressure = 0.0;
		_Move(x, y, seconds, [](double) { return 0.0; });
	}

	void Away(double seconds)
	{
		fState.proximity = false;
		fState.pressure = 0.0;
		fState.side = 0;
		_Emit(seconds);
	}

	// A cursive word: loops along a line, written with the tip down; the pressure swells and
	// fades with the stroke and wavers with the hand.
	void Word(double x0, double y0, double width, int loops, double seconds, double peak)
	{
		fState.proximity = true;
		int steps = std::max(2, int(seconds / fInterval));
		double height = 0.045 + 0.01 * fNoise.Next();
		for (int i = 0; i <= steps; i++) {
			double u = double(i) / steps;
			double phase = 2.0 * kPi * loops * u;
			double radius = height * (0.8 + 0.2 * std::sin(3.1 * phase / loops));
			fState.x = x0 + width * u - 0.35 * radius * std::sin(phase) + 0.0004 * fNoise.Next();
			fState.y = y0 - radius * (0.5 - 0.5 * std::cos(phase)) + 0.0004 * fNoise.Next();
			double envelope = std::min({1.0, u / 0.08, (1.0 - u) / 0.1});
			double waver = 0.85 + 0.15 * std::sin(2.0 * kPi * 2.3 * u + 0.7);
			fState.pressure = std::clamp(peak * envelope * waver + 0.01 * fNoise.Next(), 0.0, 1.0);
			// Tip pressed firmly enough to count: below the threshold it still hovers.
			if (u < 0.02 || u > 0.985)
				fState.pressure = 0.0;
			fState.tiltX = 0.32 + 0.08 * std::sin(phase / 2.0);
			fState.tiltY = -0.18 + 0.05 * std::cos(phase / 3.0);
			_EmitOne();
		}
		fState.pressure = 0.0;
	}

	// A quick press of the tip where the pen is.
	void Tap(double seconds, double pressure)
	{
		fState.proximity = true;
		int steps = std::max(2, int(seconds / fInterval));
		for (int i = 0; i < steps; i++) {
			double u = double(i) / (steps - 1);
			fState.pressure = pressure * (0.7 + 0.3 * std::sin(kPi * u));
			fState.x += 0.00005 * fNoise.Next();
			fState.y += 0.00005 * fNoise.Next();
			_EmitOne();
		}
		fState.pressure = 0.0;
	}

	// Holds the side switch while hovering on the spot.
	void SideButton(uint32_t button, double seconds)
	{
		fState.side = button;
		HoverTo(fState.x + 0.002, fState.y + 0.001, seconds);
		fState.side = 0;
		HoverTo(fState.x + 0.001, fState.y, 0.1);
	}

	// The mouse: moves over the tablet on (x, y), with buttons held, and the wheel turned by
	// wheel notches at the start (a notch is a movement of one report; the reports after it say 0).
	void Mouse(double x, double y, double seconds, uint32_t buttons = 0, int wheel = 0)
	{
		fState.mouse = true;
		fState.proximity = true;
		fState.mouseButtons = buttons;
		fState.wheel = wheel;
		_Move(x, y, seconds, [](double) { return 0.0; });
		fState.mouseButtons = 0;
		fState.wheel = 0;
	}

	void MouseAway(double seconds)
	{
		fState.mouse = true;
		fState.proximity = false;
		_Emit(seconds);
		fState.mouse = false;
	}

	// The eraser end: a zigzag rub with pressure.
	void Erase(double x0, double y0, double width, double seconds)
	{
		fState.eraser = true;
		fState.proximity = true;
		HoverTo(x0, y0, 0.2);
		int steps = std::max(2, int(seconds / fInterval));
		for (int i = 0; i <= steps; i++) {
			double u = double(i) / steps;
			fState.x = x0 + width * (0.5 - 0.5 * std::cos(2.0 * kPi * 3.0 * u)) + 0.0004 * fNoise.Next();
			fState.y = y0 + 0.03 * u + 0.0004 * fNoise.Next();
			double envelope = std::min({1.0, u / 0.1, (1.0 - u) / 0.1});
			fState.pressure = (u < 0.03 || u > 0.98) ? 0.0 : 0.7 * envelope + 0.02 * fNoise.Next();
			_EmitOne();
		}
		fState.pressure = 0.0;
		HoverTo(fState.x, fState.y - 0.02, 0.15);
		fState.eraser = false;
	}

private:
	template <typename Pressure>
	void _Move(double x, double y, double seconds, Pressure pressure)
	{
		int steps = std::max(1, int(seconds / fInterval));
		double startX = fState.x, startY = fState.y;
		for (int i = 1; i <= steps; i++) {
			double u = double(i) / steps;
			double eased = 0.5 - 0.5 * std::cos(kPi * u);
			fState.x = startX + (x - startX) * eased + 0.0003 * fNoise.Next();
			fState.y = startY + (y - startY) * eased + 0.0003 * fNoise.Next();
			fState.pressure = pressure(u);
			_EmitOne();
		}
	}

	void _Emit(double seconds)
	{
		int steps = std::max(1, int(seconds / fInterval));
		for (int i = 0; i < steps; i++)
			_EmitOne();
	}

	void _EmitOne()
	{
		fSamples.push_back(fState);
		fState.time += fInterval;
		// A wheel movement is reported once.
		fState.wheel = 0;
	}

	Noise fNoise;
	double fInterval;
	Sample fState;
	std::vector<Sample> fSamples;
};

// The pen part every tablet plays: a greeting in three words, a double click, a side button.
void write_hand(Script& script)
{
	Sample& s = script.Current();
	s.x = 0.08;
	s.y = 0.30;
	script.Away(0.05);
	script.HoverTo(0.12, 0.38, 0.3);
	script.Word(0.12, 0.38, 0.20, 4, 0.75, 0.80);
	script.HoverTo(0.36, 0.39, 0.2);
	script.Word(0.36, 0.39, 0.14, 3, 0.55, 0.60);
	script.HoverTo(0.54, 0.37, 0.2);
	script.Word(0.54, 0.37, 0.22, 5, 0.85, 0.95);
	// A double click on a spot below the words.
	script.HoverTo(0.45, 0.62, 0.3);
	script.Tap(0.064, 0.55);
	script.HoverTo(s.x + 0.001, s.y, 0.088);
	script.Tap(0.064, 0.6);
	script.HoverTo(0.50, 0.66, 0.6);
	// The lower side switch, pressed while hovering (long enough after the taps to be a
	// click of its own).
	script.SideButton(2, 0.2);
	script.Away(0.1);
}

struct Bytes {
	std::vector<uint8_t> data;
	explicit Bytes(size_t length) : data(length, 0) {}
	uint8_t& operator[](size_t i) { return data[i]; }
	void Little(size_t at, uint16_t value)
	{
		data[at] = uint8_t(value & 0xff);
		data[at + 1] = uint8_t(value >> 8);
	}
	void Big(size_t at, uint16_t value)
	{
		data[at] = uint8_t(value >> 8);
		data[at + 1] = uint8_t(value & 0xff);
	}
};

uint16_t to_units(double normalised, double extent)
{
	return uint16_t(std::clamp(std::lround(normalised * extent), 0L, 65535L));
}

// Product id 0: 7-byte reports, always in contact; x, y little-endian in bytes 1 to 4;
// byte 5: 0x20 eraser, 0x40 side switch; byte 6: pressure as a signed byte,
// (P + 120) / 240, the tip counting from a pressure above 40/240.
std::vector<uint8_t> encode_family1(const Sample& s)
{
	Bytes r(7);
	r[0] = 0x02;
	r.Little(1, to_units(s.x, 5040));
	r.Little(3, to_units(s.y, 3780));
	if (s.side & 2)
		r[5] |= 0x40;
	// Hovering reads as the lowest pressure; pressed, it starts above the tip's threshold.
	long p = s.pressure > 0.0 ? std::lround(-70.0 + s.pressure * 190.0) : -120;
	r[6] = uint8_t(int8_t(std::clamp(p, -128L, 127L)));
	return r.data;
}

// Graphire: 8-byte reports, report id 2; byte 1: 0x80 in range, 0x40 mouse, 0x20 eraser,
// bits 0 to 2 buttons; x, y little-endian in bytes 2 to 5; pen: pressure count of 511 in bytes
// 6 and 7; mouse: byte 6 the wheel (signed), byte 7 how well it lies on the tablet (above 29).
std::vector<uint8_t> encode_family2(const Sample& s)
{
	Bytes r(8);
	r[0] = 0x02;
	r.Little(2, to_units(s.x, 10206));
	r.Little(4, to_units(s.y, 7422));
	if (s.mouse) {
		r[1] = uint8_t(0x40 | (s.proximity ? 0x80 : 0) | (s.mouseButtons & 7));
		r[6] = uint8_t(int8_t(s.wheel));
		r[7] = s.proximity ? 40 : 0;
		return r.data;
	}
	if (!s.proximity)
		return r.data;
	uint16_t count = uint16_t(std::lround(s.pressure * 511.0));
	r[1] = uint8_t(0x80 | (s.eraser ? 0x20 : 0) | (count > 0 ? 0x01 : 0) | (s.side & 6));
	r.Little(6, count);
	return r.data;
}

// A 7-bit tilt field, offset binary: 64 upright, 0 and 127 furthest over.
uint8_t tilt_field(double tilt)
{
	return uint8_t(std::clamp(std::lround(tilt * 64.0), -64L, 63L) + 64);
}

// Intuos and Intuos2: 10-byte reports, report id 2; byte 1: 0x40 and 0x20 in proximity,
// bits 1 and 2 the side switch; x, y big-endian in bytes 2 to 5; a 10-bit pressure in byte 6
// and the top bits of byte 7; 7-bit tilt x across bytes 7 and 8, tilt y in byte 8.
std::vector<uint8_t> encode_family3(const Sample& s)
{
	Bytes r(10);
	r[0] = 0x02;
	if (!s.proximity) {
		r[1] = 0x80;
		return r.data;
	}
	r[1] = uint8_t(0xe0 | (s.side & 6));
	r.Big(2, to_units(s.x, 20320));
	r.Big(4, to_units(s.y, 15040));
	// The tip counts from a pressure count above 180: a pressed tip starts there.
	uint16_t pressure = s.pressure > 0.0 ? uint16_t(std::lround(190.0 + s.pressure * 833.0)) : 0;
	uint8_t tiltX = tilt_field(s.tiltX), tiltY = tilt_field(s.tiltY);
	r[6] = uint8_t(pressure >> 2);
	r[7] = uint8_t(((pressure & 3) << 6) | (tiltX >> 1));
	r[8] = uint8_t(((tiltX & 1) << 7) | tiltY);
	return r.data;
}

// PL display tablets (here a PL500, 6144 by 4608): 8-byte reports of seven-bit fields, as their
// serial protocol carries them; byte 1: 0x40 in proximity, bits 0 and 1 the top bits of x;
// bytes 2 and 3 the rest of x, seven bits each; byte 4: bits 3 to 5 the tip and the side
// switches (bit 5 also held while the eraser is near), bit 2 the lowest pressure bit, bits 0
// and 1 the top bits of y; bytes 5 and 6 the rest of y; byte 7 the upper seven pressure bits.
// The eight pressure bits are sent signed: the count XOR 0x80.
std::vector<uint8_t> encode_family4(const Sample& s)
{
	Bytes r(8);
	r[0] = 0x02;
	if (!s.proximity)
		return r.data;
	uint16_t x = to_units(s.x, 6144), y = to_units(s.y, 4608);
	uint8_t pressure = uint8_t(std::lround(s.pressure * 255.0));
	uint8_t sent = uint8_t(pressure ^ 0x80);
	uint8_t buttons = uint8_t((pressure > 0 ? 1 : 0) | (s.side & 6) | (s.eraser ? 4 : 0));
	r[1] = uint8_t(0x40 | ((x >> 14) & 3));
	r[2] = uint8_t((x >> 7) & 0x7f);
	r[3] = uint8_t(x & 0x7f);
	r[4] = uint8_t((buttons << 3) | ((sent & 1) << 2) | ((y >> 14) & 3));
	r[5] = uint8_t((y >> 7) & 0x7f);
	r[6] = uint8_t(y & 0x7f);
	r[7] = uint8_t((sent >> 1) & 0x7f);
	return r.data;
}

struct Tablet {
	const char* file;
	const char* name;
	const char* product;
	std::vector<uint8_t> (*encode)(const Sample&);
	const char* notes;
};

void write_header(FILE* out, const Tablet& tablet)
{
	fprintf(out, "# A virtual %s, made by tools/make_recordings: %s\n", tablet.name, tablet.notes);
	fprintf(out, "N: %s\n", tablet.name);
	fprintf(out, "I: 3 056a %s\n", tablet.product);
}

void write_reports(FILE* out, const std::vector<Sample>& samples,
                   std::vector<uint8_t> (*encode)(const Sample&))
{
	for (const Sample& s : samples) {
		std::vector<uint8_t> report = encode(s);
		long micros = std::lround(s.time * 1e6);
		fprintf(out, "E: %ld.%06ld %zu", micros / 1000000, micros % 1000000, report.size());
		for (uint8_t byte : report)
			fprintf(out, " %02x", byte);
		fputc('\n', out);
	}
}

bool write_tablet(const std::string& directory, const Tablet& tablet, const std::vector<Sample>& samples)
{
	std::string path = directory + "/" + tablet.file;
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr) {
		fprintf(stderr, "make_recordings: cannot write %s: %s\n", path.c_str(), strerror(errno));
		return false;
	}
	write_header(out, tablet);
	write_reports(out, samples, tablet.encode);
	bool ok = fclose(out) == 0;
	fprintf(stderr, "make_recordings: %s: %zu reports, %.1f s\n", path.c_str(), samples.size(),
	        samples.empty() ? 0.0 : samples.back().time);
	return ok;
}

int write_bundled(const std::string& directory)
{
	const Tablet tablets[] = {
	    {"wacom-usb.vusb", "Wacom USB", "0000", encode_family1,
	     "7-byte reports; words, a double click, the side switch"},
	    {"graphire.vusb", "Wacom Graphire USB", "0010", encode_family2,
	     "8-byte reports; words, a double click, the side switch, the eraser, then the mouse with its wheel"},
	    {"intuos2.vusb", "Wacom Intuos2 6x8\" USB", "0042", encode_family3,
	     "10-byte reports; words with tilt, a double click, the side switch"},
	    {"pl500.vusb", "Wacom PL500 USB", "0031", encode_family4,
	     "8-byte reports; words, a double click, the side switch"},
	};
	bool ok = true;
	for (size_t i = 0; i < sizeof(tablets) / sizeof(tablets[0]); i++) {
		Script script(0x5eed0000u + i);
		write_hand(script);
		if (tablets[i].encode == encode_family2) {
			script.Erase(0.30, 0.50, 0.12, 0.6);
			script.Away(0.1);
			// The mouse: put down, moved, scrolled down two notches and up one (the wheel
			// reports each notch in one report), both buttons clicked.
			Sample& s = script.Current();
			s.x = 0.40;
			s.y = 0.55;
			script.Mouse(0.40, 0.55, 0.05);
			script.Mouse(0.55, 0.45, 0.35);
			script.Mouse(0.555, 0.45, 0.05, 0, -1);
			script.Mouse(0.56, 0.45, 0.05, 0, 0);
			script.Mouse(0.565, 0.45, 0.05, 0, -1);
			script.Mouse(0.57, 0.45, 0.05, 0, 0);
			script.Mouse(0.575, 0.45, 0.04, 0, 1);
			script.Mouse(0.60, 0.48, 0.2);
			script.Mouse(0.601, 0.48, 0.06, 1);
			script.Mouse(0.602, 0.48, 0.1);
			script.Mouse(0.603, 0.48, 0.06, 2);
			script.Mouse(0.45, 0.60, 0.3);
			script.MouseAway(0.1);
		}
		ok = write_tablet(directory, tablets[i], script.Samples()) && ok;
	}
	return ok ? 0 : 1;
}

// count pen reports, every one of them a message: the tip stays down and the pressure changes
// with every report while the pen circles.
int write_bench(long count, const std::string& path)
{
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr) {
		fprintf(stderr, "make_recordings: cannot write %s: %s\n", path.c_str(), strerror(errno));
		return 1;
	}
	Tablet tablet = {"", "Wacom Graphire USB", "0010", encode_family2, "the replay benchmark"};
	write_header(out, tablet);
	char line[64];
	for (long i = 0; i < count; i++) {
		double angle = 2.0 * kPi * double(i % 3600) / 3600.0;
		uint16_t x = uint16_t(5103 + std::lround(4000.0 * std::cos(angle)));
		uint16_t y = uint16_t(3711 + std::lround(3000.0 * std::sin(angle)));
		uint16_t pressure = uint16_t(1 + i % 500);
		long micros = i * 1000;
		int length = snprintf(line, sizeof(line), "E: %ld.%06ld 8 02 81 %02x %02x %02x %02x %02x %02x\n",
		                      micros / 1000000, micros % 1000000, x & 0xff, x >> 8, y & 0xff, y >> 8,
		                      pressure & 0xff, pressure >> 8);
		fwrite(line, 1, size_t(length), out);
	}
	return fclose(out) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc == 4 && strcmp(argv[1], "--bench") == 0) {
		char* end = nullptr;
		long count = strtol(argv[2], &end, 10);
		if (end == argv[2] || *end != '\0' || count <= 0) {
			fprintf(stderr, "make_recordings: not a report count: %s\n", argv[2]);
			return 2;
		}
		return write_bench(count, argv[3]);
	}
	if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
		fprintf(
		    stderr,
		    "usage: make_recordings [DIR]               the bundled virtual tablets into DIR\n"
		    "       make_recordings --bench COUNT FILE  a recording of COUNT reports for the benchmark\n");
		return 2;
	}
	return write_bundled(argc == 2 ? argv[1] : "recordings");
}
