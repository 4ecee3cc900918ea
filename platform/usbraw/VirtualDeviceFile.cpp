/*
 * Turns the text of a virtual device file into the descriptors, reports, modifier states and
 * faults of a simulated USB device. Text comes from a path, an open descriptor or a string, and
 * the three entry points end in one Parser run. The parser goes line by line: a letter and a colon
 * start a statement, and a line of bare hex bytes continues the one before it. Once the lines are
 * consumed, modifiers are sorted and the descriptors are either walked out of the U: bytes or
 * built from the I: numbers. The first error stops the run and is reported with its line.
 */
#include "VirtualDeviceFile.h"

#include <TextEscape.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::usbraw {

namespace {

// Returns -1 for a character that is not a hex digit, so callers must test the sign before using
// the value.
int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text, so that text must outlive it. Removing '\r' here is
// what lets files with CRLF line ends parse.
std::string_view trim(std::string_view text)
{
	while (!text.empty() && is_blank(text.front()))
		text.remove_prefix(1);
	while (!text.empty() && is_blank(text.back()))
		text.remove_suffix(1);
	return text;
}

// Tokens are views into text and are never empty: runs of blanks count as one separator, and a
// blank or empty text gives no tokens.
std::vector<std::string_view> split(std::string_view text)
{
	std::vector<std::string_view> tokens;
	size_t i = 0;
	while (i < text.size()) {
		while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
			i++;
		size_t start = i;
		while (i < text.size() && text[i] != ' ' && text[i] != '\t')
			i++;
		if (i > start)
			tokens.push_back(text.substr(start, i - start));
	}
	return tokens;
}

bool is_hex_byte(std::string_view token)
{
	return token.size() == 2 && hex_digit(token[0]) >= 0 && hex_digit(token[1]) >= 0;
}

// Call it only after is_hex_byte() accepted the token: it checks neither the length nor the
// digits. "1f" gives 1 * 16 + 15 = 31.
uint8 hex_byte(std::string_view token)
{
	return uint8(hex_digit(token[0]) * 16 + hex_digit(token[1]));
}

// 1 to maxDigits hex digits, with an optional 0x.
bool parse_hex(std::string_view token, size_t maxDigits, uint32* value)
{
	// The size must exceed 2, so a bare "0x" keeps its prefix and is refused at the 'x'. The
	// prefix does not count towards maxDigits.
	if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
		token.remove_prefix(2);
	// No caller passes more than 8 for maxDigits, which keeps the 32-bit result from overflowing.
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

// Leaves *value alone on failure. Signs and blanks are refused, since only digits pass.
bool parse_decimal(std::string_view token, uint64 max, uint64* value)
{
	// Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
	// cannot wrap and the comparison with max can wait until the end.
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
	size_t point = token.find('.');
	// Exactly six decimals are demanded because they are read as a plain number of microseconds:
	// "1.5" would otherwise mean 5 microseconds. "1.500000" gives 1 * 1000000 + 500000 = 1500000.
	// Twelve digits of seconds keep the product below 10^18, within a signed 64-bit time.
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
	// A token that passes these tests can only have failed parse_time() by having more than 12
	// digits before the point. "1234567890123.000000" is therefore called too large, while "1.5"
	// is called malformed.
	bool digits =
	    point != std::string_view::npos && point > 0 && token.size() - point - 1 == 6 &&
	    std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
	    std::count(token.begin(), token.end(), '.') == 1;
	std::string quoted = std::string(letter) + ": time '" + std::string(token) + "' ";
	return quoted +
	       (digits ? "is too large (at most 999999999999.999999 seconds)" : "is not SECONDS.MICROSECONDS");
}

// Accepts decimal 0 to 255, the range of a one-byte descriptor index. A caller for which 0 is
// invalid has to check that itself.
bool parse_index(std::string_view token, uint32* value)
{
	uint64 v = 0;
	if (!parse_decimal(token, 255, &v))
		return false;
	*value = uint32(v);
	return true;
}

// Copes with a descriptor whose bLength differs from the struct: a shorter one leaves the
// remaining fields zero, a longer one loses its tail. T must be plain data, as it is filled
// bytewise.
template <typename T>
void copy_descriptor(T* target, const uint8* bytes, size_t length)
{
	std::memset(target, 0, sizeof(T));
	std::memcpy(target, bytes, std::min(length, sizeof(T)));
}

// Holds the state of one parse. Run() does not reset the line counter or the open statement, so
// each text needs a new Parser. The file name is held by reference and the contents by pointer,
// and both must outlive the object.
class Parser {
public:
	Parser(const std::string& fileName, VirtualDeviceContents* contents)
	    : fFileName(fileName), fContents(contents)
	{
	}

	bool Run(std::string_view text, std::string* error);

private:
	// Tells what a line of bare hex bytes belongs to: kReport appends it to the last report,
	// kRecordingData accepts and drops it, and kNone makes it an error.
	enum Open { kNone, kReport, kRecordingData, kOther };

	bool _Fail(int line, const std::string& reason);
	bool _Statement(char letter, std::string_view rest);
	bool _Continuation(const std::vector<std::string_view>& tokens);
	bool _CloseReport();
	bool _Identity(const std::vector<std::string_view>& tokens);
	bool _String(std::string_view rest);
	bool _Report(const std::vector<std::string_view>& tokens);
	bool _Modifiers(const std::vector<std::string_view>& tokens);
	bool _Fault(const std::vector<std::string_view>& tokens);
	bool _BuildFromRaw();
	void _BuildFromIdentity();

	const std::string& fFileName;
	VirtualDeviceContents* fContents;
	std::string fReason;
	int fLine = 0;
	// Kept apart from fLine because some errors show up later than the line they blame, such as a
	// report that turns out too short.
	int fErrorLine = 0;
	Open fOpen = kNone;
	size_t fReportLength = 0; // the open E: line's announced length
	int fReportLine = 0;
	// Line of the first U: statement. Errors found while walking the joined bytes are reported
	// there, as the bytes do not remember their own lines.
	int fRawLine = 0;
};

// Records the error and returns false, so that callers can write "return _Fail(...)". Run() later
// joins line and reason into the message.
bool Parser::_Fail(int line, const std::string& reason)
{
	fErrorLine = line;
	// The reason quotes the file's bytes: safe to show on a terminal.
	fReason = platform::escape_text(reason);
	return false;
}

// Starts by resetting *fContents, so nothing of an earlier parse survives. After a failure the
// contents hold whatever was read up to the error and should not be used.
bool Parser::Run(std::string_view text, std::string* error)
{
	*fContents = VirtualDeviceContents();
	bool ok = true;
	size_t position = 0;
	while (ok && position < text.size()) {
		size_t end = text.find('\n', position);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view line = trim(text.substr(position, end - position));
		position = end + 1;
		// Blank and comment lines are counted too, so that error lines match what an editor shows.
		// Skipping them below leaves fOpen as it is, so a comment may stand between a report's hex
		// lines.
		fLine++;
		if (line.empty() || line[0] == '#')
			continue;
		// The colon must be followed by a blank or the end of the line, so "E:1.000000" is not
		// taken as a statement. Lower-case letters get through here only to be refused by
		// _Statement() as an unknown type.
		if (line.size() >= 2 && line[1] == ':' &&
		    ((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z')) &&
		    (line.size() == 2 || line[2] == ' ' || line[2] == '\t')) {
			// The previous report has to be closed first: the new statement may push another
			// report or change fOpen, and the length check looks at the last report.
			ok = _CloseReport() && _Statement(line[0], trim(line.substr(2)));
			continue;
		}
		std::vector<std::string_view> tokens = split(line);
		bool allHex = std::all_of(tokens.begin(), tokens.end(), is_hex_byte);
		if (!allHex) {
			ok = _Fail(fLine, "not a statement (a letter and a colon) nor a line of hex bytes");
			continue;
		}
		ok = _Continuation(tokens);
	}
	// The last report has no statement after it to trigger the length check, so it is checked
	// here.
	if (ok)
		ok = _CloseReport();
	if (ok) {
		// E: lines are taken in file order whatever their times (a line whose time has passed
		// is due at once). The modifier state at a time is that of the latest M: line at or
		// before it, so M: lines are kept in time order (file order among equal times).
		std::stable_sort(
		    fContents->modifiers.begin(), fContents->modifiers.end(),
		    [](const VirtualModifiers& a, const VirtualModifiers& b) { return a.time < b.time; });
		// U: bytes win when both kinds of line are present; the I: numbers then stay in the
		// contents but do not shape the descriptors.
		if (fContents->hasRawDescriptors)
			ok = _BuildFromRaw();
		else if (fContents->hasIds)
			_BuildFromIdentity();
		else
			ok = _Fail(std::max(fLine, 1), "no U: or I: line gives the device's descriptors");
	}
	if (!ok) {
		if (error != nullptr)
			*error = fFileName + ":" + std::to_string(fErrorLine) + ": " + fReason;
		return false;
	}
	return true;
}

// Checks that a report got as many bytes as it announced, then forgets the open statement. Too
// many bytes are refused earlier, as they arrive, so a mismatch here means too few. The error
// names the E: line and not the current one.
bool Parser::_CloseReport()
{
	if (fOpen == kReport) {
		const VirtualReport& report = fContents->reports.back();
		if (report.data.size() != fReportLength)
			return _Fail(fReportLine, "E: line announces " + std::to_string(fReportLength) + " bytes but " +
			                              std::to_string(report.data.size()) + " follow");
	}
	fOpen = kNone;
	return true;
}

bool Parser::_Continuation(const std::vector<std::string_view>& tokens)
{
	// Bytes after an R: line are not stored, but they must still look like hex bytes, since Run()
	// tests that before calling this.
	if (fOpen == kRecordingData)
		return true;
	if (fOpen != kReport)
		return _Fail(fLine, "hex bytes without an E: or R: line before them");
	std::vector<uint8>& data = fContents->reports.back().data;
	// Tested before appending, so a report never grows past its announced length. With 8 announced
	// and 6 present, a line of 3 bytes is refused as 9 > 8.
	if (data.size() + tokens.size() > fReportLength)
		return _Fail(fLine, "more bytes than the E: line announces (" + std::to_string(fReportLength) + ")");
	for (std::string_view token : tokens)
		data.push_back(hex_byte(token));
	return true;
}

// Runs with fOpen already reset to kNone by _CloseReport(). Only R: and a successful E: with a
// length set it again, so hex lines after other statements are refused.
bool Parser::_Statement(char letter, std::string_view rest)
{
	std::vector<std::string_view> tokens = split(rest);
	switch (letter) {
	case 'N':
		// A repeated N: line replaces the earlier name.
		fContents->name = std::string(rest);
		return true;
	case 'I':
		return _Identity(tokens);
	case 'U': {
		if (tokens.empty())
			return _Fail(fLine, "U: line without bytes");
		for (std::string_view token : tokens) {
			if (!is_hex_byte(token))
				return _Fail(fLine, "U: '" + std::string(token) + "' is not a hex byte");
			fContents->rawDescriptors.push_back(hex_byte(token));
		}
		// Each byte takes two characters of text, so a file within the size limit cannot get here.
		// The check matters for text handed directly to parse_virtual_device().
		if (fContents->rawDescriptors.size() > kMaxVirtualDeviceFileSize)
			return _Fail(fLine, "U: too many bytes");
		if (!fContents->hasRawDescriptors)
			fRawLine = fLine;
		fContents->hasRawDescriptors = true;
		return true;
	}
	case 'S':
		return _String(rest);
	case 'E':
		return _Report(tokens);
	case 'M':
		return _Modifiers(tokens);
	case 'X':
		return _Fault(tokens);
	case 'R':
		fOpen = kRecordingData;
		return true;
	// Accepted and ignored, whatever follows the colon.
	case 'P':
	case 'D':
		return true;
	default:
		return _Fail(fLine, std::string("unknown line type '") + letter + ":'");
	}
}

bool Parser::_Identity(const std::vector<std::string_view>& tokens)
{
	// Unlike U: lines, which add up, a second I: would silently replace the first device's
	// numbers.
	if (fContents->hasIds)
		return _Fail(fLine, "a second I: line");
	uint32 bus = 0;
	uint32 vendor = 0;
	uint32 product = 0;
	if (tokens.size() != 3)
		return _Fail(fLine, "I: needs <bus> <vendor> <product>");
	if (!parse_hex(tokens[0], 4, &bus))
		return _Fail(fLine, "I: bus '" + std::string(tokens[0]) + "' is not a hex number");
	if (tokens[1].size() != 4 || !parse_hex(tokens[1], 4, &vendor))
		return _Fail(fLine, "I: vendor '" + std::string(tokens[1]) + "' is not four hex digits");
	if (tokens[2].size() != 4 || !parse_hex(tokens[2], 4, &product))
		return _Fail(fLine, "I: product '" + std::string(tokens[2]) + "' is not four hex digits");
	fContents->hasIds = true;
	fContents->bus = uint16(bus);
	fContents->vendor = uint16(vendor);
	fContents->product = uint16(product);
	return true;
}

// Takes the untokenized rest of the line, because blanks inside the string matter. Only the first
// blank after the index is a separator: further ones belong to the text, while those at the end of
// the line were already trimmed.
bool Parser::_String(std::string_view rest)
{
	size_t space = rest.find_first_of(" \t");
	std::string_view indexToken = rest.substr(0, space);
	std::string_view text = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
	uint32 index = 0;
	// Index 0 is refused because USB reserves it for the table of language IDs, and a zero index
	// in a descriptor means "no string".
	if (!parse_index(indexToken, &index) || index == 0)
		return _Fail(fLine, "S: index '" + std::string(indexToken) + "' is not 1 to 255");
	if (fContents->strings.count(index) != 0)
		return _Fail(fLine, "S: string " + std::to_string(index) + " given twice");
	std::vector<uint16> units;
	std::string reason;
	if (!decode_string_text(text, &units, &reason))
		return _Fail(fLine, "S: " + reason);
	// bLength is one byte: 126 units give 2 + 2 * 126 = 254, while 127 would give 256 and wrap to
	// 0.
	if (units.size() > 126)
		return _Fail(fLine, "S: string longer than 126 code units");
	std::vector<uint8> descriptor;
	// Builds the descriptor as it goes over the wire: length, type, then little-endian UTF-16.
	// "Hi" has length 2 + 2 * 2 = 6 and ends in 48 00 69 00.
	descriptor.push_back(uint8(2 + 2 * units.size()));
	descriptor.push_back(USB_DESCRIPTOR_STRING);
	for (uint16 unit : units) {
		descriptor.push_back(uint8(unit & 0xff));
		descriptor.push_back(uint8(unit >> 8));
	}
	fContents->strings[index] = std::move(descriptor);
	return true;
}

// Reads one E: line, whose bytes may be complete, partial or absent; the rest then comes from hex
// lines through _Continuation(). The report is stored only once the whole line is valid.
bool Parser::_Report(const std::vector<std::string_view>& tokens)
{
	VirtualReport report;
	report.line = fLine;
	if (tokens.size() < 2)
		return _Fail(fLine, "E: needs <time> <length> <bytes> or <time> error");
	if (!parse_time(tokens[0], &report.time))
		return _Fail(fLine, time_refusal("E", tokens[0]));
	if (tokens[1] == "error") {
		if (tokens.size() != 2)
			return _Fail(fLine, "E: bytes after 'error'");
		report.error = true;
		// Leaves fOpen at kNone, so hex lines cannot follow an error report.
		fContents->reports.push_back(std::move(report));
		return true;
	}
	uint64 length = 0;
	if (!parse_decimal(tokens[1], kMaxReportLength, &length))
		return _Fail(fLine, "E: length '" + std::string(tokens[1]) + "' is not a number of bytes (0 to " +
		                        std::to_string(kMaxReportLength) + ")");
	// The subtraction cannot wrap, as fewer than two tokens were refused above.
	if (tokens.size() - 2 > length)
		return _Fail(fLine, "more bytes than the E: line announces (" + std::to_string(length) + ")");
	for (size_t i = 2; i < tokens.size(); i++) {
		if (!is_hex_byte(tokens[i]))
			return _Fail(fLine, "E: '" + std::string(tokens[i]) + "' is not a hex byte");
		report.data.push_back(hex_byte(tokens[i]));
	}
	fContents->reports.push_back(std::move(report));
	// Set even when the line already holds all its bytes, so _CloseReport() checks every report
	// that has a length, including one of length 0.
	fOpen = kReport;
	fReportLength = size_t(length);
	fReportLine = fLine;
	return true;
}

bool Parser::_Modifiers(const std::vector<std::string_view>& tokens)
{
	VirtualModifiers modifiers;
	if (tokens.size() != 2)
		return _Fail(fLine, "M: needs <time> <hex mask>");
	if (!parse_time(tokens[0], &modifiers.time))
		return _Fail(fLine, time_refusal("M", tokens[0]));
	if (!parse_hex(tokens[1], 8, &modifiers.mask))
		return _Fail(fLine, "M: mask '" + std::string(tokens[1]) + "' is not a hex number");
	fContents->modifiers.push_back(modifiers);
	return true;
}

// Handles the X: faults. Sets make a repeated "fail" line harmless, and for "version" and
// "after-last" the last line wins. Indexes are not compared with the descriptors, which are not
// built until later.
bool Parser::_Fault(const std::vector<std::string_view>& tokens)
{
	// Reads exactly count indexes starting at token first, and refuses missing as well as surplus
	// tokens. "fail endpoint 1 0 2" has 5 tokens, matching first 2 plus count 3.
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
		if (tokens.size() != 2 || !parse_hex(tokens[1], 8, &fContents->version))
			return _Fail(fLine, "X: version needs one hex number");
		return true;
	}
	if (tokens[0] == "after-last") {
		if (tokens.size() == 2 && tokens[1] == "block")
			fContents->afterLastFail = false;
		else if (tokens.size() == 2 && tokens[1] == "fail")
			fContents->afterLastFail = true;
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
		fContents->failConfig.insert(v[0]);
	} else if (what == "interface") {
		if (!indexes(2, 2, v))
			return _Fail(fLine, "X: fail interface needs <c> <i> (0 to 255)");
		fContents->failInterface.insert({v[0], v[1]});
	} else if (what == "endpoint") {
		if (!indexes(2, 3, v))
			return _Fail(fLine, "X: fail endpoint needs <c> <i> <e> (0 to 255)");
		fContents->failEndpoint.insert({v[0], v[1], v[2]});
	} else if (what == "set-configuration") {
		if (!indexes(2, 1, v))
			return _Fail(fLine, "X: fail set-configuration needs <c> (0 to 255)");
		fContents->failSetConfiguration.insert(v[0]);
	} else if (what == "control") {
		// These two are hex, unlike the decimal indexes of the other faults: "fail control a1 01"
		// stores the pair (0xa1, 0x01). Two digits at most keep the casts to uint8 lossless.
		if (tokens.size() != 4 || !parse_hex(tokens[2], 2, &v[0]) || !parse_hex(tokens[3], 2, &v[1]))
			return _Fail(fLine, "X: fail control needs <request_type> <request> (hex)");
		fContents->failControl.insert({uint8(v[0]), uint8(v[1])});
	} else if (what == "device-descriptor") {
		if (tokens.size() != 2)
			return _Fail(fLine, "X: fail device-descriptor takes nothing more");
		fContents->failDeviceDescriptor = true;
	} else {
		return _Fail(fLine, "X: unknown fault 'fail " + std::string(what) + "'");
	}
	return true;
}

// Walks the joined U: bytes once. With an 18-byte device descriptor, a configuration (9), an
// interface (9) and an endpoint (7), the walk stops at 18, 27 and 36 and ends at 43, and the
// configuration's block is bytes 18 to 42.
bool Parser::_BuildFromRaw()
{
	const std::vector<uint8>& raw = fContents->rawDescriptors;
	if (raw.size() < sizeof(usb_device_descriptor))
		return _Fail(fRawLine, "U: needs the 18-byte device descriptor first, has " +
		                           std::to_string(raw.size()) + " bytes");
	copy_descriptor(&fContents->device, raw.data(), sizeof(usb_device_descriptor));
	// These point into vectors that may move their elements when they grow, so each is set again
	// right after the emplace_back() that could invalidate it.
	VirtualConfiguration* configuration = nullptr;
	VirtualInterface* interface = nullptr;
	bool skipping = false; // inside an alternate setting
	size_t position = sizeof(usb_device_descriptor);
	size_t blockStart = 0;
	// Stores the bytes from blockStart up to end as the current configuration's block, and does
	// nothing before the first configuration. The block also holds what the parsed structures
	// leave out, such as alternate settings.
	auto closeBlock = [&](size_t end) {
		if (configuration != nullptr)
			configuration->block.assign(raw.begin() + long(blockStart), raw.begin() + long(end));
	};
	while (position < raw.size()) {
		std::string at = "U: descriptor at byte " + std::to_string(position);
		if (raw.size() - position < 2)
			return _Fail(fRawLine, at + " is cut short");
		size_t length = raw[position];
		uint8 type = raw[position + 1];
		// A bLength of 0 would keep the walk on the same spot forever, and 1 would not even cover
		// the type byte.
		if (length < 2)
			return _Fail(fRawLine, at + " has bLength " + std::to_string(length));
		// From here on the whole descriptor lies inside raw, so the cases below may read up to
		// length bytes.
		if (length > raw.size() - position)
			return _Fail(fRawLine, at + " runs past the end (bLength " + std::to_string(length) + ")");
		const uint8* bytes = raw.data() + position;
		switch (type) {
		case USB_DESCRIPTOR_CONFIGURATION:
			// Has to come before emplace_back(), which may move the configurations and leave the
			// old pointer dangling.
			closeBlock(position);
			fContents->configurations.emplace_back();
			configuration = &fContents->configurations.back();
			copy_descriptor(&configuration->descriptor, bytes, length);
			blockStart = position;
			// Without this reset, an endpoint placed directly after the new configuration would be
			// added through a pointer into the previous one.
			interface = nullptr;
			skipping = false;
			break;
		case USB_DESCRIPTOR_INTERFACE:
			if (configuration == nullptr)
				return _Fail(fRawLine, at + ": an interface before any configuration");
			// A descriptor too short to hold bAlternateSetting counts as setting 0, in line with
			// the zero fill of copy_descriptor().
			skipping = length > 3 && bytes[3] != 0;
			if (!skipping) {
				configuration->interfaces.emplace_back();
				interface = &configuration->interfaces.back();
				copy_descriptor(&interface->descriptor, bytes, length);
			}
			break;
		case USB_DESCRIPTOR_ENDPOINT:
			if (interface == nullptr)
				return _Fail(fRawLine, at + ": an endpoint before any interface");
			// While skipping, interface still points to the last kept interface, so this test is
			// what keeps an alternate setting's endpoints from being added to it.
			if (!skipping) {
				usb_endpoint_descriptor endpoint;
				copy_descriptor(&endpoint, bytes, length);
				interface->endpoints.push_back(endpoint);
			}
			break;
		default:
			if (configuration == nullptr)
				return _Fail(fRawLine, at + ": a descriptor before any configuration");
			// A descriptor between the configuration and its first interface has no interface to
			// belong to, so it appears only in the configuration's block.
			if (interface != nullptr && !skipping)
				interface->others.emplace_back(bytes, bytes + length);
			break;
		}
		position += length;
	}
	closeBlock(raw.size());
	return true;
}

// Builds a minimal HID device from the I: numbers and fills the same members as _BuildFromRaw(),
// rawDescriptors included. hasRawDescriptors stays false, so it still tells whether U: lines were
// given.
void Parser::_BuildFromIdentity()
{
	// The endpoint's packet size is that of the longest report, but at least 8. Reports are capped
	// at 65535 bytes, so it fits the two-byte field: 300 is written as 0x2c, 0x01.
	size_t longest = 8;
	for (const VirtualReport& report : fContents->reports)
		longest = std::max(longest, report.data.size());
	// Strings 1, 2 and 3 serve as manufacturer, product and serial number. One without an S: line
	// gets index 0, so the device does not refer to a string it cannot supply.
	auto stringIndex = [&](uint32 index) { return uint8(fContents->strings.count(index) != 0 ? index : 0); };
	const uint8 device[18] = {18,
	                          USB_DESCRIPTOR_DEVICE,
	                          0x10,
	                          0x01,
	                          0,
	                          0,
	                          0,
	                          8,
	                          uint8(fContents->vendor & 0xff),
	                          uint8(fContents->vendor >> 8),
	                          uint8(fContents->product & 0xff),
	                          uint8(fContents->product >> 8),
	                          0x00,
	                          0x01,
	                          stringIndex(1),
	                          stringIndex(2),
	                          stringIndex(3),
	                          1};
	// The total length of 25 is 9 + 9 + 7. The offsets 9 and 18 used for the copies below depend
	// on this layout, so all of them must change together.
	const uint8 block[25] = {// configuration: value 1, bus powered, 100 mA
	                         9, USB_DESCRIPTOR_CONFIGURATION, 25, 0, 1, 1, 0, 0x80, 50,
	                         // interface 0: HID, one endpoint
	                         9, USB_DESCRIPTOR_INTERFACE, 0, 0, 1, 3, 0, 0, 0,
	                         // endpoint 0x81: interrupt IN, bInterval 5
	                         7, USB_DESCRIPTOR_ENDPOINT, 0x81, 0x03, uint8(longest & 0xff),
	                         uint8(longest >> 8), 5};
	fContents->rawDescriptors.assign(device, device + sizeof(device));
	fContents->rawDescriptors.insert(fContents->rawDescriptors.end(), block, block + sizeof(block));
	copy_descriptor(&fContents->device, device, sizeof(device));
	VirtualConfiguration configuration;
	copy_descriptor(&configuration.descriptor, block, 9);
	configuration.block.assign(block, block + sizeof(block));
	VirtualInterface interface;
	copy_descriptor(&interface.descriptor, block + 9, 9);
	usb_endpoint_descriptor endpoint;
	copy_descriptor(&endpoint, block + 18, 7);
	interface.endpoints.push_back(endpoint);
	configuration.interfaces.push_back(std::move(interface));
	fContents->configurations.push_back(std::move(configuration));
}

} // namespace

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
			// The unit is taken as written, so an escape can produce a lone surrogate, which the
			// UTF-8 path below refuses.
			units->push_back(uint16(unit));
			i += 6;
			continue;
		}
		uint32 codePoint = 0;
		size_t extra = 0;
		// The lead byte gives the number of continuation bytes and the top bits of the code point.
		// A stray continuation byte (0x80 to 0xbf) or a lead of 0xf8 and above matches no branch.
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
			// Each continuation byte adds six bits: c3 a9 gives (3 << 6) | 0x29 = 0xe9.
			codePoint = (codePoint << 6) | (next & 0x3f);
		}
		// Smallest code point that needs each sequence length, indexed by extra. It refuses
		// overlong forms: c0 80 decodes to 0, below the 0x80 required of two bytes.
		static const uint32 kMinimum[4] = {0, 0x80, 0x800, 0x10000};
		if (codePoint < kMinimum[extra] || codePoint > 0x10ffff ||
		    (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
			*reason = "text is not UTF-8";
			return false;
		}
		if (codePoint >= 0x10000) {
			// Splits the code point into a surrogate pair. For U+1F600 the remainder is 0xf600,
			// whose upper bits 0x3d give 0xd83d and whose lower ten bits 0x200 give 0xde00.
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

bool parse_virtual_device(std::string_view text, const std::string& fileName, VirtualDeviceContents* contents,
                          std::string* error)
{
	Parser parser(fileName, contents);
	return parser.Run(text, error);
}

// The caller keeps ownership of fd. error must not be null here, although Run() itself would
// accept that.
bool read_virtual_device(int fd, const std::string& path, VirtualDeviceContents* contents, std::string* error)
{
	struct stat info;
	std::string text;
	if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
		*error = path + ": not a regular file";
		return false;
	}
	// Turns away an oversized file before memory is reserved for it.
	if (size_t(info.st_size) > kMaxVirtualDeviceFileSize) {
		*error = path + ": larger than " + std::to_string(kMaxVirtualDeviceFileSize) + " bytes";
		return false;
	}
	text.reserve(size_t(info.st_size));
	char buffer[65536];
	off_t offset = 0;
	for (;;) {
		// Reads at an explicit offset until pread() returns 0, so short reads are simply continued
		// and an interrupted call is repeated at the same place.
		ssize_t got = ::pread(fd, buffer, sizeof(buffer), offset);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			*error = path + ": " + std::strerror(errno);
			return false;
		}
		if (got == 0)
			break;
		offset += got;
		text.append(buffer, size_t(got));
		// Checked again while reading, because the file may have grown since fstat().
		if (text.size() > kMaxVirtualDeviceFileSize) {
			*error = path + ": larger than " + std::to_string(kMaxVirtualDeviceFileSize) + " bytes";
			return false;
		}
	}
	return parse_virtual_device(text, path, contents, error);
}

bool load_virtual_device_file(const std::string& path, VirtualDeviceContents* contents, std::string* error)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	// The result is kept in a variable so that the descriptor is closed on failure as well as on
	// success.
	bool ok = read_virtual_device(fd, path, contents, error);
	::close(fd);
	return ok;
}

} // namespace platform::usbraw
