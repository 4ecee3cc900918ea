#include "TextEscape.h"

#include <cstdint>

namespace platform {

namespace {

// The length of the well-formed UTF-8 sequence at the start of text (2 to 4), or 0.
size_t utf8_length(std::string_view text)
{
	auto byte = [&](size_t i) { return uint8_t(text[i]); };
	uint8_t lead = byte(0);
	size_t length;
	uint32_t lowest;
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2;
		lowest = 0x80;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3;
		lowest = 0x800;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4;
		lowest = 0x10000;
	} else {
		return 0;
	}
	if (text.size() < length)
		return 0;
	uint32_t code = lead & (0x7f >> length);
	for (size_t i = 1; i < length; i++) {
		if ((byte(i) & 0xc0) != 0x80)
			return 0;
		code = (code << 6) | (byte(i) & 0x3f);
	}
	if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
		return 0;
	return length;
}

} // namespace

std::string escape_text(std::string_view text)
{
	static const char kDigits[] = "0123456789abcdef";
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size();) {
		uint8_t c = uint8_t(text[i]);
		if (c >= 0x20 && c < 0x7f) {
			out.push_back(char(c));
			i++;
		} else if (size_t length = c >= 0x80 ? utf8_length(text.substr(i)) : 0; length > 0) {
			out.append(text.substr(i, length));
			i += length;
		} else {
			out += "\\x";
			out.push_back(kDigits[c >> 4]);
			out.push_back(kDigits[c & 0xf]);
			i++;
		}
	}
	return out;
}

} // namespace platform
