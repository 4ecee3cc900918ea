// Decoding of the four report families, without threads: each report is decoded from a buffer
// of exactly the report's length, and every value of the sample is compared exactly.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Floats.h"
#include "TabletTestAccess.h"

namespace {

// One row of the tables below. The family selects both the layout and the length, so report must
// hold exactly report_length(family) bytes; the label appears only in failure messages.
struct DecodingCase {
	const char* label;
	uint32 family;
	std::vector<uchar> report;
	TabletSample expected;
};

// Bytes per report: 7 for family 1, 8 for families 2 and 4. The default serves family 3, the only
// other family in the tables.
int32 report_length(uint32 family)
{
	switch (family) {
	case 1:
		return 7;
	case 2:
	case 4:
		return 8;
	default:
		return 10;
	}
}

// Builds an expected sample, with defaults for the values that many rows leave at zero. wheelX has
// no parameter: it keeps the value of a default-constructed TabletSample. The eraser value is the
// raw flag 32, not 1.
TabletSample sample(bool contact, uint32 mode, uint32 buttons, float x, float y, float pressure,
                    int32 eraser = 0, float wheelY = 0.0f, float tiltX = 0.0f, float tiltY = 0.0f)
{
	TabletSample result;
	result.contact = contact;
	result.mode = mode;
	result.buttons = buttons;
	result.x = x;
	result.y = y;
	result.pressure = pressure;
	result.eraser = eraser;
	result.wheelY = wheelY;
	result.tiltX = tiltX;
	result.tiltY = tiltY;
	return result;
}

// Must stay above the tables: rows copy it during static initialization, which runs in the order
// of definition within a file.
const TabletSample kCleared = sample(false, 0, 0, 0.0f, 0.0f, 0.0f);

std::string describe(const TabletSample& s)
{
	char text[256];
	// Nine significant digits distinguish any two different finite floats, so a mismatch in the
	// last bit is still visible in the failure text.
	std::snprintf(text, sizeof(text),
	              "contact=%d mode=%u buttons=%u x=%.9g y=%.9g pressure=%.9g eraser=%d wheelX=%.9g "
	              "wheelY=%.9g tiltX=%.9g tiltY=%.9g",
	              s.contact, s.mode, s.buttons, (double)s.x, (double)s.y, (double)s.pressure, s.eraser,
	              (double)s.wheelX, (double)s.wheelY, (double)s.tiltX, (double)s.tiltY);
	return text;
}

bool same(const TabletSample& a, const TabletSample& b)
{
	return a.contact == b.contact && a.mode == b.mode && a.buttons == b.buttons &&
	       float_bits(a.x) == float_bits(b.x) && float_bits(a.y) == float_bits(b.y) &&
	       float_bits(a.pressure) == float_bits(b.pressure) && a.eraser == b.eraser &&
	       float_bits(a.wheelX) == float_bits(b.wheelX) && float_bits(a.wheelY) == float_bits(b.wheelY) &&
	       float_bits(a.tiltX) == float_bits(b.tiltX) && float_bits(a.tiltY) == float_bits(b.tiltY);
}

class ReportDecoding : public ::testing::TestWithParam<DecodingCase> {};

// The case's label as a test name: "family 2, mouse wheel back" is family_2_mouse_wheel_back.
std::string case_name(const ::testing::TestParamInfo<DecodingCase>& info)
{
	std::string name;
	for (const char* c = info.param.label; *c != '\0'; c++) {
		if (std::isalnum((unsigned char)*c))
			name += *c;
		else if (!name.empty() && name.back() != '_')
			name += '_';
	}
	while (!name.empty() && name.back() == '_')
		name.pop_back();
	return name;
}

// Takes one row through SetDevice, which fixes family and length, and then ReadData. The tablet is
// built on a null device and no thread is started.
TEST_P(ReportDecoding, DecodesEveryValue)
{
	const DecodingCase& c = GetParam();
	WacomTablet tablet(nullptr);
	int32 length = report_length(c.family);
	// The two 1000s do not limit the result: rows expect coordinates up to 65518, so ReadData has
	// to deliver the raw units of the report.
	tablet.SetDevice(1000, 1000, c.family, length);
	// Asserted rather than expected, since a row that is too short would make ReadData run past
	// the end of the buffer.
	ASSERT_EQ((size_t)length, c.report.size()) << c.label;

	// A buffer of exactly the report's length, so that reading past it is caught by the
	// address sanitizer.
	std::vector<uchar> report(c.report);
	TabletSample decoded;
	tablet.ReadData(report.data(), decoded);
	// same() yields only a bool, so both samples are printed to show which field differs.
	EXPECT_TRUE(same(decoded, c.expected))
	    << c.label << "\n  expected: " << describe(c.expected) << "\n  decoded:  " << describe(decoded);
	EXPECT_EQ(report, c.report) << "the report is not written";
}

// The examples that document the layouts, one row each.
const DecodingCase kDocumentedReports[] = {
    {"family 1, side switch",
     1,
     {0x00, 0xC4, 0x09, 0x62, 0x07, 0x40, 0x00},
     sample(true, 0, 3, 2500, 1890, 0.5f)},
    {"family 1, eraser",
     1,
     {0x00, 0xC4, 0x09, 0x62, 0x07, 0x20, 0x00},
     sample(true, 0, 0, 2500, 1890, 0.5f, 32)},
    {"family 1, pressure -80",
     1,
     {0x00, 0xC4, 0x09, 0x62, 0x07, 0x00, 0xB0},
     sample(true, 0, 0, 2500, 1890, quotient(40, 240))},
    {"family 1, pressure -79",
     1,
     {0x00, 0xC4, 0x09, 0x62, 0x07, 0x00, 0xB1},
     sample(true, 0, 1, 2500, 1890, quotient(41, 240))},
    // Report 1 carries the tool's proximity in byte 5 bit 7; without it the tool has left.
    {"family 1, report 1 in proximity",
     1,
     {0x01, 0xC4, 0x09, 0x62, 0x07, 0x80, 0x00},
     sample(true, 0, 1, 2500, 1890, 0.5f)},
    {"family 1, report 1 with the eraser",
     1,
     {0x01, 0xC4, 0x09, 0x62, 0x07, 0xA0, 0x7F},
     sample(true, 0, 0, 2500, 1890, 1.0f, 32)},
    {"family 1, report 1 out of proximity",
     1,
     {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     sample(false, 0, 1, 0, 0, 0.5f)},
    {"family 1, report 2 needs no proximity bit",
     1,
     {0x02, 0xC4, 0x09, 0x62, 0x07, 0x00, 0x00},
     sample(true, 0, 1, 2500, 1890, 0.5f)},
    {"family 2, full pressure",
     2,
     {0x02, 0x81, 0x10, 0x27, 0xE8, 0x03, 0xFF, 0x01},
     sample(true, 0, 1, 10000, 1000, 1.0f)},
    // The primary button is the tip switch (byte 1 bit 0), here open: a pressure alone is no press.
    {"family 2, eraser",
     2,
     {0x02, 0xA0, 0x10, 0x27, 0xE8, 0x03, 0x00, 0x01},
     sample(true, 0, 0, 10000, 1000, quotient(256, 511), 32)},
    {"family 2, mouse wheel back",
     2,
     {0x02, 0xC2, 0x10, 0x27, 0xE8, 0x03, 0xFF, 0x28},
     sample(true, 1, 2, 10000, 1000, 0.0f, 0, -1.0f)},
    {"family 2, mouse lifted",
     2,
     {0x02, 0xC1, 0x10, 0x27, 0xE8, 0x03, 0x01, 0x1D},
     sample(false, 1, 1, 10000, 1000, 0.0f, 0, 1.0f)},
    // Tilt fields are offset binary: 21 and 5 lie 43 and 59 steps of 1/64 below upright (64).
    {"family 3, pen with tilt",
     3,
     {0x02, 0xE0, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00},
     sample(true, 0, 1, 10000, 1000, quotient(513, 1023), 0, 0.0f, -0.671875f, -0.921875f)},
    {"family 3, side buttons, pressure 180",
     3,
     {0x02, 0xE6, 0x27, 0x10, 0x03, 0xE8, 0x2D, 0x3F, 0xFF, 0x00},
     sample(true, 0, 6, 10000, 1000, quotient(180, 1023), 0, 0.0f, 0.984375f, 0.984375f)},
    {"family 3, bit 6 without bit 5",
     3,
     {0x02, 0xC0, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00},
     kCleared},
    {"family 3, report id 3", 3, {0x03, 0xE0, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00}, kCleared},
    // Packets of other types than the pen's (bits 3 and 4 of byte 1): the 2D mouse with its left
    // button, the 4D mouse's two packets (its throttle where a pen has pressure), the airbrush's
    // second packet. None is pen data.
    {"family 3, 2D mouse packet", 3, {0x02, 0xF0, 0x27, 0x10, 0x03, 0xE8, 0x00, 0x00, 0x04, 0x20}, kCleared},
    {"family 3, 4D mouse first packet",
     3,
     {0x02, 0xE8, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00},
     kCleared},
    {"family 3, 4D mouse second packet",
     3,
     {0x02, 0xEA, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00},
     kCleared},
    {"family 3, airbrush second packet",
     3,
     {0x02, 0xF4, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00},
     kCleared},
    // PL reports carry seven-bit fields: contact is byte 1 bit 6 (not bit 5); x is byte 3, byte 2
    // above it and two bits of byte 1 on top; y likewise from bytes 6, 5 and 4; the pressure's
    // eight bits (byte 7 and byte 4 bit 2) come with the highest inverted.
    {"family 4, bit 5 is no contact",
     4,
     {0x02, 0x20, 0x30, 0x28, 0x08, 0x24, 0x28, 0x7F},
     sample(false, 0, 1, 6184, 4648, quotient(126, 255))},
    {"family 4, three buttons without contact",
     4,
     {0x02, 0x20, 0x30, 0x28, 0x3C, 0x24, 0x28, 0x7F},
     sample(false, 0, 7, 6184, 4648, quotient(127, 255))},
    {"family 4, tip",
     4,
     {0x02, 0x40, 0x30, 0x28, 0x08, 0x24, 0x28, 0x7F},
     sample(true, 0, 1, 6184, 4648, quotient(126, 255))},
    {"family 4, full pressure",
     4,
     {0x02, 0x40, 0x30, 0x28, 0x04, 0x24, 0x28, 0x3F},
     sample(true, 0, 0, 6184, 4648, 1.0f)},
    {"family 4, no pressure",
     4,
     {0x02, 0x40, 0x30, 0x28, 0x00, 0x24, 0x28, 0x40},
     sample(true, 0, 0, 6184, 4648, 0.0f)},
};
INSTANTIATE_TEST_SUITE_P(Documented, ReportDecoding, ::testing::ValuesIn(kDocumentedReports), case_name);

const DecodingCase kEdgeReports[] = {
    // Family 1: little-endian 16-bit coordinates over the whole unsigned range.
    {"family 1, high coordinates",
     1,
     {0x00, 0xEE, 0xFF, 0x01, 0x80, 0x00, 0x14},
     sample(true, 0, 1, 65518, 32769, quotient(140, 240))},
    {"family 1, pressure 127 clamps to 1",
     1,
     {0x00, 0x34, 0x12, 0x78, 0x05, 0x00, 0x7F},
     sample(true, 0, 1, 0x1234, 0x0578, 1.0f)},
    {"family 1, pressure -128 clamps to 0",
     1,
     {0x00, 0x34, 0x12, 0x78, 0x05, 0x40, 0x80},
     sample(true, 0, 2, 0x1234, 0x0578, 0.0f)},
    {"family 1, eraser at full pressure holds the tip",
     1,
     {0x00, 0x34, 0x12, 0x78, 0x05, 0x20, 0x7F},
     sample(true, 0, 0, 0x1234, 0x0578, 1.0f, 32)},
    {"family 1, eraser with side switch",
     1,
     {0x00, 0x34, 0x12, 0x78, 0x05, 0x60, 0x10},
     sample(true, 0, 2, 0x1234, 0x0578, quotient(136, 240), 32)},
    {"family 1, byte 0 other than 1 and other bits of byte 5 ignored",
     1,
     {0xFF, 0xC4, 0x09, 0x62, 0x07, 0x9F, 0x00},
     sample(true, 0, 1, 2500, 1890, 0.5f)},
    // Family 2 pen.
    {"family 2, no pressure, no tip bit",
     2,
     {0x02, 0x80, 0x34, 0x12, 0x78, 0x05, 0x00, 0x00},
     sample(true, 0, 0, 0x1234, 0x0578, 0.0f)},
    {"family 2, pressure 1 without the tip switch is no press",
     2,
     {0x02, 0x80, 0x34, 0x12, 0x78, 0x05, 0x01, 0x00},
     sample(true, 0, 0, 0x1234, 0x0578, quotient(1, 511))},
    {"family 2, hovering pressure of 56 without the tip switch",
     2,
     {0x02, 0x80, 0x34, 0x12, 0x78, 0x05, 0x38, 0x00},
     sample(true, 0, 0, 0x1234, 0x0578, quotient(56, 511))},
    {"family 2, tip bit without pressure",
     2,
     {0x02, 0x81, 0x34, 0x12, 0x78, 0x05, 0x00, 0x00},
     sample(true, 0, 1, 0x1234, 0x0578, 0.0f)},
    {"family 2, pressure 512 clamps",
     2,
     {0x02, 0x81, 0x34, 0x12, 0x78, 0x05, 0x00, 0x02},
     sample(true, 0, 1, 0x1234, 0x0578, 1.0f)},
    {"family 2, pressure 65535 clamps, side switches without the tip",
     2,
     {0x02, 0x86, 0xEE, 0xFF, 0x01, 0x80, 0xFF, 0xFF},
     sample(true, 0, 6, 65518, 32769, 1.0f)},
    {"family 2, eraser with pressure but the tip switch open",
     2,
     {0x02, 0xA4, 0x34, 0x12, 0x78, 0x05, 0x05, 0x00},
     sample(true, 0, 4, 0x1234, 0x0578, quotient(5, 511), 32)},
    {"family 2, eraser with the tip switch",
     2,
     {0x02, 0xA1, 0x34, 0x12, 0x78, 0x05, 0x05, 0x00},
     sample(true, 0, 1, 0x1234, 0x0578, quotient(5, 511), 32)},
    {"family 2, pen out of range",
     2,
     {0x02, 0x02, 0x34, 0x12, 0x78, 0x05, 0x2C, 0x01},
     sample(false, 0, 2, 0x1234, 0x0578, quotient(300, 511))},
    // Family 2 mouse.
    {"family 2, mouse measure 29",
     2,
     {0x02, 0xC0, 0x34, 0x12, 0x78, 0x05, 0x00, 0x1D},
     sample(false, 1, 0, 0x1234, 0x0578, 0.0f)},
    {"family 2, mouse measure 30 without bit 7",
     2,
     {0x02, 0x44, 0x34, 0x12, 0x78, 0x05, 0x03, 0x1E},
     sample(true, 1, 4, 0x1234, 0x0578, 0.0f, 0, 3.0f)},
    {"family 2, mouse never carries eraser or pressure",
     2,
     {0x02, 0xE0, 0x34, 0x12, 0x78, 0x05, 0x7F, 0xFF},
     sample(true, 1, 0, 0x1234, 0x0578, 0.0f, 0, 127.0f)},
    {"family 2, mouse wheel -128",
     2,
     {0x02, 0x47, 0x34, 0x12, 0x78, 0x05, 0x80, 0x80},
     sample(true, 1, 7, 0x1234, 0x0578, 0.0f, 0, -128.0f)},
    // Family 3.
    {"family 3, bit 6 clear: decoded without contact",
     3,
     {0x02, 0x20, 0x12, 0x34, 0x05, 0x78, 0x80, 0x4A, 0x85, 0x00},
     sample(false, 0, 1, 0x1234, 0x0578, quotient(513, 1023), 0, 0.0f, -0.671875f, -0.921875f)},
    {"family 3, no status bits",
     3,
     {0x02, 0x06, 0x12, 0x34, 0x05, 0x78, 0x01, 0x00, 0x03, 0x00},
     sample(false, 0, 6, 0x1234, 0x0578, quotient(4, 1023), 0, 0.0f, -1.0f, -0.953125f)},
    {"family 3, bit 6 alone is filtered",
     3,
     {0x02, 0x40, 0x12, 0x34, 0x05, 0x78, 0x80, 0x4A, 0x85, 0x00},
     kCleared},
    {"family 3, report id 0 is filtered",
     3,
     {0x00, 0x60, 0x12, 0x34, 0x05, 0x78, 0x80, 0x4A, 0x85, 0x00},
     kCleared},
    {"family 3, pressure 181 presses the tip",
     3,
     {0x02, 0x60, 0xFF, 0xEE, 0x80, 0x01, 0x2D, 0x40, 0x00, 0x00},
     sample(true, 0, 1, 65518, 32769, quotient(181, 1023), 0, 0.0f, -1.0f, -1.0f)},
    {"family 3, tilt fields 64 and 63, byte 9 ignored",
     3,
     {0x02, 0xE2, 0x12, 0x34, 0x05, 0x78, 0x00, 0x20, 0x3F, 0xFF},
     sample(true, 0, 2, 0x1234, 0x0578, 0.0f, 0, 0.0f, 0.0f, -0.015625f)},
    {"family 3, tilt fields 1 and 64, full pressure",
     3,
     {0x02, 0xE4, 0x12, 0x34, 0x05, 0x78, 0xFF, 0xC0, 0xC0, 0x00},
     sample(true, 0, 5, 0x1234, 0x0578, 1.0f, 0, 0.0f, -0.984375f, 0.0f)},
    {"family 3, tilt fields 0 and 127",
     3,
     {0x02, 0xE0, 0x12, 0x34, 0x05, 0x78, 0x00, 0x00, 0x7F, 0x00},
     sample(true, 0, 0, 0x1234, 0x0578, 0.0f, 0, 0.0f, -1.0f, 0.984375f)},
    // Family 4.
    {"family 4, lowest pressure bit is byte 4 bit 2",
     4,
     {0x02, 0x40, 0x12, 0x34, 0x04, 0x05, 0x78, 0x40},
     sample(true, 0, 0, 2356, 760, quotient(1, 255))},
    {"family 4, the top bits of x and y come from bytes 1 and 4",
     4,
     {0x02, 0x43, 0x7F, 0x7F, 0x03, 0x7F, 0x7F, 0x40},
     sample(true, 0, 0, 65535, 65535, 0.0f)},
    {"family 4, secondary button out of range, bits not read set",
     4,
     {0xFF, 0xBF, 0x12, 0x34, 0xD3, 0x05, 0x78, 0xC1},
     sample(false, 0, 2, 51508, 49912, quotient(2, 255))},
    // A tool that comes into proximity with byte 4 bit 5 set is the eraser: no tertiary button.
    {"family 4, the eraser comes in with its tip down",
     4,
     {0x02, 0x40, 0x30, 0x28, 0x28, 0x24, 0x28, 0x7F},
     sample(true, 0, 1, 6184, 4648, quotient(126, 255), 32)},
};
INSTANTIATE_TEST_SUITE_P(Edges, ReportDecoding, ::testing::ValuesIn(kEdgeReports), case_name);

// A tablet without a family decodes nothing: every report gives a cleared sample.
TEST(ReportDecodingFamily, UnknownFamilyGivesClearedSample)
{
	// The same bytes as the "pen with tilt" row, which family 3 decodes with contact, so a cleared
	// sample here can only come from the family number.
	const uchar report[10] = {0x02, 0xE0, 0x27, 0x10, 0x03, 0xE8, 0x80, 0x4A, 0x85, 0x00};
	// The neighbours just below and above the families 1 to 4, and the largest uint32.
	for (uint32 family : {0u, 5u, 0xFFFFFFFFu}) {
		WacomTablet tablet(nullptr);
		tablet.SetDevice(1000, 1000, family, 10);
		TabletSample decoded;
		tablet.ReadData(report, decoded);
		EXPECT_TRUE(same(decoded, kCleared)) << "family " << family << ": " << describe(decoded);
	}
}

// The PL tablets keep byte 4 bit 5 set for as long as their eraser is near. Reports decoded in
// order, each contact recorded as the polling thread does: the tool that comes into proximity
// with the bit set is the eraser (no tertiary button) until the bit clears, from then on the
// pen, whose upper side switch the bit is again.
TEST(ReportDecodingFamily, PLEraserIsTheToolThatComesInWithByte4Bit5)
{
	struct Step {
		const char* what;
		uint8 byte1;
		uint8 byte4;
		bool contact;
		uint32 buttons;
		int32 eraser;
	};
	const Step steps[] = {
	    {"the eraser comes in hovering", 0x40, 0x20, true, 0, 32},
	    {"the eraser's tip goes down", 0x40, 0x28, true, 1, 32},
	    {"bit 5 clears: the pen from now on", 0x40, 0x08, true, 1, 0},
	    {"the pen's upper side switch", 0x40, 0x28, true, 5, 0},
	    {"out of proximity", 0x00, 0x20, false, 4, 0},
	    {"the pen comes in with its lower side switch", 0x40, 0x10, true, 2, 0},
	    {"out of proximity again", 0x00, 0x00, false, 0, 0},
	    {"the eraser comes in again", 0x40, 0x20, true, 0, 32},
	};
	WacomTablet tablet(nullptr);
	tablet.SetDevice(6144, 4608, 4, 8);
	for (const Step& step : steps) {
		const uchar report[8] = {0x02, step.byte1, 0x30, 0x28, step.byte4, 0x24, 0x28, 0x7F};
		TabletSample decoded;
		tablet.ReadData(report, decoded);
		tablet.SetContact(decoded.contact);
		EXPECT_EQ(decoded.contact, step.contact) << step.what;
		EXPECT_EQ(decoded.buttons, step.buttons) << step.what;
		EXPECT_EQ(decoded.eraser, step.eraser) << step.what;
		EXPECT_EQ(decoded.x, 6184.0f) << step.what;
		EXPECT_EQ(decoded.y, 4648.0f) << step.what;
	}
}

// The decimal values that document the pressure and tilt scales are the floats the decoder
// gives.
TEST(ReportDecodingFamily, DocumentedFloats)
{
	EXPECT_EQ(float_bits(quotient(40, 240)), float_bits(0.16666667f));
	EXPECT_EQ(float_bits(quotient(41, 240)), float_bits(0.17083333f));
	EXPECT_EQ(float_bits(quotient(256, 511)), float_bits(0.50097847f));
	EXPECT_EQ(float_bits(quotient(513, 1023)), float_bits(0.50146627f));
	EXPECT_EQ(float_bits(quotient(180, 1023)), float_bits(0.17595308f));
	EXPECT_EQ(float_bits(quotient(126, 255)), float_bits(0.49411765f));
}

} // namespace
