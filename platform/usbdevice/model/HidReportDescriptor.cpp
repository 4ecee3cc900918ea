/*
 * Builds a report descriptor as one flat byte string, appending short items in the order a host
 * parses them: an optional mouse collection, then a digitizer collection sized from the lengths in
 * the shape. The order matters because HID global items (usage page, logical range, report size,
 * count and id) hold until replaced, while a usage applies only to the next main item. So a report
 * size is set once for several fields, but the usage is written again before each one.
 */
#include "HidReportDescriptor.h"

#include <algorithm>

namespace platform::usbdevice {

namespace {

// HID 1.11, 6.2.2: short items, one byte of prefix then the data.
constexpr uint8 kUsagePage = 0x05;
constexpr uint8 kUsage = 0x09;
constexpr uint8 kUsageMinimum = 0x19;
constexpr uint8 kUsageMaximum = 0x29;
constexpr uint8 kLogicalMinimum = 0x15;
constexpr uint8 kLogicalMaximum1 = 0x25;
constexpr uint8 kLogicalMaximum2 = 0x26; // two data bytes
constexpr uint8 kReportSize = 0x75;
constexpr uint8 kReportCount1 = 0x95;
constexpr uint8 kReportCount2 = 0x96; // two data bytes
constexpr uint8 kReportId = 0x85;
constexpr uint8 kInput = 0x81;
constexpr uint8 kFeature = 0xb1;
constexpr uint8 kCollection = 0xa1;
constexpr uint8 kEndCollection = 0xc0;

constexpr uint8 kApplication = 0x01;
constexpr uint8 kPhysical = 0x00;
constexpr uint8 kDataVariableAbsolute = 0x02;
constexpr uint8 kConstantVariableAbsolute = 0x03;
constexpr uint8 kDataVariableRelative = 0x06;

constexpr uint8 kPageGenericDesktop = 0x01;
constexpr uint8 kPageButton = 0x09;
constexpr uint8 kPageDigitizer = 0x0d;
constexpr uint8 kUsageMouse = 0x02;
constexpr uint8 kUsagePointer = 0x01;
constexpr uint8 kUsageX = 0x30;
constexpr uint8 kUsageY = 0x31;
constexpr uint8 kUsageWheel = 0x38;
constexpr uint8 kUsageDigitizer = 0x01;
constexpr uint8 kUsagePen = 0x02;
constexpr uint8 kUsageUndefined = 0x00;

bool is_pl_model(uint16 product)
{
	return product >= 0x30 && product <= 0x35;
}

void add(std::vector<uint8>* out, std::initializer_list<uint8> bytes)
{
	out->insert(out->end(), bytes);
}

// Report Count of n (1 or 2 data bytes).
void add_count(std::vector<uint8>* out, size_t n)
{
	// A count of 300 goes out as 0x96 0x2c 0x01, low byte first.
	if (n <= 0xff)
		add(out, {kReportCount1, uint8(n)});
	else
		add(out, {kReportCount2, uint8(n & 0xff), uint8(n >> 8)});
}

void add_mouse(std::vector<uint8>* out)
{
	add(out, {kUsagePage, kPageGenericDesktop, kUsage, kUsageMouse, kCollection, kApplication});
	add(out, {kReportId, 1, kUsage, kUsagePointer, kCollection, kPhysical});
	// Three buttons, then five bits of padding.
	add(out, {kUsagePage, kPageButton, kUsageMinimum, 1, kUsageMaximum, 3, kLogicalMinimum, 0,
	          kLogicalMaximum1, 1});
	add(out, {kReportCount1, 3, kReportSize, 1, kInput, kDataVariableAbsolute});
	// The report size of 1 bit still holds, so 3 + 5 bits fill one byte.
	add(out, {kReportCount1, 5, kInput, kConstantVariableAbsolute});
	// X, Y and the wheel: signed bytes, relative.
	add(out, {kUsagePage, kPageGenericDesktop, kUsage, kUsageX, kUsage, kUsageY, kUsage, kUsageWheel});
	// 0x81 is -127 as a signed byte, so the range is -127 to 127.
	add(out, {kLogicalMinimum, 0x81, kLogicalMaximum1, 0x7f, kReportSize, 8, kReportCount1, 3, kInput,
	          kDataVariableRelative});
	add(out, {kEndCollection, kEndCollection});
}

} // namespace

std::vector<uint8> make_report_descriptor(const HidReportShape& shape)
{
	std::vector<uint8> out;
	// Ids are all or nothing: one report beginning with 0 drops them for the whole descriptor, and
	// the mouse collection too, since it needs id 1.
	bool withIds = shape.longestById.count(0) == 0;
	if (shape.mouse && withIds && shape.longestById.count(1) == 0)
		add_mouse(&out);

	add(&out, {kUsagePage, kPageDigitizer, kUsage, is_pl_model(shape.product) ? kUsagePen : kUsageDigitizer,
	           kCollection, kApplication});
	// 255 takes two data bytes because a single 0xff would read as -1. This also replaces the
	// logical range left by the mouse collection.
	add(&out, {kLogicalMinimum, 0, kLogicalMaximum2, 0xff, 0x00, kReportSize, 8});
	if (!withIds) {
		size_t longest = 0;
		for (const auto& [id, length] : shape.longestById)
			longest = std::max(longest, length);
		add(&out, {kUsage, kUsageUndefined});
		add_count(&out, std::max<size_t>(longest, 1));
		add(&out, {kInput, kDataVariableAbsolute});
	} else {
		std::map<uint8, size_t> reports = shape.longestById;
		if (reports.empty())
			reports[2] = 8; // the pen report of a tablet that has sent nothing yet
		for (const auto& [id, length] : reports) {
			add(&out, {kReportId, id, kUsage, kUsageUndefined});
			// The id byte is not counted: a longest report of 8 bytes gives 7. A report of the id
			// alone still gives 1, so the field is never empty.
			add_count(&out, std::max<size_t>(length, 2) - 1);
			add(&out, {kInput, kDataVariableAbsolute});
		}
		// The mode switch: feature reports 2 and 3 of one byte after the id.
		for (uint8 id : {uint8(2), uint8(3)}) {
			add(&out,
			    {kReportId, id, kUsage, kUsageUndefined, kReportCount1, 1, kFeature, kDataVariableAbsolute});
		}
	}
	add(&out, {kEndCollection});
	return out;
}

std::vector<uint8> default_mouse_report()
{
	// Id, buttons, X, Y and wheel, as add_mouse lays them out.
	return {1, 0, 0, 0, 0};
}

} // namespace platform::usbdevice
