#include "TabletRecorder.h"

#include <OS.h>
#include <PathMap.h>
#include <UsbDescriptorTree.h>
#include <UsbRawDriver.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace {

const uint8 kDescriptorDevice = 0x01;
const uint8 kDescriptorConfiguration = 0x02;
const uint8 kDescriptorInterface = 0x04;
const uint8 kDescriptorHid = 0x21;
const uint8 kDescriptorReport = 0x22;

bool get_descriptor(const std::string& node, uint8 type, uint8 index, std::vector<uint8>* bytes,
                    uint32 length)
{
	bytes->assign(length, 0);
	usb_raw_request request;
	memset(&request, 0, sizeof(request));
	request.descriptor.type = type;
	request.descriptor.index = index;
	request.descriptor.language_id = 0;
	request.descriptor.data = bytes->data();
	request.descriptor.length = length;
	if (platform::usbraw::host_request(node, USB_RAW_COMMAND_GET_DESCRIPTOR, &request) != 0 ||
	    request.descriptor.status != USB_RAW_STATUS_SUCCESS)
		return false;
	bytes->resize(std::min<uint32>(request.descriptor.length, length));
	return true;
}

bool get_string(const std::string& node, uint32 index, std::vector<uint8>* bytes)
{
	bytes->assign(255, 0);
	usb_raw_request request;
	memset(&request, 0, sizeof(request));
	request.string.descriptor = reinterpret_cast<usb_string_descriptor*>(bytes->data());
	request.string.string_index = index;
	request.string.length = uint32(bytes->size());
	if (platform::usbraw::host_request(node, USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request) != 0 ||
	    request.string.status != USB_RAW_STATUS_SUCCESS)
		return false;
	size_t length = std::min<size_t>(request.string.length, bytes->size());
	if (length < 2 || (*bytes)[1] != 0x03)
		return false;
	length = std::min<size_t>(length, (*bytes)[0]);
	bytes->resize(length);
	return true;
}

// The HID report descriptor of interface number, asked as usbhid asks for it (a standard
// GET_DESCRIPTOR addressed to the interface). A device that answers with zeros only gives
// none: no report descriptor is all zeros.
bool get_report_descriptor(const std::string& node, uint8 interface, uint16 length, std::vector<uint8>* bytes)
{
	bytes->assign(length, 0);
	usb_raw_request request;
	memset(&request, 0, sizeof(request));
	request.control.request_type = 0x81; // IN, standard, interface
	request.control.request = 0x06;      // GET_DESCRIPTOR
	request.control.value = uint16(kDescriptorReport << 8);
	request.control.index = interface;
	request.control.length = length;
	request.control.data = bytes->data();
	if (platform::usbraw::host_request(node, USB_RAW_COMMAND_CONTROL_TRANSFER, &request) != 0 ||
	    request.control.status != USB_RAW_STATUS_SUCCESS)
		return false;
	bytes->resize(std::min<uint16>(request.control.length, length));
	return std::any_of(bytes->begin(), bytes->end(), [](uint8 byte) { return byte != 0; });
}

// How much of a configuration block a U: line may hold so that it is read back as it was:
// what the reader's own walk takes of the device descriptor and the block, up to a second
// configuration descriptor (which the reader would take for another configuration). A block
// whose wTotalLength is shorter than its descriptors ends in the middle of one, which is left
// out. 0: nothing of it can stand. device holds at least the 18 bytes of the device descriptor.
size_t whole_descriptors(const std::vector<uint8>& device, const std::vector<uint8>& block)
{
	const size_t deviceLength = sizeof(usb_device_descriptor);
	std::vector<uint8> bytes(device.begin(), device.begin() + std::ptrdiff_t(deviceLength));
	bytes.insert(bytes.end(), block.begin(), block.end());
	platform::usbdevice::UsbDescriptorTree tree;
	platform::usbdevice::UsbDescriptorProblem problem;
	bool whole = platform::usbdevice::UsbDescriptorTree::Walk(bytes.data(), bytes.size(), &tree, &problem);
	if (tree.configurations.empty())
		return 0;
	size_t walked = whole ? block.size() : problem.offset - deviceLength;
	return std::min(walked, tree.configurations[0].block.size());
}

} // namespace

TabletRecorder::TabletRecorder(RecordingWriter& writer, std::string node)
    : fWriter(writer), fWanted(std::move(node))
{
}

bool TabletRecorder::Describe(const std::string& node, RecordingWriter::Device* device)
{
	std::vector<uint8> descriptor;
	if (!get_descriptor(node, kDescriptorDevice, 0, &descriptor, 18) || descriptor.size() < 18)
		return false;
	device->descriptors = descriptor;
	device->vendor = uint16(descriptor[8] | (descriptor[9] << 8));
	device->product = uint16(descriptor[10] | (descriptor[11] << 8));
	std::set<uint32> strings;
	for (size_t at : {14, 15, 16}) {
		if (descriptor[at] != 0)
			strings.insert(descriptor[at]);
	}

	struct Report {
		uint8 interface;
		uint16 length;
	};
	std::vector<Report> reports;
	size_t blocks = 0;
	uint8 configurations = descriptor[17];
	for (uint8 index = 0; index < configurations; index++) {
		std::vector<uint8> head;
		if (!get_descriptor(node, kDescriptorConfiguration, index, &head, 9) || head.size() < 9)
			break;
		uint16 total = uint16(head[2] | (head[3] << 8));
		std::vector<uint8> block;
		if (!get_descriptor(node, kDescriptorConfiguration, index, &block, std::max<uint16>(total, 9)))
			break;
		block.resize(whole_descriptors(descriptor, block));
		if (block.empty())
			break;
		blocks++;
		device->descriptors.insert(device->descriptors.end(), block.begin(), block.end());
		// Walk the block by bLength for the strings and the HID class descriptors.
		uint8 interface = 0;
		for (size_t at = 0; at + 2 <= block.size() && block[at] >= 2; at += block[at]) {
			uint8 length = block[at];
			uint8 type = block[at + 1];
			if (at + length > block.size())
				break;
			if (type == kDescriptorConfiguration && length >= 7 && block[at + 6] != 0)
				strings.insert(block[at + 6]);
			if (type == kDescriptorInterface && length >= 9) {
				interface = block[at + 2];
				if (block[at + 8] != 0)
					strings.insert(block[at + 8]);
			}
			if (type == kDescriptorHid && length >= 6) {
				uint8 count = block[at + 5];
				for (size_t i = 0; i < count && at + 9 + 3 * i <= at + length; i++) {
					size_t entry = at + 6 + 3 * i;
					if (block[entry] == kDescriptorReport)
						reports.push_back({interface, uint16(block[entry + 1] | (block[entry + 2] << 8))});
				}
			}
		}
	}
	// The device descriptor alone replays as a device without a configuration (refused): the
	// I: line then describes the device instead.
	if (blocks == 0)
		device->descriptors.clear();
	for (uint32 index : strings) {
		std::vector<uint8> text;
		if (get_string(node, index, &text))
			device->strings[index] = text;
	}
	if (device->name.empty()) {
		auto product = device->strings.find(descriptor[15]);
		if (product != device->strings.end())
			device->name = RecordingWriter::StringText(product->second);
	}
	for (const Report& report : reports) {
		std::vector<uint8> bytes;
		if (report.length > 0 && get_report_descriptor(node, report.interface, report.length, &bytes))
			device->reportDescriptors.push_back(bytes);
	}
	return true;
}

void TabletRecorder::Taken(const std::string& node, const std::string& model)
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (!fNode.empty() || !fOwnFile.empty() || (!fWanted.empty() && fWanted != node))
			return;
		// A virtual device whose own file is the recording: writing would empty the file it
		// is played from. Nothing is recorded then, and the file stays as it was.
		if (fWriter.IsFile(platform::to_host_path(node.c_str()))) {
			fOwnFile = node;
			return;
		}
		fNode = node;
	}
	RecordingWriter::Device device;
	device.name = model;
	bool described = Describe(node, &device);
	if (!described) {
		// Without its descriptors the file cannot stand for the device; say so in the file.
		device.name += " (its descriptors could not be read)";
	}
	fWriter.Begin(device);
}

void TabletRecorder::Transfer(const std::string& node, const usb_raw_request& request, int result)
{
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (node != fNode || fEnded)
			return;
	}
	bigtime_t now = system_time();
	if (result == 0 && request.transfer.status == USB_RAW_STATUS_SUCCESS) {
		fWriter.WriteReport(now, static_cast<const uint8*>(request.transfer.data), request.transfer.length);
		return;
	}
	if (result == -EINTR || result == -ENODEV ||
	    (result == 0 && request.transfer.status == USB_RAW_STATUS_DISCONNECTED))
		return;
	fWriter.WriteError(now);
}

void TabletRecorder::Closed(const std::string& node)
{
	std::lock_guard<std::mutex> lock(fLock);
	if (node == fNode)
		fEnded = true;
}

std::string TabletRecorder::Node() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fNode;
}

std::string TabletRecorder::OwnFile() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fOwnFile;
}

bool TabletRecorder::Ended() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fEnded;
}
