// Decoding of the four report layouts into one TabletSample.
//
// The first USB tablet and the Graphire family send little-endian coordinates, the Intuos
// family big-endian ones, and the PL display tablets carry the seven-bit bytes of their serial
// protocol, high bits first. Pressure quotients are taken in double precision and stored as the
// nearest float.
#include "WacomTablet.h"

namespace {

inline uint16 little_endian16(const uchar* data)
{
	return (uint16)(data[0] | (data[1] << 8));
}

inline uint16 big_endian16(const uchar* data)
{
	return (uint16)((data[0] << 8) | data[1]);
}

// A 7-bit tilt field of the Intuos family is offset binary: 64 is upright, 0 and 127 lie
// furthest over; -1.0 to 63/64 in steps of 1/64, exactly.
inline float tilt(uint32 field)
{
	return (float)(((int32)field - 64) / 64.0);
}

// A PL coordinate: three bits of a status byte above two seven-bit bytes (the top two of the
// sixteen bits come from the status byte's lowest two).
inline uint16 pl_coordinate(uint8 top, uint8 high, uint8 low)
{
	return (uint16)(low | (high << 7) | ((top & 0x03) << 14));
}

} // namespace

void WacomTablet::ReadData(const uchar* data, TabletSample& sample)
{
	sample.contact = false;
	sample.mode = kAbsoluteMode;
	bool primary = false;
	bool secondary = false;
	bool tertiary = false;
	uint16 rawX = 0;
	uint16 rawY = 0;

	switch (fDataMode) {
	case kWacomUSBFamily: {
		rawX = little_endian16(data + 1);
		rawY = little_endian16(data + 3);
		sample.eraser = data[5] & 0x20;
		secondary = (data[5] & 0x40) != 0;
		// A signed byte: -128 to 127.
		int32 pressure = data[6] < 0x80 ? (int32)data[6] : (int32)data[6] - 256;
		sample.pressure = (float)((pressure + 120) / 240.0);
		// The eraser end never presses the primary button.
		primary = pressure > -80 && sample.eraser == 0;
		// Every report counts but one: report 1 without its proximity bit (byte 5 bit 7) says
		// that the tool has left, and carries no position.
		sample.contact = data[0] != 1 || (data[5] & 0x80) != 0;
		break;
	}

	case kGraphireFamily: {
		uint8 status = data[1];
		rawX = little_endian16(data + 2);
		rawY = little_endian16(data + 4);
		sample.contact = (status & 0x80) != 0;
		sample.pressure = (float)(little_endian16(data + 6) / 511.0);
		sample.eraser = status & 0x20;
		if ((status & 0x40) != 0) {
			// The mouse: a wheel in byte 6 and a contact measure in byte 7.
			sample.wheelY = (float)(int8)data[6];
			sample.mode = kRelativeMode;
			sample.contact = data[7] > 29;
			sample.pressure = 0.0f;
			sample.eraser = 0;
		}
		// The tip switch, for the pen, the eraser and the mouse's left button alike: real pens
		// report small pressures while they hover.
		primary = (status & 0x01) != 0;
		secondary = (status & 0x02) != 0;
		tertiary = (status & 0x04) != 0;
		break;
	}

	case kIntuosFamily: {
		uint8 status = data[1];
		// Only the pen's reports (id 2) count: bit 6 without bit 5 marks a tool coming into
		// proximity, and a packet type (bits 1 to 4) above 3 one of the mouse, the lens cursor or
		// the airbrush's second packet, whose bytes hold no pen pressure, tilt or side switches.
		if (data[0] != 2 || (status & 0x60) == 0x40 || (status & 0x18) != 0)
			break;
		sample.contact = (status & 0x40) != 0;
		secondary = (status & 0x02) != 0;
		tertiary = (status & 0x04) != 0;
		rawX = big_endian16(data + 2);
		rawY = big_endian16(data + 4);
		uint32 pressure = data[6] * 4u + (data[7] >> 6);
		sample.pressure = (float)(pressure / 1023.0);
		primary = pressure > 180;
		sample.tiltX = tilt((data[7] & 0x3Fu) * 2 + (data[8] >> 7));
		sample.tiltY = tilt(data[8] & 0x7Fu);
		break;
	}

	case kPLFamily: {
		uint8 buttons = data[4];
		sample.contact = (data[1] & 0x40) != 0;
		rawX = pl_coordinate(data[1], data[2], data[3]);
		rawY = pl_coordinate(data[4], data[5], data[6]);
		primary = (buttons & 0x08) != 0;
		secondary = (buttons & 0x10) != 0;
		// Byte 4 bit 5 is the upper side switch of the pen, but stays set for as long as the
		// eraser is near: the tool that comes into proximity with it set is the eraser, until
		// the bit clears.
		bool upper = (buttons & 0x20) != 0;
		if (sample.contact && !fHasContact)
			fEraserTool = upper;
		else if (!upper)
			fEraserTool = false;
		if (fEraserTool)
			sample.eraser = 32;
		else
			tertiary = upper;
		// Eight pressure bits, the highest inverted (the tablet sends them signed): 0 to 255.
		uint32 pressure = (((data[7] & 0x7Fu) << 1) | ((buttons >> 2) & 1)) ^ 0x80;
		sample.pressure = (float)(pressure / 255.0);
		break;
	}

	default:
		break;
	}

	if (sample.pressure > 1.0f)
		sample.pressure = 1.0f;
	else if (sample.pressure < 0.0f)
		sample.pressure = 0.0f;

	sample.buttons = (primary ? 1 : 0) + (secondary ? 2 : 0) + (tertiary ? 4 : 0);
	sample.x = (float)rawX;
	sample.y = (float)rawY;
}
