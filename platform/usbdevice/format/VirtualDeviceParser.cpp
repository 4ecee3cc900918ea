#include "VirtualDeviceParser.h"

#include <HidReportDescriptor.h>
#include <TextEscape.h>

#include <algorithm>

namespace platform::usbdevice {

namespace {

// The value of each byte as a hex digit, -1 for the bytes that are none.
struct HexDigits {
	int8 values[256];
	constexpr HexDigits() : values()
	{
		for (int c = 0; c < 256; c++)
			values[c] = c >= '0' && c <= '9'   ? int8(c - '0')
			            : c >= 'a' && c <= 'f' ? int8(c - 'a' + 10)
			            : c >= 'A' && c <= 'F' ? int8(c - 'A' + 10)
			                                   : int8(-1);
	}
};
constexpr HexDigits kHexDigits;

int hex_digit(char c)
{
	return kHexDigits.values[static_cast<unsigned char>(c)];
}

int decimal_digit(char c)
{
	return c >= '0' && c <= '9' ? c - '0' : -1;
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text)
{
	while (!text.empty() && is_blank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && is_blank(text.back()))
		text.remove_suffix(1);
	return text;
}

void split(std::string_view text, std::vector<std::string_view>* tokens)
{
	tokens->clear();
	size_t i = 0;
	while (i < text.size()) {
		while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
			i++;
		size_t start = i;
		while (i < text.size() && text[i] != ' ' && text[i] != '\t')
			i++;
		if (i > start)
			tokens->push_back(text.substr(start, i - start));
	}
}

bool is_hex_byte(std::string_view token)
{
	return token.size() == 2 && hex_digit(token[0]) >= 0 && hex_digit(token[1]) >= 0;
}

uint8 hex_byte(std::string_view token)
{
	return uint8(hex_digit(token[0]) * 16 + hex_digit(token[1]));
}

// Exactly four hex digits, no 0x: a vendor or product id.
bool four_hex_digits(std::string_view token)
{
	return token.size() == 4 &&
	       std::all_of(token.begin(), token.end(), [](char c) { return hex_digit(c) >= 0; });
}

// 1 to maxDigits hex digits, with an optional 0x.
bool parse_hex(std::string_view token, size_t maxDigits, uint32* value)
{
	if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
		token.remove_prefix(2);
	if (token.empty() || token.size() > maxDigits)
		return false;
	uint32 result = 0;
	for (char c : token) {
		int digit = hex_digit(c);
		if (digit < 0)
			return false;
		result = result * 16 + uint32(digit);
	}
	*value = result;
	return true;
}

bool parse_decimal(std::string_view token, uint64 max, uint64* value)
{
	if (token.empty() || token.size() > 19)
		return false;
	uint64 result = 0;
	for (char c : token) {
		if (c < '0' || c > '9')
			return false;
		result = result * 10 + uint64(c - '0');
	}
	if (result > max)
		return false;
	*value = result;
	return true;
}

// SECONDS.MICROSECONDS, exactly six digits after the point.
bool parse_time(std::string_view token, bigtime_t* time)
{
	// Leading zeros of the seconds are as many as a writer likes ("000001.500000").
	while (token.size() > 8 && token[0] == '0' && token[1] != '.')
		token.remove_prefix(1);
	size_t point = token.find('.');
	if (point == std::string_view::npos || point == 0 || point > 12 || token.size() - point - 1 != 6)
		return false;
	uint64 seconds = 0;
	uint64 micros = 0;
	if (!parse_decimal(token.substr(0, point), 999999999999ULL, &seconds) ||
	    !parse_decimal(token.substr(point + 1), 999999, &micros))
		return false;
	*time = bigtime_t(seconds * 1000000 + micros);
	return true;
}

// Why a time token is refused: too large when it has the shape of a time.
std::string time_refusal(const char* letter, std::string_view token)
{
	size_t point = token.find('.');
	bool digits =
	    point != std::string_view::npos && point > 0 && token.size() - point - 1 == 6 &&
	    std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
	    std::count(token.begin(), token.end(), '.') == 1;
	std::string quoted = std::string(letter) + ": time '" + std::string(token) + "' ";
	return quoted +
	       (digits ? "is too large (at most 999999999999.999999 seconds)" : "is not SECONDS.MICROSECONDS");
}

bool parse_index(std::string_view token, uint32* value)
{
	uint64 v = 0;
	if (!parse_decimal(token, 255, &v))
		return false;
	*value = uint32(v);
	return true;
}

// The line letters that describe the device (rather than report or annotate).
bool describes_device(char letter)
{
	return letter == 'I' || letter == 'U' || letter == 'S' || letter == 'X' || letter == 'R';
}

} // namespace

VirtualDeviceParser::VirtualDeviceParser(std::string fileName, Pass pass,
                                         std::shared_ptr<ModifierTimeline> modifiers)
    : fFileName(std::move(fileName)), fPass(pass), fModifiers(std::move(modifiers))
{
	if (fModifiers == nullptr)
		fModifiers = std::make_shared<ModifierTimeline>();
}

bool VirtualDeviceParser::_Fail(int line, const std::string& reason)
{
	fFailed = true;
	// The reason quotes the file's bytes: safe to show on a terminal.
	fError = fFileName + ":" + std::to_string(line) + ": " + platform::escape_text(reason);
	return false;
}

bool VirtualDeviceParser::Line(std::string_view text)
{
	if (fFailed)
		return false;
	fLine++;
	// A byte order mark that some editors put before the first line is no part of it.
	if (fLine == 1 && text.substr(0, 3) == "\xef\xbb\xbf")
		text.remove_prefix(3);
	std::string_view line = trim(text);
	if (line.empty() || line[0] == '#')
		return true;
	if (line.size() >= 2 && line[1] == ':' &&
	    ((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z')) &&
	    (line.size() == 2 || line[2] == ' ' || line[2] == '\t')) {
		fClosedWhole = false;
		return _CloseReport() && _Statement(line[0], trim(line.substr(2))) && _CloseIfWhole();
	}
	return _Continuation(line) && _CloseIfWhole();
}

bool VirtualDeviceParser::Finish()
{
	if (fFailed || !_CloseReport())
		return false;
	if (!fDescribed && fPass != Pass::kReports && !_Describe(std::max(fLine, 1)))
		return false;
	return true;
}

bool VirtualDeviceParser::TakeReport(UsbReport* report)
{
	if (fReady.empty())
		return false;
	// The buffer that *report held comes back for a later report's bytes.
	std::swap(*report, fReady.front());
	fSpare.swap(fReady.front().data);
	fReady.pop_front();
	return true;
}

std::vector<UsbReport> VirtualDeviceParser::TakeAllReports()
{
	std::vector<UsbReport> reports(std::make_move_iterator(fReady.begin()),
	                               std::make_move_iterator(fReady.end()));
	fReady.clear();
	return reports;
}

bool VirtualDeviceParser::_CloseReport()
{
	if (fOpen == kRecordingData) {
		_CloseRecordingData();
		fOpen = kNone;
	}
	if (fOpen != kReport)
		return true;
	fOpen = kNone;
	if (fReportBytes != fReportLength)
		return _Fail(fReport.line, "E: line announces " + std::to_string(fReportLength) + " bytes but " +
		                               std::to_string(fReportBytes) + " follow");
	fLongest = std::max(fLongest, fReportBytes);
	if (fReportFirst >= 0) {
		size_t& longest = fLongestById[uint8(fReportFirst)];
		longest = std::max(longest, fReportBytes);
	}
	if (fPass != Pass::kDescribe)
		fReady.push_back(std::move(fReport));
	fReport.time = 0;
	fReport.error = false;
	fReport.data.clear();
	fReport.line = 0;
	if (fPass == Pass::kStream && !fDescribed)
		return _Describe(fLine);
	return true;
}

bool VirtualDeviceParser::_CloseIfWhole()
{
	// Read as it comes, a report is handed on once its last byte is read: a writer feeding a
	// pipe need not send the next line first. What may follow it is a statement, a comment or
	// a blank line (a line of hex bytes would be one byte too many).
	if (fPass != Pass::kStream || fOpen != kReport || fReportBytes != fReportLength)
		return true;
	fClosedWhole = true;
	return _CloseReport();
}

bool VirtualDeviceParser::_Continuation(std::string_view line)
{
	std::vector<std::string_view>& tokens = fTokens;
	split(line, &tokens);
	if (!std::all_of(tokens.begin(), tokens.end(), is_hex_byte))
		return _Fail(fLine, "not a statement (a letter and a colon) nor a line of hex bytes");
	if (fOpen == kRecordingData)
		return _RecordingData(tokens);
	if (fClosedWhole && !tokens.empty())
		return _Fail(fLine, "more bytes than the E: line announces (" + std::to_string(fReportLength) + ")");
	if (fOpen != kReport)
		return _Fail(fLine, "hex bytes without an E: or R: line before them");
	if (fReportBytes + tokens.size() > fReportLength)
		return _Fail(fLine, "more bytes than the E: line announces (" + std::to_string(fReportLength) + ")");
	if (fReportFirst < 0 && !tokens.empty())
		fReportFirst = hex_byte(tokens[0]);
	fReportBytes += tokens.size();
	if (fPass != Pass::kDescribe) {
		for (std::string_view token : tokens)
			fReport.data.push_back(hex_byte(token));
	}
	return true;
}

bool VirtualDeviceParser::_Statement(char letter, std::string_view rest)
{
	if (fPass == Pass::kReports) {
		// The first pass checked these lines; only reports are read again.
		if (letter == 'R')
			fOpen = kRecordingData;
		if (letter != 'E')
			return true;
	}
	if (fPass == Pass::kStream && fSawReport && describes_device(letter))
		return _Fail(fLine, std::string(1, letter) +
		                        ": line after the first E: line (read as it comes, a device is described "
		                        "before its reports)");
	if (letter == 'E' && _QuickReport(rest))
		return true;
	std::vector<std::string_view>& tokens = fTokens;
	split(rest, &tokens);
	switch (letter) {
	case 'N':
		if (fPass != Pass::kReports)
			fDescription.name = std::string(rest);
		return true;
	case 'I':
		return _Identity(tokens);
	case 'U':
		return _Descriptors(tokens);
	case 'S':
		return _String(rest);
	case 'E':
		return _Report(tokens);
	case 'M':
		return _Modifiers(tokens);
	case 'X':
		return _Fault(tokens);
	case 'R': {
		fOpen = kRecordingData;
		// Only the first well-formed R: line counts.
		uint64 length = 0;
		fRecordingValid = fDescription.reportDescriptor.empty() && !tokens.empty() &&
		                  parse_decimal(tokens[0], 0xffff, &length);
		fRecordingLength = size_t(length);
		fRecordingBytes.clear();
		if (fRecordingValid)
			return _RecordingData(std::vector<std::string_view>(tokens.begin() + 1, tokens.end()));
		return true;
	}
	case 'P':
	case 'D':
		return true;
	default:
		return _Fail(fLine, std::string("unknown line type '") + letter + ":'");
	}
}

bool VirtualDeviceParser::_Identity(const std::vector<std::string_view>& tokens)
{
	if (fDescription.hasIds)
		return _Fail(fLine, "a second I: line");
	uint32 bus = 0;
	uint32 vendor = 0;
	uint32 product = 0;
	if (tokens.size() != 3)
		return _Fail(fLine, "I: needs <bus> <vendor> <product>");
	if (!parse_hex(tokens[0], 4, &bus))
		return _Fail(fLine, "I: bus '" + std::string(tokens[0]) + "' is not a hex number");
	if (!four_hex_digits(tokens[1]) || !parse_hex(tokens[1], 4, &vendor))
		return _Fail(fLine, "I: vendor '" + std::string(tokens[1]) + "' is not four hex digits");
	if (!four_hex_digits(tokens[2]) || !parse_hex(tokens[2], 4, &product))
		return _Fail(fLine, "I: product '" + std::string(tokens[2]) + "' is not four hex digits");
	fDescription.hasIds = true;
	fDescription.bus = uint16(bus);
	fDescription.vendor = uint16(vendor);
	fDescription.product = uint16(product);
	return true;
}

bool VirtualDeviceParser::_Descriptors(const std::vector<std::string_view>& tokens)
{
	if (tokens.empty())
		return _Fail(fLine, "U: line without bytes");
	for (std::string_view token : tokens) {
		if (!is_hex_byte(token))
			return _Fail(fLine, "U: '" + std::string(token) + "' is not a hex byte");
		fDescription.rawDescriptors.push_back(hex_byte(token));
	}
	if (fDescription.rawDescriptors.size() > kMaxDescriptorBytes)
		return _Fail(fLine, "U: too many bytes");
	if (!fDescription.hasRawDescriptors)
		fRawLine = fLine;
	fDescription.hasRawDescriptors = true;
	return true;
}

bool VirtualDeviceParser::_String(std::string_view rest)
{
	size_t space = rest.find_first_of(" \t");
	std::string_view indexToken = rest.substr(0, space);
	std::string_view text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
	uint32 index = 0;
	if (!parse_index(indexToken, &index) || index == 0)
		return _Fail(fLine, "S: index '" + std::string(indexToken) + "' is not 1 to 255");
	if (fDescription.strings.count(index) != 0)
		return _Fail(fLine, "S: string " + std::to_string(index) + " given twice");
	std::vector<uint16> units;
	std::string reason;
	if (!decode_string_text(text, &units, &reason))
		return _Fail(fLine, "S: " + reason);
	if (units.size() > 126)
		return _Fail(fLine, "S: string longer than 126 code units");
	std::vector<uint8> descriptor;
	descriptor.push_back(uint8(2 + 2 * units.size()));
	descriptor.push_back(USB_DESCRIPTOR_STRING);
	for (uint16 unit : units) {
		descriptor.push_back(uint8(unit & 0xff));
		descriptor.push_back(uint8(unit >> 8));
	}
	fDescription.strings[index] = std::move(descriptor);
	return true;
}

bool VirtualDeviceParser::_QuickReport(std::string_view rest)
{
	// "<time> <length> <byte> ...": the time SECONDS.MICROSECONDS (1 to 12 digits, the point,
	// 6 digits), the length (1 to 19 digits, at most kMaxReportLength), each byte two hex
	// digits, every token after a single space.
	const char* at = rest.data();
	const char* const end = at + rest.size();
	uint64 seconds = 0;
	const char* start = at;
	while (at < end && at - start < 13 && decimal_digit(*at) >= 0)
		seconds = seconds * 10 + uint64(decimal_digit(*at++));
	if (at == start || at - start > 12 || end - at < 8 || *at != '.')
		return false;
	at++;
	uint64 micros = 0;
	for (int i = 0; i < 6; i++) {
		int digit = decimal_digit(at[i]);
		if (digit < 0)
			return false;
		micros = micros * 10 + uint64(digit);
	}
	at += 6;
	if (*at != ' ')
		return false;
	at++;
	uint64 length = 0;
	start = at;
	while (at < end && *at != ' ') {
		int digit = decimal_digit(*at);
		if (digit < 0 || at - start >= 19)
			return false;
		length = length * 10 + uint64(digit);
		at++;
	}
	if (at == start || length > kMaxReportLength)
		return false;
	bool keep = fPass != Pass::kDescribe;
	fReport.line = fLine;
	fReport.time = bigtime_t(seconds * 1000000 + micros);
	fReport.error = false;
	if (keep) {
		fReport.data.swap(fSpare);
		fReport.data.resize(size_t(length));
	}
	uint8* bytes = keep ? fReport.data.data() : nullptr;
	fReportFirst = -1;
	size_t count = 0;
	// at is at a space, or at the end.
	while (at < end) {
		if (end - at < 3 || count >= length)
			return false;
		int high = hex_digit(at[1]);
		int low = hex_digit(at[2]);
		if (high < 0 || low < 0 || (end - at > 3 && at[3] != ' '))
			return false;
		uint8 value = uint8(high * 16 + low);
		if (count == 0)
			fReportFirst = value; // the report id a made report descriptor declares
		if (keep)
			bytes[count] = value;
		count++;
		at += 3;
	}
	if (keep)
		fReport.data.resize(count);
	fSawReport = true;
	fReportBytes = count;
	fOpen = kReport;
	fReportLength = size_t(length);
	return true;
}

bool VirtualDeviceParser::_Report(const std::vector<std::string_view>& tokens)
{
	fSawReport = true;
	fReport = UsbReport();
	fReport.line = fLine;
	fReportBytes = 0;
	fReportFirst = -1;
	if (tokens.size() < 2)
		return _Fail(fLine, "E: needs <time> <length> <bytes> or <time> error");
	if (!parse_time(tokens[0], &fReport.time))
		return _Fail(fLine, time_refusal("E", tokens[0]));
	if (tokens[1] == "error") {
		if (tokens.size() != 2)
			return _Fail(fLine, "E: bytes after 'error'");
		fReport.error = true;
		// A complete report at once: closed like any other.
		fOpen = kReport;
		fReportLength = 0;
		return _CloseReport();
	}
	uint64 length = 0;
	if (!parse_decimal(tokens[1], kMaxReportLength, &length))
		return _Fail(fLine, "E: length '" + std::string(tokens[1]) + "' is not a number of bytes (0 to " +
		                        std::to_string(kMaxReportLength) + ")");
	if (tokens.size() - 2 > length)
		return _Fail(fLine, "more bytes than the E: line announces (" + std::to_string(length) + ")");
	for (size_t i = 2; i < tokens.size(); i++) {
		if (!is_hex_byte(tokens[i]))
			return _Fail(fLine, "E: '" + std::string(tokens[i]) + "' is not a hex byte");
	}
	fReportBytes = tokens.size() - 2;
	if (fReportBytes > 0)
		fReportFirst = hex_byte(tokens[2]);
	if (fPass != Pass::kDescribe) {
		fReport.data.reserve(size_t(length));
		for (size_t i = 2; i < tokens.size(); i++)
			fReport.data.push_back(hex_byte(tokens[i]));
	}
	fOpen = kReport;
	fReportLength = size_t(length);
	return true;
}

bool VirtualDeviceParser::_Modifiers(const std::vector<std::string_view>& tokens)
{
	VirtualModifiers modifiers;
	if (tokens.size() != 2)
		return _Fail(fLine, "M: needs <time> <hex mask>");
	if (!parse_time(tokens[0], &modifiers.time))
		return _Fail(fLine, time_refusal("M", tokens[0]));
	if (!parse_hex(tokens[1], 8, &modifiers.mask))
		return _Fail(fLine, "M: mask '" + std::string(tokens[1]) + "' is not a hex number");
	if (++fModifierLines > kMaxModifierLines)
		return _Fail(fLine, "more than " + std::to_string(kMaxModifierLines) + " M: lines");
	fModifiers->Add(modifiers);
	return true;
}

bool VirtualDeviceParser::_Fault(const std::vector<std::string_view>& tokens)
{
	auto indexes = [&](size_t first, size_t count, uint32* values) {
		if (tokens.size() != first + count)
			return false;
		for (size_t i = 0; i < count; i++) {
			if (!parse_index(tokens[first + i], &values[i]))
				return false;
		}
		return true;
	};
	uint32 v[3] = {};
	if (tokens.empty())
		return _Fail(fLine, "X: line without a fault");
	if (tokens[0] == "version") {
		if (tokens.size() != 2 || !parse_hex(tokens[1], 8, &fDescription.version))
			return _Fail(fLine, "X: version needs one hex number");
		return true;
	}
	if (tokens[0] == "mouse-mode") {
		std::vector<uint8> report;
		for (size_t i = 1; i < tokens.size(); i++) {
			if (!is_hex_byte(tokens[i]))
				return _Fail(fLine, "X: mouse-mode takes the mouse report's hex bytes or nothing");
			report.push_back(hex_byte(tokens[i]));
		}
		fDescription.mouseMode = true;
		fDescription.mouseReport = report.empty() ? default_mouse_report() : report;
		return true;
	}
	if (tokens[0] == "after-last") {
		if (tokens.size() == 2 && tokens[1] == "block")
			fDescription.afterLastFail = false;
		else if (tokens.size() == 2 && tokens[1] == "fail")
			fDescription.afterLastFail = true;
		else
			return _Fail(fLine, "X: after-last needs 'block' or 'fail'");
		return true;
	}
	if (tokens[0] != "fail" || tokens.size() < 2)
		return _Fail(fLine, "X: unknown fault '" + std::string(tokens[0]) + "'");
	std::string_view what = tokens[1];
	if (what == "config") {
		if (!indexes(2, 1, v))
			return _Fail(fLine, "X: fail config needs <c> (0 to 255)");
		fDescription.failConfig.insert(v[0]);
	} else if (what == "interface") {
		if (!indexes(2, 2, v))
			return _Fail(fLine, "X: fail interface needs <c> <i> (0 to 255)");
		fDescription.failInterface.insert({v[0], v[1]});
	} else if (what == "endpoint") {
		if (!indexes(2, 3, v))
			return _Fail(fLine, "X: fail endpoint needs <c> <i> <e> (0 to 255)");
		fDescription.failEndpoint.insert({v[0], v[1], v[2]});
	} else if (what == "set-configuration") {
		if (!indexes(2, 1, v))
			return _Fail(fLine, "X: fail set-configuration needs <c> (0 to 255)");
		fDescription.failSetConfiguration.insert(v[0]);
	} else if (what == "control") {
		if (tokens.size() != 4 || !parse_hex(tokens[2], 2, &v[0]) || !parse_hex(tokens[3], 2, &v[1]))
			return _Fail(fLine, "X: fail control needs <request_type> <request> (hex)");
		fDescription.failControl.insert({uint8(v[0]), uint8(v[1])});
	} else if (what == "device-descriptor") {
		if (tokens.size() != 2)
			return _Fail(fLine, "X: fail device-descriptor takes nothing more");
		fDescription.failDeviceDescriptor = true;
	} else {
		return _Fail(fLine, "X: unknown fault 'fail " + std::string(what) + "'");
	}
	return true;
}

bool VirtualDeviceParser::_RecordingData(const std::vector<std::string_view>& tokens)
{
	if (!fRecordingValid)
		return true;
	for (std::string_view token : tokens) {
		if (!is_hex_byte(token) || fRecordingBytes.size() >= fRecordingLength) {
			fRecordingValid = false;
			return true;
		}
		fRecordingBytes.push_back(hex_byte(token));
	}
	return true;
}

void VirtualDeviceParser::_CloseRecordingData()
{
	if (fRecordingValid && fRecordingBytes.size() == fRecordingLength && fPass != Pass::kReports)
		fDescription.reportDescriptor = std::move(fRecordingBytes);
	fRecordingValid = false;
	fRecordingBytes.clear();
}

std::vector<uint8> VirtualDeviceParser::_ReportDescriptor(uint16 product) const
{
	HidReportShape shape;
	shape.product = product;
	for (size_t id = 0; id < 256; id++) {
		if (fLongestById[id] > 0)
			shape.longestById[uint8(id)] = fLongestById[id];
	}
	shape.mouse = fDescription.mouseMode;
	return make_report_descriptor(shape);
}

bool VirtualDeviceParser::_Describe(int line)
{
	if (fDescription.hasRawDescriptors) {
		if (!_BuildFromRaw())
			return false;
		if (fDescription.reportDescriptor.empty())
			fDescription.reportDescriptor = _ReportDescriptor(fDescription.device.product_id);
	} else if (fDescription.hasIds) {
		_BuildFromIdentity();
	} else {
		return _Fail(line, "no U: or I: line gives the device's descriptors");
	}
	fDescription.modifiers = fModifiers->Lines();
	fDescribed = true;
	return true;
}

bool VirtualDeviceParser::_BuildFromRaw()
{
	UsbDescriptorProblem problem;
	const std::vector<uint8>& raw = fDescription.rawDescriptors;
	if (!UsbDescriptorTree::Walk(raw.data(), raw.size(), &fDescription, &problem))
		return _Fail(fRawLine, "U: " + problem.reason);
	return true;
}

void VirtualDeviceParser::_BuildFromIdentity()
{
	size_t longest = std::max<size_t>(8, fLongest);
	auto stringIndex = [&](uint32 index) {
		return uint8(fDescription.strings.count(index) != 0 ? index : 0);
	};
	if (fDescription.reportDescriptor.empty())
		fDescription.reportDescriptor = _ReportDescriptor(fDescription.product);
	size_t reportLength = fDescription.reportDescriptor.size();
	const uint8 device[18] = {18,
	                          USB_DESCRIPTOR_DEVICE,
	                          0x10,
	                          0x01,
	                          0,
	                          0,
	                          0,
	                          8,
	                          uint8(fDescription.vendor & 0xff),
	                          uint8(fDescription.vendor >> 8),
	                          uint8(fDescription.product & 0xff),
	                          uint8(fDescription.product >> 8),
	                          0x00,
	                          0x01,
	                          stringIndex(1),
	                          stringIndex(2),
	                          stringIndex(3),
	                          1};
	const uint8 block[34] = {// configuration: 34 bytes, one interface, value 1, bus powered, 100 mA
	                         9, USB_DESCRIPTOR_CONFIGURATION, 34, 0, 1, 1, 0, 0x80, 50,
	                         // interface 0: HID, one endpoint
	                         9, USB_DESCRIPTOR_INTERFACE, 0, 0, 1, 3, 0, 0, 0,
	                         // HID 1.10, no country, one report descriptor of reportLength bytes
	                         9, USB_DESCRIPTOR_HID, 0x10, 0x01, 0, 1, USB_DESCRIPTOR_HID_REPORT,
	                         uint8(reportLength & 0xff), uint8(reportLength >> 8),
	                         // endpoint 0x81: interrupt IN, bInterval 5
	                         7, USB_DESCRIPTOR_ENDPOINT, 0x81, 0x03, uint8(longest & 0xff),
	                         uint8(longest >> 8), 5};
	std::vector<uint8>& raw = fDescription.rawDescriptors;
	raw.assign(device, device + sizeof(device));
	raw.insert(raw.end(), block, block + sizeof(block));
	UsbDescriptorProblem problem;
	UsbDescriptorTree::Walk(raw.data(), raw.size(), &fDescription, &problem); // always whole
}

bool decode_string_text(std::string_view text, std::vector<uint16>* units, std::string* reason)
{
	units->clear();
	size_t i = 0;
	while (i < text.size()) {
		uint8 c = uint8(text[i]);
		if (c == '\\') {
			uint32 unit = 0;
			if (i + 6 > text.size() || text[i + 1] != 'u' || !parse_hex(text.substr(i + 2, 4), 4, &unit) ||
			    text.substr(i + 2, 2) == "0x" || text.substr(i + 2, 2) == "0X") {
				*reason = "a backslash that is not \\uXXXX";
				return false;
			}
			units->push_back(uint16(unit));
			i += 6;
			continue;
		}
		uint32 codePoint = 0;
		size_t extra = 0;
		if (c < 0x80) {
			codePoint = c;
		} else if ((c & 0xe0) == 0xc0) {
			codePoint = c & 0x1f;
			extra = 1;
		} else if ((c & 0xf0) == 0xe0) {
			codePoint = c & 0x0f;
			extra = 2;
		} else if ((c & 0xf8) == 0xf0) {
			codePoint = c & 0x07;
			extra = 3;
		} else {
			*reason = "text is not UTF-8";
			return false;
		}
		if (extra > 0 && i + extra >= text.size()) {
			*reason = "text is not UTF-8";
			return false;
		}
		for (size_t k = 1; k <= extra; k++) {
			uint8 next = uint8(text[i + k]);
			if ((next & 0xc0) != 0x80) {
				*reason = "text is not UTF-8";
				return false;
			}
			codePoint = (codePoint << 6) | (next & 0x3f);
		}
		static const uint32 kMinimum[4] = {0, 0x80, 0x800, 0x10000};
		if (codePoint < kMinimum[extra] || codePoint > 0x10ffff ||
		    (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
			*reason = "text is not UTF-8";
			return false;
		}
		if (codePoint >= 0x10000) {
			codePoint -= 0x10000;
			units->push_back(uint16(0xd800 + (codePoint >> 10)));
			units->push_back(uint16(0xdc00 + (codePoint & 0x3ff)));
		} else {
			units->push_back(uint16(codePoint));
		}
		i += 1 + extra;
	}
	return true;
}

} // namespace platform::usbdevice
