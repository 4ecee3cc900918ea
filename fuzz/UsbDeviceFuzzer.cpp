// The USB kit against a raw driver whose every answer comes from the input: the call's result,
// the status word, the descriptor bytes, how many bytes a request delivers and the length it
// writes back (which may lie).
//
// Input: byte 0 picks the node's path (a device, a hub, paths that test the prefix rule). Then
// every request the kit sends takes its answer from the input, in order:
//   answer (1 byte): bit 0 set: the call fails (-EIO); bits 1 to 3: the status word (0 is
//     success); bit 4: the length written back is taken from the input instead of being the
//     count delivered; bit 4 on the version request: the version is taken from the input
//     instead of being 0x0015;
//   then what the command carries: the 18, 9, 9 or 7 descriptor bytes; for strings, other and
//     generic descriptors a count (1 byte) and that many bytes (never more than the buffer);
//     for IN control, interrupt and bulk transfers a count (2 bytes) and the bytes; the lie
//     (2 or 4 bytes) when bit 4 asks for it.
// A request after the end of the input fails (call and status). Once the device is open, the
// fuzzer walks the whole tree through every accessor, and the rest of the input is a list of
// operations (string accessors, string decoding, descriptors, configuration, transfers, SetTo
// again, Release), each of which makes more requests.
//
// Checked: the tree keeps its shape (parents, counts at least as large as the lists, lists
// without holes), endpoint kinds are consistent, decoded strings are terminated and no longer
// than a string descriptor can hold, no operation reports more bytes than its buffer holds
// (however much the driver claims), a closed device answers as closed, and SetConfiguration
// changes the active configuration exactly when it succeeds. The kit writes its diagnostics
// to standard error; WACOM_FUZZ_TRACE=1 adds the raw driver's trace of every request.
//
// Threads: the fuzzer's own only; the scripted node answers at once and never blocks.
#include <Configuration.h>
#include <Device.h>
#include <Endpoint.h>
#include <Interface.h>
#include <UsbRawDriver.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInput.h"

namespace {

// The script of the current input; null between inputs. Used by the fuzzer's thread only.
FuzzInput* gInput = nullptr;

const size_t kMaxStringLength = (255 - 2) / 2;

class ScriptedNode : public platform::usbraw::Node {
public:
	int Ioctl(uint32 command, usb_raw_request* request) override
	{
		FUZZ_CHECK(request != nullptr);
		if (gInput == nullptr || gInput->Empty()) {
			if (command != USB_RAW_COMMAND_GET_VERSION)
				request->device.status = USB_RAW_STATUS_FAILED;
			return -EIO;
		}
		FuzzInput& input = *gInput;
		const uint8 answer = input.U8();
		const int result = (answer & 0x01) != 0 ? -EIO : 0;
		const status_t status = (answer >> 1) & 0x07;
		const bool lie = (answer & 0x10) != 0;

		switch (command) {
		case USB_RAW_COMMAND_GET_VERSION:
			request->version.version = lie ? input.U16() : USB_RAW_EXPECTED_VERSION;
			return result;
		case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
			FUZZ_CHECK(request->device.descriptor != nullptr);
			input.Take(request->device.descriptor, sizeof(usb_device_descriptor));
			request->device.status = status;
			return result;
		case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR:
			FUZZ_CHECK(request->config.descriptor != nullptr);
			input.Take(request->config.descriptor, sizeof(usb_configuration_descriptor));
			request->config.status = status;
			return result;
		case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR:
			FUZZ_CHECK(request->interface.descriptor != nullptr);
			input.Take(request->interface.descriptor, sizeof(usb_interface_descriptor));
			request->interface.status = status;
			return result;
		case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR:
			FUZZ_CHECK(request->endpoint.descriptor != nullptr);
			input.Take(request->endpoint.descriptor, sizeof(usb_endpoint_descriptor));
			request->endpoint.status = status;
			return result;
		case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR: {
			size_t count = _Deliver(request->string.descriptor, request->string.length, input.U8());
			request->string.length = lie ? input.U32() : (uint32)count;
			request->string.status = status;
			return result;
		}
		case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR:
			_Deliver(request->other.descriptor, request->other.length, input.U8());
			request->other.status = status;
			return result;
		case USB_RAW_COMMAND_SET_CONFIGURATION:
			request->config_set.status = status;
			return result;
		case USB_RAW_COMMAND_GET_DESCRIPTOR: {
			size_t count = _Deliver(request->descriptor.data, request->descriptor.length, input.U8());
			request->descriptor.length = lie ? input.U32() : (uint32)count;
			request->descriptor.status = status;
			return result;
		}
		case USB_RAW_COMMAND_CONTROL_TRANSFER: {
			size_t count = request->control.length;
			if ((request->control.request_type & 0x80) != 0)
				count = _Deliver(request->control.data, request->control.length, input.U16());
			request->control.length = lie ? input.U16() : (uint16)count;
			request->control.status = status;
			return result;
		}
		case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
		case USB_RAW_COMMAND_BULK_TRANSFER: {
			size_t count = _Deliver(request->transfer.data, request->transfer.length, input.U16());
			request->transfer.length = lie ? input.U32() : (uint32)count;
			request->transfer.status = status;
			return result;
		}
		default:
			return -EINVAL;
		}
	}

private:
	// Writes up to wanted bytes of the input, never more than the buffer's size.
	static size_t _Deliver(void* buffer, size_t size, size_t wanted)
	{
		size_t count = wanted < size ? wanted : size;
		if (count == 0)
			return 0;
		FUZZ_CHECK(buffer != nullptr);
		gInput->Take(buffer, count);
		return count;
	}
};

const char* const kPaths[] = {
    "/dev/bus/usb/0/1", "/dev/bus/usb/0/hub", "/dev/bus/usb/3/2/1", "/dev/bus/usb",
    "/dev/bus/usbb",    "/dev/bus/usb/ab",    "/dev/bus/us/0/1",    "/dev/bus/usb/0/b",
};

void check_string(const char* text)
{
	FUZZ_CHECK(text != nullptr);
	FUZZ_CHECK(strlen(text) <= kMaxStringLength);
}

void check_closed(const USBDevice& device)
{
	FUZZ_CHECK(const_cast<USBDevice&>(device).InitCheck() == B_ERROR);
	FUZZ_CHECK(device.CountConfigurations() == 0);
	FUZZ_CHECK(device.ConfigurationAt(0) == nullptr);
	FUZZ_CHECK(device.Location() == nullptr);
	FUZZ_CHECK(!device.IsHub());
	FUZZ_CHECK(device.ActiveConfiguration() == nullptr);
}

// Walks the tree through every accessor; returns its endpoints.
std::vector<const USBEndpoint*> walk(const USBDevice& device, const char* path)
{
	std::vector<const USBEndpoint*> endpoints;
	// The location is the path after /dev/bus/usb, a hub's shortened by its last four characters.
	const char* location = device.Location();
	FUZZ_CHECK(location != nullptr);
	const char* tail = path + strlen("/dev/bus/usb");
	FUZZ_CHECK(strncmp(location, tail, strlen(location)) == 0);
	if (!device.IsHub())
		FUZZ_CHECK(strcmp(location, tail) == 0);

	const usb_device_descriptor* descriptor = device.Descriptor();
	FUZZ_CHECK(descriptor != nullptr);
	FUZZ_CHECK(device.VendorID() == descriptor->vendor_id && device.ProductID() == descriptor->product_id);
	FUZZ_CHECK(device.USBVersion() == descriptor->usb_version &&
	           device.Version() == descriptor->device_version);
	FUZZ_CHECK(device.Class() == descriptor->device_class &&
	           device.Subclass() == descriptor->device_subclass);
	FUZZ_CHECK(device.Protocol() == descriptor->device_protocol);
	FUZZ_CHECK(device.MaxEndpoint0PacketSize() == descriptor->max_packet_size_0);

	const uint32 count = device.CountConfigurations();
	FUZZ_CHECK(count == descriptor->num_configurations);
	bool ended = false;
	for (uint32 i = 0; i <= count; i++) {
		const USBConfiguration* configuration = device.ConfigurationAt(i);
		if (configuration == nullptr) {
			ended = true;
			continue;
		}
		FUZZ_CHECK(!ended && i < count);
		FUZZ_CHECK(configuration->Device() == &device);
		FUZZ_CHECK(configuration->Descriptor() != nullptr);
		const uint32 interfaces = configuration->CountInterfaces();
		FUZZ_CHECK(interfaces == configuration->Descriptor()->number_interfaces);
		bool interfacesEnded = false;
		for (uint32 j = 0; j <= interfaces; j++) {
			const USBInterface* interface = configuration->InterfaceAt(j);
			if (interface == nullptr) {
				interfacesEnded = true;
				continue;
			}
			FUZZ_CHECK(!interfacesEnded && j < interfaces);
			FUZZ_CHECK(interface->Configuration() == configuration && interface->Device() == &device);
			FUZZ_CHECK(interface->Descriptor() != nullptr);
			FUZZ_CHECK(interface->Class() == interface->Descriptor()->interface_class);
			FUZZ_CHECK(interface->Subclass() == interface->Descriptor()->interface_subclass);
			FUZZ_CHECK(interface->Protocol() == interface->Descriptor()->interface_protocol);
			FUZZ_CHECK(interface->InterfaceString() == nullptr);
			const uint32 endpointCount = interface->CountEndpoints();
			FUZZ_CHECK(endpointCount == interface->Descriptor()->num_endpoints);
			bool endpointsEnded = false;
			for (uint32 k = 0; k <= endpointCount; k++) {
				const USBEndpoint* endpoint = interface->EndpointAt(k);
				if (endpoint == nullptr) {
					endpointsEnded = true;
					continue;
				}
				FUZZ_CHECK(!endpointsEnded && k < endpointCount);
				FUZZ_CHECK(endpoint->Interface() == interface && endpoint->Configuration() == configuration &&
				           endpoint->Device() == &device);
				FUZZ_CHECK(endpoint->Descriptor() != nullptr);
				FUZZ_CHECK(endpoint->IsInput() != endpoint->IsOutput());
				FUZZ_CHECK(endpoint->IsIsochronous() + endpoint->IsBulk() + endpoint->IsInterrupt() <= 1);
				FUZZ_CHECK(endpoint->Interval() == endpoint->Descriptor()->interval);
				FUZZ_CHECK(endpoint->MaxPacketSize() == endpoint->Descriptor()->max_packet_size);
				endpoints.push_back(endpoint);
			}
		}
	}
	return endpoints;
}

std::unique_ptr<uint8[]> buffer_of(size_t length)
{
	// Exactly the size asked for, so that a write past it is caught; never a null buffer.
	return std::unique_ptr<uint8[]>(new uint8[length == 0 ? 1 : length]());
}

void run_operations(USBDevice& device, const char* path, FuzzInput& input)
{
	std::vector<const USBEndpoint*> endpoints = walk(device, path);
	bool open = true;
	int operations = 0;
	while (!input.Empty() && operations++ < 64) {
		const uint8 op = input.U8();
		switch (op % 14) {
		case 0:
			check_string(device.ManufacturerString());
			break;
		case 1:
			check_string(device.ProductString());
			break;
		case 2:
			check_string(device.SerialNumberString());
			break;
		case 3: {
			char* text = device.DecodeStringDescriptor(input.U8());
			if (text != nullptr)
				check_string(text);
			delete[] text;
			break;
		}
		case 4: {
			uint32 index = input.U8();
			size_t length = input.U8();
			auto buffer = buffer_of(length);
			size_t got = device.GetStringDescriptor(index, (usb_string_descriptor*)buffer.get(), length);
			FUZZ_CHECK(got <= length);
			break;
		}
		case 5: {
			uint8 type = input.U8();
			uint8 index = input.U8();
			uint16 language = input.U16();
			size_t length = input.U16() % 1024;
			auto buffer = buffer_of(length);
			FUZZ_CHECK(device.GetDescriptor(type, index, language, buffer.get(), length) <= length);
			break;
		}
		case 6: {
			uint32 which = input.U8();
			const USBConfiguration* configuration = device.ConfigurationAt(which);
			const USBConfiguration* before = device.ActiveConfiguration();
			status_t status = device.SetConfiguration(configuration);
			if (configuration == nullptr)
				FUZZ_CHECK(status == B_ERROR);
			FUZZ_CHECK(device.ActiveConfiguration() == (status == B_OK ? configuration : before));
			break;
		}
		case 7: {
			uint8 requestType = input.U8();
			uint8 request = input.U8();
			uint16 value = input.U16();
			uint16 index = input.U16();
			uint16 length = input.U16() % 1024;
			auto buffer = buffer_of(length);
			bool noData = length == 0 && (op & 0x80) != 0;
			ssize_t moved = device.ControlTransfer(requestType, request, value, index, length,
			                                       noData ? nullptr : buffer.get());
			FUZZ_CHECK(moved == -1 || (moved >= 0 && moved <= length));
			break;
		}
		case 8:
		case 9:
		case 10: {
			uint32 which = input.U8();
			const USBEndpoint* endpoint = which < endpoints.size() ? endpoints[which] : nullptr;
			size_t length = input.U16() % 1024;
			auto buffer = buffer_of(length);
			ssize_t moved;
			if (op % 14 == 8)
				moved = device.InterruptTransfer(endpoint, buffer.get(), length);
			else if (op % 14 == 9)
				moved = device.BulkTransfer(endpoint, buffer.get(), length);
			else if (endpoint != nullptr)
				moved = (op & 0x80) != 0 ? endpoint->BulkTransfer(buffer.get(), length)
				                         : endpoint->InterruptTransfer(buffer.get(), length);
			else
				moved = -1;
			if (endpoint == nullptr)
				FUZZ_CHECK(moved == -1);
			FUZZ_CHECK(moved == -1 || (moved >= 0 && (size_t)moved <= length));
			break;
		}
		case 11: {
			uint32 configuration = input.U8();
			uint32 interface = input.U8();
			uint32 other = input.U8();
			size_t length = input.U8();
			auto buffer = buffer_of(length);
			status_t status =
			    device.GetOtherDescr(configuration, interface, other, (usb_descriptor*)buffer.get(), length);
			FUZZ_CHECK(status == B_OK || status == B_ERROR);
			break;
		}
		case 12: {
			if (device.SetTo(path) == B_OK) {
				open = true;
				endpoints = walk(device, path);
			} else {
				open = false;
				endpoints.clear();
				check_closed(device);
			}
			break;
		}
		case 13:
			device.Release();
			open = false;
			endpoints.clear();
			check_closed(device);
			break;
		}
		if (!open) {
			// Requests of a closed device fail without reaching the driver.
			FUZZ_CHECK(device.ControlTransfer(0x80, 6, 0x0100, 0, 0, nullptr) == -1);
		}
	}
}

void set_up()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	// WACOM_FUZZ_TRACE=1 shows every request and its answer (for reading a corpus entry).
	if (getenv("WACOM_FUZZ_TRACE") != nullptr)
		platform::usbraw::set_trace(true);
	platform::usbraw::set_node_factory([](const std::string&, const std::string&, std::string*) {
		return std::make_unique<ScriptedNode>();
	});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	set_up();
	FuzzInput input(data, size);
	gInput = &input;
	const char* path = kPaths[input.U8() % (sizeof(kPaths) / sizeof(kPaths[0]))];
	{
		USBDevice device(path);
		if (device.InitCheck() == B_OK)
			run_operations(device, path, input);
		else
			check_closed(device);
	}
	gInput = nullptr;
	return 0;
}
