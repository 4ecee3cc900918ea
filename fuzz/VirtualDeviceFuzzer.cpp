// The virtual device file parser, and the device that a file which parses becomes: the input
// is the text of a virtual device file (docs/virtual-devices.md). A file that parses is served
// as a virtual device node (replay clock, so nothing waits) and opened through the USB kit,
// which reads the whole descriptor tree, every string, switches to the first configuration,
// sends the tablet's two mode requests and reads one interrupt transfer per E: line (64 at most).
//
// Checked: a refused file names the file and a line ("<file>:<line>: <reason>"); a file that
// parses has I: or U:, reports no longer than the limit and string descriptors of indexes 1 to
// 255; a parsed device opens unless its X: lines make the version or the device descriptor fail,
// and its decoded strings are terminated.
//
// Threads: the fuzzer's own only; under the replay clock no transfer waits, and no transfer is
// asked for past the last E: line (it would wait like an idle tablet).
#include <Configuration.h>
#include <Device.h>
#include <Endpoint.h>
#include <Interface.h>
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <VirtualDeviceFile.h>
#include <VirtualDeviceNode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "FuzzInput.h"

namespace {

// The node that the next open takes; used by the fuzzer's thread only.
std::unique_ptr<platform::usbraw::Node> gNextNode;

const char kFileName[] = "fuzz.vusb";
bool gTrace = false;

void set_up()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	// WACOM_FUZZ_TRACE=1 shows why a file is refused and every request of the device it makes.
	gTrace = getenv("WACOM_FUZZ_TRACE") != nullptr;
	platform::usbraw::set_trace(gTrace);
	platform::set_replay_clock(true);
	platform::usbraw::set_node_factory([](const std::string&, const std::string&, std::string* reason) {
		if (gNextNode == nullptr)
			*reason = "no node";
		return std::move(gNextNode);
	});
}

void check_text(const char* text)
{
	FUZZ_CHECK(text != nullptr);
	FUZZ_CHECK(strlen(text) <= 126);
}

void use_device(const platform::usbdevice::VirtualDeviceContents& contents)
{
	USBDevice device("/dev/bus/usb/0/1");
	if (contents.version != USB_RAW_EXPECTED_VERSION || contents.failDeviceDescriptor) {
		FUZZ_CHECK(device.InitCheck() == B_ERROR);
		return;
	}
	FUZZ_CHECK(device.InitCheck() == B_OK);
	FUZZ_CHECK(device.VendorID() == contents.device.vendor_id &&
	           device.ProductID() == contents.device.product_id);

	for (uint32 i = 0; i < device.CountConfigurations(); i++) {
		const USBConfiguration* configuration = device.ConfigurationAt(i);
		if (configuration == nullptr)
			break;
		for (uint32 j = 0; j < configuration->CountInterfaces(); j++) {
			const USBInterface* interface = configuration->InterfaceAt(j);
			if (interface == nullptr)
				break;
			uint8 other[256];
			for (uint32 k = 0; k < 4; k++)
				interface->OtherDescriptorAt(k, (usb_descriptor*)other, sizeof(other));
			for (uint32 k = 0; k < interface->CountEndpoints(); k++) {
				const USBEndpoint* endpoint = interface->EndpointAt(k);
				if (endpoint == nullptr)
					break;
				FUZZ_CHECK(endpoint->Device() == &device);
			}
		}
	}

	check_text(device.ManufacturerString());
	check_text(device.ProductString());
	check_text(device.SerialNumberString());
	for (const auto& string : contents.strings) {
		char* text = device.DecodeStringDescriptor(string.first);
		if (text != nullptr)
			check_text(text);
		delete[] text;
	}

	if (device.SetConfiguration(device.ConfigurationAt(0)) != B_OK)
		return;
	device.ControlTransfer(0x21, 0x0B, 1, 0, 0, nullptr);
	uint8 report2[2] = {0x02, 0x02};
	device.ControlTransfer(0x21, 0x09, 0x0302, 1, sizeof(report2), report2);

	const USBConfiguration* active = device.ActiveConfiguration();
	const USBInterface* interface = active != nullptr ? active->InterfaceAt(0) : nullptr;
	const USBEndpoint* endpoint = interface != nullptr ? interface->EndpointAt(0) : nullptr;
	if (endpoint == nullptr || !endpoint->IsInput())
		return;
	// One transfer per E: line: a transfer after the last one would wait like an idle tablet.
	size_t transfers = contents.reports.size() < 64 ? contents.reports.size() : 64;
	for (size_t i = 0; i < transfers; i++) {
		uint8 report[64];
		ssize_t moved = endpoint->InterruptTransfer(report, sizeof(report));
		FUZZ_CHECK(moved <= (ssize_t)sizeof(report));
	}
	platform::clear_thread_clock();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	set_up();
	std::string_view text((const char*)data, size);
	platform::usbdevice::VirtualDeviceContents contents;
	std::string error;
	if (!platform::usbdevice::parse_virtual_device(text, kFileName, &contents, &error)) {
		if (gTrace)
			fprintf(stderr, "refused: %s\n", error.c_str());
		FUZZ_CHECK(error.rfind(std::string(kFileName) + ":", 0) == 0);
		return 0;
	}
	FUZZ_CHECK(contents.hasIds || contents.hasRawDescriptors);
	for (const auto& report : contents.reports)
		FUZZ_CHECK(report.data.size() <= platform::usbdevice::kMaxReportLength);
	for (const auto& string : contents.strings)
		FUZZ_CHECK(string.first >= 1 && string.first <= 255);

	gNextNode = platform::usbraw::make_virtual_device_node("/dev/bus/usb/0/1", contents, -1);
	FUZZ_CHECK(gNextNode != nullptr);
	use_device(contents);
	gNextNode.reset();
	return 0;
}
