// Decoding of the four report layouts into one TabletSample.
//
// The first USB tablet and the Graphire family send little-endian coordinates, the Intuos
// family and the PL display tablets big-endian ones. Pressure
// quotients are taken in double precision and stored as the nearest float.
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

// A 7-bit two's complement tilt field, placed in the upper bits of a signed byte and scaled
// by 1/128: -1.0 to 63/64 in steps of 1/64, exactly.
inline float tilt(uint32 field)
{
	return (float)((int8)(uint8)(field << 1) * 0.0078125);
}

} // namespace

void WacomTablet::ReadData(const uchar* data, TabletSample& sample) const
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
		int32 pressure = (int8)data[6];
		sample.pressure = (float)((pressure + 120) / 240.0);
		// The eraser end never presses the primary button.
		primary = pressure > -80 && sample.eraser == 0;
		sample.contact = true;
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
		primary = sample.pressure > 0.0f || (status & 0x01) != 0;
		secondary = (status & 0x02) != 0;
		tertiary = (status & 0x04) != 0;
		break;
	}

	case kIntuosFamily: {
		uint8 status = data[1];
		// Only pen reports (id 2) count; bit 6 without bit 5 marks a report of another kind.
		if (data[0] != 2 || (status & 0x60) == 0x40)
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
		sample.contact = (data[1] & 0x20) != 0;
		rawX = big_endian16(data + 2);
		primary = (data[4] & 0x08) != 0;
		secondary = (data[4] & 0x10) != 0;
		tertiary = (data[4] & 0x20) != 0;
		rawY = big_endian16(data + 5);
		uint32 pressure = (data[7] & 0x7Fu) * 2 + ((data[4] >> 2) & 1);
		sample.pressure = (float)(pressure / 511.0);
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
