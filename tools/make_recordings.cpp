// make_recordings: writes every bundled recording of recordings/ that is made rather than
// captured (docs/virtual-devices.md). The virtual tablets of the demo, one per report family,
// follow a scripted pen: handwriting-like strokes with varying pressure, hovering between them,
// a double click and a side button; the Graphire also erases and uses its mouse with the wheel.
// The sessions of recordings/sessions/ play the same kind of script for one model of each family
// in the packets that family's real tablets send: tool and proximity packets, the eraser, the
// mouse. Every report is encoded as the tablet sends it.
//
//   make_recordings [DIR]                 every made recording into DIR (default: recordings)
//   make_recordings --check [DIR]         exit 1 unless DIR holds exactly what it would write
//   make_recordings --bench COUNT FILE    a Graphire recording of COUNT pen reports, each one
//                                         a message (for the replay benchmark)
//
// Output is deterministic: the same program writes the same files.
#include <dirent.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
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
	bool mouseMode = false;
};

// Graphire and Intuos tablets power up as boot mice and send their own reports only once the
// host's SET_REPORT of feature report 2 puts them in tablet mode; their recordings say so.
const char kMouseModeLine[] = "X: mouse-mode\n";

// One report line of a virtual device file.
std::string report_line(double seconds, const std::vector<uint8_t>& report)
{
	char head[48];
	long micros = std::lround(seconds * 1e6);
	snprintf(head, sizeof(head), "E: %ld.%06ld %zu", micros / 1000000, micros % 1000000, report.size());
	std::string line = head;
	for (uint8_t byte : report) {
		char hex[4];
		snprintf(hex, sizeof(hex), " %02x", byte);
		line += hex;
	}
	return line + "\n";
}

// A file to write: its path below the output directory and its whole text.
struct Recording {
	std::string path;
	std::string text;
	size_t reports = 0;
	double seconds = 0.0;
};

Recording bundled_recording(const Tablet& tablet, const std::vector<Sample>& samples)
{
	Recording recording;
	recording.path = tablet.file;
	recording.text = std::string("# A virtual ") + tablet.name +
	                 ", made by tools/make_recordings: " + tablet.notes + "\n" + "N: " + tablet.name + "\n" +
	                 "I: 3 056a " + tablet.product + "\n";
	if (tablet.mouseMode)
		recording.text += kMouseModeLine;
	for (const Sample& s : samples)
		recording.text += report_line(s.time, tablet.encode(s));
	recording.reports = samples.size();
	recording.seconds = samples.empty() ? 0.0 : samples.back().time;
	return recording;
}

// The Graphire's mouse: put down, moved, scrolled down two notches and up one (the wheel
// reports each notch in one report), both buttons clicked, lifted.
void write_mouse(Script& script)
{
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

std::vector<Recording> bundled_recordings()
{
	const Tablet tablets[] = {
	    {"wacom-usb.vusb", "Wacom USB", "0000", encode_family1,
	     "7-byte reports; words, a double click, the side switch"},
	    {"graphire.vusb", "Wacom Graphire USB", "0010", encode_family2,
	     "8-byte reports; words, a double click, the side switch, the eraser, then the mouse with its wheel",
	     true},
	    {"intuos2.vusb", "Wacom Intuos2 6x8\" USB", "0042", encode_family3,
	     "10-byte reports; words with tilt, a double click, the side switch", true},
	    {"pl500.vusb", "Wacom PL500 USB", "0031", encode_family4,
	     "8-byte reports; words, a double click, the side switch"},
	};
	std::vector<Recording> recordings;
	for (size_t i = 0; i < sizeof(tablets) / sizeof(tablets[0]); i++) {
		Script script(0x5eed0000u + i);
		write_hand(script);
		if (tablets[i].encode == encode_family2) {
			script.Erase(0.30, 0.50, 0.12, 0.6);
			script.Away(0.1);
			write_mouse(script);
		}
		recordings.push_back(bundled_recording(tablets[i], script.Samples()));
	}
	return recordings;
}

// #pragma mark - sessions shaped as real tablets send them

// A session: the tool's samples turned into the packets a real tablet of the family sends, with
// the packets that only a real tablet sends (a tool coming into or leaving proximity) where the
// tool's state changes. Each encoder keeps the state it needs between samples.
struct Packet {
	double time;
	std::vector<uint8_t> report;
};

// Product id 0 as the Linux kernel's driver reads it: report 1 carries the proximity (byte 5
// bit 7), the eraser (bit 5) and the side switch (bit 6); x and y little-endian in bytes 1 to
// 4; byte 6 the pressure as a signed byte, -127 when the tip does not touch. When the tool
// leaves, one report 1 without the proximity bit and with nothing else.
class WacomUSBSession {
public:
	void Add(const Sample& s, std::vector<Packet>& out)
	{
		if (!s.proximity) {
			if (fNear)
				out.push_back({s.time, {0x01, 0, 0, 0, 0, 0, 0}});
			fNear = false;
			return;
		}
		fNear = true;
		Bytes r(7);
		r[0] = 0x01;
		r.Little(1, to_units(s.x, 5040));
		r.Little(3, to_units(s.y, 3780));
		r[5] = uint8_t(0x80 | (s.eraser ? 0x20 : 0) | ((s.side & 2) != 0 ? 0x40 : 0));
		// A touching tip starts just above -127: a light touch reads below -80.
		long p = s.pressure > 0.0 ? std::lround(-126.0 + s.pressure * 253.0) : -127;
		r[6] = uint8_t(int8_t(std::clamp(p, -128L, 127L)));
		out.push_back({s.time, r.data});
	}

private:
	bool fNear = false;
};

// Graphire as real ones send it (the ET-0405's reports in the public collection): byte 1 0x90
// while the pen is in range (0x80 proximity, 0x10 in range), the tool in bits 5 and 6 (0 pen,
// 1 eraser, 2 the mouse with its wheel), bits 0 to 2 the tip and the side switches or the
// mouse's buttons; x, y little-endian in bytes 2 to 5; the pen's 10-bit pressure in bytes 6
// and 7, the mouse's wheel (signed) and closeness in bytes 6 and 7. A leaving pen sends two
// reports in range only (0x10) at its last place, then one all zero.
class GraphireSession {
public:
	void Add(const Sample& s, std::vector<Packet>& out)
	{
		if (!s.proximity && !s.mouse) {
			if (fNear) {
				std::vector<uint8_t> leaving = fLast;
				leaving[1] = 0x10;
				leaving[6] = leaving[7] = 0;
				out.push_back({s.time, leaving});
				out.push_back({s.time + 0.008, leaving});
				out.push_back({s.time + 0.016, {0x02, 0, 0, 0, 0, 0, 0, 0}});
			}
			fNear = false;
			return;
		}
		Bytes r(8);
		r[0] = 0x02;
		r.Little(2, to_units(s.x, 10206));
		r.Little(4, to_units(s.y, 7422));
		if (s.mouse) {
			if (!s.proximity) {
				if (fNear)
					out.push_back({s.time, {0x02, 0, 0, 0, 0, 0, 0, 0}});
				fNear = false;
				return;
			}
			r[1] = uint8_t(0xc0 | (s.mouseButtons & 7));
			r[6] = uint8_t(int8_t(s.wheel));
			r[7] = 40;
		} else {
			uint16_t count = uint16_t(std::lround(s.pressure * 511.0));
			r[1] = uint8_t(0x90 | (s.eraser ? 0x20 : 0) | (count > 0 ? 0x01 : 0) | (s.side & 6));
			r.Little(6, count);
		}
		fNear = true;
		fLast = r.data;
		out.push_back({s.time, r.data});
	}

private:
	bool fNear = false;
	std::vector<uint8_t> fLast;
};

// Intuos2 as the Linux kernel's driver reads it (and as the real XD-1218-U stream shows): a
// tool coming into proximity first sends a tool packet (byte 1 0xc2; its tool id in bytes 2
// and 3, its serial number after it); then general packets: the pen's and the eraser's with
// byte 1 0xe0 and the side switches in bits 1 and 2, x and y big-endian in bytes 2 to 5, a
// 10-bit pressure, offset-binary tilt and the distance in byte 9; the 2D mouse's with byte 1
// 0xf0 (packet type 8) and its buttons and wheel in byte 8. Leaving, the tool sends one packet
// with byte 1 0x80 and nothing else.
class IntuosSession {
public:
	void Add(const Sample& s, std::vector<Packet>& out)
	{
		if (!s.proximity) {
			if (fTool != 0)
				out.push_back({s.time, {0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}});
			fTool = 0;
			return;
		}
		// 0x852 the pen, 0x85a its eraser, 0x007 the 2D mouse.
		uint16_t tool = s.mouse ? 0x007 : (s.eraser ? 0x85a : 0x852);
		double time = s.time;
		if (tool != fTool) {
			if (fTool != 0)
				out.push_back({time - 0.004, {0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}});
			uint32_t serial = 0x2c0d0 + tool;
			out.push_back(
			    {time,
			     {0x02, 0xc2, uint8_t(tool >> 4), uint8_t(((tool & 0x0f) << 4) | ((serial >> 28) & 0x0f)),
			      uint8_t(serial >> 20), uint8_t(serial >> 12), uint8_t(serial >> 4),
			      uint8_t((serial & 0x0f) << 4), 0x00, 0x00}});
			fTool = tool;
			time += 0.005;
		}
		Bytes r(10);
		r[0] = 0x02;
		r.Big(2, to_units(s.x, 45720));
		r.Big(4, to_units(s.y, 31680));
		if (s.mouse) {
			r[1] = 0xf0;
			uint8_t buttons =
			    uint8_t(((s.mouseButtons & 1) != 0 ? 0x04 : 0) | ((s.mouseButtons & 4) != 0 ? 0x08 : 0) |
			            ((s.mouseButtons & 2) != 0 ? 0x10 : 0));
			if (s.wheel > 0)
				buttons |= 0x01;
			else if (s.wheel < 0)
				buttons |= 0x02;
			r[8] = buttons;
			r[9] = 0x20;
		} else {
			r[1] = uint8_t(0xe0 | (s.side & 6));
			uint16_t pressure = uint16_t(std::lround(s.pressure * 1023.0));
			uint8_t tiltX = tilt_field(s.tiltX), tiltY = tilt_field(s.tiltY);
			r[6] = uint8_t(pressure >> 2);
			r[7] = uint8_t(((pressure & 3) << 6) | (tiltX >> 1));
			r[8] = uint8_t(((tiltX & 1) << 7) | tiltY);
			// The distance: far while hovering, 0 on the surface.
			r[9] = uint8_t(pressure > 0 ? 0x00 : 0x68);
		}
		out.push_back({time, r.data});
	}

private:
	uint16_t fTool = 0;
};

// PL500 as the Linux kernel's driver reads it (encode_family4 above); leaving, the tool sends
// one report without the proximity bit and with nothing else. The eraser keeps byte 4 bit 5 set
// for as long as it is near.
class PLSession {
public:
	void Add(const Sample& s, std::vector<Packet>& out)
	{
		if (!s.proximity) {
			if (fNear)
				out.push_back({s.time, {0x02, 0, 0, 0, 0, 0, 0, 0}});
			fNear = false;
			return;
		}
		fNear = true;
		out.push_back({s.time, encode_family4(s)});
	}

private:
	bool fNear = false;
};

template <typename Encoder>
std::vector<Packet> session_packets(const std::vector<Sample>& samples)
{
	Encoder encoder;
	std::vector<Packet> packets;
	for (const Sample& s : samples)
		encoder.Add(s, packets);
	return packets;
}

// Descriptors of a real Graphire ET-0405 (its lsusb dump and report descriptor in the public
// collection linuxwacom/wacom-hid-descriptors, ODbL 1.0).
const char kGraphireDescriptors[] =
    "# Device, configuration, interface, HID and endpoint descriptors and the 41-byte report\n"
    "# descriptor of a real Graphire ET-0405, from linuxwacom/wacom-hid-descriptors (commit\n"
    "# 3dd4a3d), under the Open Database License (ODbL 1.0): attribution to that repository's\n"
    "# contributors, share-alike for derived databases. Keep this notice with any copy.\n"
    "U: 12 01 00 01 00 00 00 08 6a 05 10 00 11 01 01 02 00 01\n"
    "U: 09 02 22 00 01 01 00 80 14\n"
    "U: 09 04 00 00 01 03 01 02 00\n"
    "U: 09 21 00 01 00 01 22 29 00\n"
    "U: 07 05 81 03 08 00 0a\n"
    "S: 1 WACOM\n"
    "S: 2 ET-0405-UV1.1-1\n"
    "R: 41 05 0d 09 01 a1 01 85 02 a1 00 09 00 15 00 26 ff 00 75 08 95 07 81 02 c0 09 00 85 02 95 01 b1 "
    "02 09 00 85 03 95 01 b1 02 c0\n";

// Descriptors of the Intuos2 12x18 XD-1218-U of the real stream (sessions/NOTICE.md).
const char kIntuos2Descriptors[] =
    "# Device and configuration descriptors and the 154-byte report descriptor of an Intuos2\n"
    "# XD-1218-U, as in popbee/waxbee (commit f78e0e6, MIT licence, Copyright (c) 2011-2016\n"
    "# Bernard Poulin; see sessions/NOTICE.md).\n"
    "U: 12 01 00 02 00 00 00 08 6a 05 45 00 26 01 01 02 00 01 09 02 22 00 01 01 00 80 32 09 04 00 00 01 03 "
    "01 01 00 09 21 00 01 00 01 22 9a 00 07 05 81 03 0a 00 05\n"
    "R: 154 05 01 09 02 a1 01 85 01 09 01 a1 00 05 09 19 01 29 03 15 00 25 01 95 03 75 01 81 02 95 05 81 "
    "03 05 01 09 30 09 31 09 38 15 81 25 7f 75 08 95 03 81 06 c0 c0 05 0d 09 01 a1 01 85 02 09 00 75 08 "
    "95 09 15 00 26 ff 00 81 02 09 3a 25 02 95 01 b1 02 85 03 09 00 26 ff 00 b1 02 85 04 09 3a 25 01 b1 "
    "02 85 05 09 00 26 ff 00 95 08 b1 02 85 06 09 00 b1 02 85 07 09 00 95 04 b1 02 85 08 09 00 b1 02 85 "
    "09 09 00 95 01 b1 02 85 0a 09 00 95 02 b1 02 85 0b 09 00 95 01 b1 02 c0\n";

Recording session_recording(const std::string& file, const std::string& header,
                            const std::vector<Packet>& packets)
{
	Recording recording;
	recording.path = "sessions/" + file;
	recording.text = header;
	for (const Packet& packet : packets)
		recording.text += report_line(packet.time, packet.report);
	recording.reports = packets.size();
	recording.seconds = packets.empty() ? 0.0 : packets.back().time;
	return recording;
}

// The pen, then its eraser, and (where the tablet has one) the mouse; the upper side switch
// too, which some tablets tell from the eraser only by when it is pressed.
std::vector<Sample> session_samples(uint64_t seed, bool mouse, double interval)
{
	Script script(seed, interval);
	write_hand(script);
	script.HoverTo(0.52, 0.64, 0.3);
	script.SideButton(4, 0.2);
	script.Away(0.15);
	script.Erase(0.30, 0.50, 0.12, 0.6);
	script.Away(0.15);
	if (mouse)
		write_mouse(script);
	return script.Samples();
}

std::vector<Recording> session_recordings()
{
	std::vector<Recording> recordings;
	recordings.push_back(session_recording(
	    "wacom-usb-session.vusb",
	    "# Product id 0 as the Linux kernel's driver reads it, made by tools/make_recordings: report 1\n"
	    "# with the proximity bit, the pen and its eraser, one report 1 without it when the tool leaves.\n"
	    "N: Wacom USB\nI: 3 056a 0000\n",
	    session_packets<WacomUSBSession>(session_samples(0x5e550000u, false, 0.008))));
	recordings.push_back(session_recording(
	    "graphire-session.vusb",
	    std::string("# A Graphire as real ones send it, made by tools/make_recordings: the pen in range\n"
	                "# (0x90), leaving (0x10, then zeros), its eraser, the mouse with its wheel.\n"
	                "N: Wacom Graphire ET-0405\n") +
	        kGraphireDescriptors + kMouseModeLine,
	    session_packets<GraphireSession>(session_samples(0x5e550001u, true, 0.010))));
	recordings.push_back(session_recording(
	    "intuos2-session.vusb",
	    std::string(
	        "# An Intuos2 as the Linux kernel's driver reads it, made by tools/make_recordings: a tool\n"
	        "# packet as each tool comes, the pen, its eraser and the 2D mouse, an out-of-proximity\n"
	        "# packet as each leaves.\n"
	        "N: WACOM XD-1218-U\n") +
	        kIntuos2Descriptors + kMouseModeLine,
	    session_packets<IntuosSession>(session_samples(0x5e550002u, true, 0.010))));
	recordings.push_back(session_recording(
	    "pl500-session.vusb",
	    "# A PL500 as the Linux kernel's driver reads it, made by tools/make_recordings: seven-bit\n"
	    "# fields, the pen with both side switches, its eraser (byte 4 bit 5 held while it is near),\n"
	    "# one report without the proximity bit as each tool leaves.\n"
	    "N: Wacom PL500 USB\nI: 3 056a 0031\n",
	    session_packets<PLSession>(session_samples(0x5e550003u, false, 0.008))));
	return recordings;
}

// The recordings of recordings/ that are captured from real tablets, not made here.
const char* const kCapturedRecordings[] = {"sessions/intuos2-xd1218u-stream.vusb"};

// The .vusb files in directory and its sessions/ folder, as paths below directory.
std::vector<std::string> recording_files(const std::string& directory)
{
	std::vector<std::string> files;
	for (const char* folder : {"", "sessions/"}) {
		DIR* entries = opendir((directory + "/" + folder).c_str());
		if (entries == nullptr)
			continue;
		while (dirent* entry = readdir(entries)) {
			std::string name = entry->d_name;
			if (name.size() > 5 && name.compare(name.size() - 5, 5, ".vusb") == 0)
				files.push_back(folder + name);
		}
		closedir(entries);
	}
	return files;
}

// Writes the recordings below directory, or (check) compares them with the files there: every
// file must hold exactly what would be written, and every other recording there must be a
// captured one.
int emit(const std::string& directory, const std::vector<Recording>& recordings, bool check)
{
	bool ok = true;
	if (check) {
		for (const std::string& file : recording_files(directory)) {
			bool known = std::any_of(recordings.begin(), recordings.end(),
			                         [&](const Recording& recording) { return recording.path == file; }) ||
			             std::any_of(std::begin(kCapturedRecordings), std::end(kCapturedRecordings),
			                         [&](const char* captured) { return file == captured; });
			if (!known) {
				fprintf(
				    stderr,
				    "make_recordings: %s/%s is neither made by make_recordings nor a captured recording\n",
				    directory.c_str(), file.c_str());
				ok = false;
			}
		}
	}
	for (const Recording& recording : recordings) {
		std::string path = directory + "/" + recording.path;
		if (check) {
			FILE* in = fopen(path.c_str(), "r");
			std::string text;
			if (in != nullptr) {
				char buffer[65536];
				size_t count;
				while ((count = fread(buffer, 1, sizeof(buffer), in)) > 0)
					text.append(buffer, count);
				fclose(in);
			}
			if (in == nullptr || text != recording.text) {
				fprintf(stderr, "make_recordings: %s is not what make_recordings makes: run it again\n",
				        path.c_str());
				ok = false;
			}
			continue;
		}
		size_t slash = path.rfind('/');
		if (slash != std::string::npos)
			mkdir(path.substr(0, slash).c_str(), 0755);
		// Whole or not at all: written beside it, then renamed into place.
		std::string temporary = path + ".tmp";
		FILE* out = fopen(temporary.c_str(), "w");
		if (out == nullptr) {
			fprintf(stderr, "make_recordings: cannot write %s: %s\n", path.c_str(),
			        std::generic_category().message(errno).c_str());
			ok = false;
			continue;
		}
		bool written = fwrite(recording.text.data(), 1, recording.text.size(), out) == recording.text.size();
		if (fclose(out) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
			fprintf(stderr, "make_recordings: cannot write %s: %s\n", path.c_str(),
			        std::generic_category().message(errno).c_str());
			remove(temporary.c_str());
			ok = false;
			continue;
		}
		fprintf(stderr, "make_recordings: %s: %zu reports, %.1f s\n", path.c_str(), recording.reports,
		        recording.seconds);
	}
	return ok ? 0 : 1;
}

// count pen reports, every one of them a message: the tip stays down and the pressure changes
// with every report while the pen circles.
int write_bench(long count, const std::string& path)
{
	FILE* out = fopen(path.c_str(), "w");
	if (out == nullptr) {
		fprintf(stderr, "make_recordings: cannot write %s: %s\n", path.c_str(),
		        std::generic_category().message(errno).c_str());
		return 1;
	}
	fprintf(out, "# A virtual Wacom Graphire USB, made by tools/make_recordings: the replay benchmark\n"
	             "N: Wacom Graphire USB\nI: 3 056a 0010\n");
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
	const char* usage =
	    "usage: make_recordings [DIR]               every bundled recording into DIR (default: recordings)\n"
	    "       make_recordings --check [DIR]       whether DIR holds exactly what it makes\n"
	    "       make_recordings --bench COUNT FILE  a recording of COUNT reports for the benchmark\n"
	    "       make_recordings --help              this text\n";
	if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
		fputs(usage, stdout);
		return 0;
	}
	bool check = argc >= 2 && strcmp(argv[1], "--check") == 0;
	int first = check ? 2 : 1;
	if (argc > first + 1 || (argc == first + 1 && argv[first][0] == '-')) {
		fputs(usage, stderr);
		return 2;
	}
	std::vector<Recording> recordings = bundled_recordings();
	for (Recording& session : session_recordings())
		recordings.push_back(std::move(session));
	return emit(argc == first + 1 ? argv[first] : "recordings", recordings, check);
}
