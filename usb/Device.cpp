#include "Device.h"

#include <fcntl.h>
#include <unistd.h>
#include <usb_raw.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Configuration.h"
#include "Endpoint.h"
#include "Interface.h"

// Last: how open, ioctl and close of a raw node reach this host's raw USB driver.
#include <usb_raw_host.h>

namespace {

const char kRawDevicePrefix[] = "/dev/bus/usb/";
// Only "/dev/bus/usb" is compared: the character after it is not.
const size_t kRawDevicePrefixLength = 12;

const char kEmptyString[] = "";

// Lengths travel as 32-bit fields; a longer buffer is refused rather than cut.
constexpr size_t kMaxRequestLength = 0xffffffff;

} // namespace

USBDevice::USBDevice(const char* path)
    : fSerialNumber(nullptr), fManufacturer(nullptr), fProduct(nullptr), fLocation(nullptr), fIsHub(false),
      fFD(-1), fDescriptor(), fActiveConfiguration(nullptr), fConfigurations(20)
{
	try {
		SetTo(path);
	} catch (const std::bad_alloc&) {
		// No memory for its configurations or strings: the node is closed again and the
		// device fails InitCheck, as one that cannot be read does.
		Release();
		fprintf(stderr, "USBKit: Out of memory setting up '%s'\n", path != nullptr ? path : "(null)");
	}
}

USBDevice::~USBDevice()
{
	Release();
}

status_t USBDevice::InitCheck()
{
	return fFD == -1 ? B_ERROR : B_OK;
}

status_t USBDevice::SetTo(const char* path)
{
	Release();
	if (path == nullptr) {
		fprintf(stderr, "USBKit: Not a usb raw device '%s'\n", "(null)");
		return B_ERROR;
	}
	if (strncmp(path, kRawDevicePrefix, kRawDevicePrefixLength) != 0) {
		fprintf(stderr, "USBKit: Not a usb raw device '%s'\n", path);
		return B_ERROR;
	}

	fFD = open(path, O_RDWR);
	if (fFD < 0) {
		fFD = -1;
		fprintf(stderr, "USBKit: Cannot open '%s'\n", path);
		return B_ERROR;
	}

	usb_raw_request request = {};
	if (ioctl(fFD, USB_RAW_COMMAND_GET_VERSION, &request, sizeof(request)) != 0) {
		fprintf(stderr, "USBKit: Device won't verify version\n");
		close(fFD);
		fFD = -1;
		return B_ERROR;
	}
	if (request.version.version != USB_RAW_EXPECTED_VERSION) {
		fprintf(stderr, "USBKit: Driver version 0x%04x != expected version 0x%04x\n",
		        unsigned(request.version.version), unsigned(USB_RAW_EXPECTED_VERSION));
		close(fFD);
		fFD = -1;
		return B_ERROR;
	}

	request.device.descriptor = &fDescriptor;
	if (ioctl(fFD, USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR, &request, sizeof(request)) != 0) {
		fprintf(stderr, "USBKit: Device won't return device descriptor\n");
		close(fFD);
		fFD = -1;
		return B_ERROR;
	}

	PopulateDevice();

	fLocation = strdup(path + kRawDevicePrefixLength);
	size_t length = fLocation != nullptr ? strlen(fLocation) : 0;
	if (length > 0 && fLocation[length - 1] == 'b') {
		// A hub's node (".../hub"): the location is the directory that holds it.
		fIsHub = true;
		fLocation[length >= 4 ? length - 4 : 0] = '\0';
	}
	return B_OK;
}

void USBDevice::Release()
{
	fIsHub = false;
	if (fFD != -1) {
		close(fFD);
		fFD = -1;
	}
	free(fLocation);
	fLocation = nullptr;
	delete[] fSerialNumber;
	fSerialNumber = nullptr;
	delete[] fManufacturer;
	fManufacturer = nullptr;
	delete[] fProduct;
	fProduct = nullptr;
	for (int32 i = 0; i < fConfigurations.CountItems(); i++)
		delete static_cast<USBConfiguration*>(fConfigurations.ItemAt(i));
	fConfigurations.MakeEmpty();
	fActiveConfiguration = nullptr;
}

const char* USBDevice::Location() const
{
	return fLocation;
}

bool USBDevice::IsHub() const
{
	return fIsHub;
}

const usb_device_descriptor* USBDevice::Descriptor() const
{
	return &fDescriptor;
}

uint16 USBDevice::USBVersion() const
{
	return fDescriptor.usb_version;
}

uint8 USBDevice::Class() const
{
	return fDescriptor.device_class;
}

uint8 USBDevice::Subclass() const
{
	return fDescriptor.device_subclass;
}

uint8 USBDevice::Protocol() const
{
	return fDescriptor.device_protocol;
}

uint8 USBDevice::MaxEndpoint0PacketSize() const
{
	return fDescriptor.max_packet_size_0;
}

uint16 USBDevice::VendorID() const
{
	return fDescriptor.vendor_id;
}

uint16 USBDevice::ProductID() const
{
	return fDescriptor.product_id;
}

uint16 USBDevice::Version() const
{
	return fDescriptor.device_version;
}

// Each call with a nonzero index frees the previous text and reads it again, so a pointer from an
// earlier call for the same string is no longer valid. A failed read leaves null in the cache,
// which Release can delete. The fallback is a static array, so callers must not free the result.
const char* USBDevice::_StringAccessor(uint8 index, char** cache) const
{
	if (index == 0)
		return kEmptyString;
	delete[] * cache;
	*cache = DecodeStringDescriptor(index);
	return *cache != nullptr ? *cache : kEmptyString;
}

const char* USBDevice::ManufacturerString() const
{
	return _StringAccessor(fDescriptor.manufacturer, &fManufacturer);
}

const char* USBDevice::ProductString() const
{
	return _StringAccessor(fDescriptor.product, &fProduct);
}

const char* USBDevice::SerialNumberString() const
{
	return _StringAccessor(fDescriptor.serial_number, &fSerialNumber);
}

size_t USBDevice::GetStringDescriptor(uint32 index, usb_string_descriptor* descriptor, size_t length) const
{
	if (length > kMaxRequestLength)
		return 0;
	usb_raw_request request = {};
	request.string.descriptor = descriptor;
	request.string.string_index = index;
	request.string.length = uint32(length);
	if (ioctl(fFD, USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request, sizeof(request)) != 0 ||
	    request.string.status != 0 || request.string.length > length)
		return 0;
	return request.string.length;
}

char* USBDevice::DecodeStringDescriptor(uint32 index) const
{
	uint8 buffer[256];
	usb_string_descriptor* descriptor = reinterpret_cast<usb_string_descriptor*>(buffer);
	size_t delivered = GetStringDescriptor(index, descriptor, 255);
	// The first byte of a string descriptor is its own length, so a mismatch means a cut or
	// malformed answer. Two bytes are the header alone, with no text.
	if (delivered <= 2 || delivered != buffer[0])
		return nullptr;
	// After the two header bytes come two-byte units, low byte first. A descriptor of 10 bytes
	// gives (10 - 2) / 2 = 4 characters, and only the low byte of each unit is kept.
	size_t count = (delivered - 2) / 2;
	char* text = new char[count + 1];
	for (size_t i = 0; i < count; i++)
		text[i] = char(buffer[2 + 2 * i]);
	text[count] = '\0';
	return text;
}

size_t USBDevice::GetDescriptor(uint8 type, uint8 index, uint16 languageID, void* data, size_t length) const
{
	if (length > kMaxRequestLength)
		return 0;
	usb_raw_request request = {};
	request.descriptor.type = type;
	request.descriptor.index = index;
	request.descriptor.language_id = languageID;
	request.descriptor.data = data;
	request.descriptor.length = uint32(length);
	if (ioctl(fFD, USB_RAW_COMMAND_GET_DESCRIPTOR, &request, sizeof(request)) != 0 ||
	    request.descriptor.status != 0 || request.descriptor.length > length)
		return 0;
	return request.descriptor.length;
}

// Checks fFD because the descriptor outlives Release; without it a closed device would still
// report its old count.
uint32 USBDevice::CountConfigurations() const
{
	return fFD == -1 ? 0 : fDescriptor.num_configurations;
}

const USBConfiguration* USBDevice::ConfigurationAt(uint32 index) const
{
	// ItemAt takes an int32, so a larger index is refused before the cast.
	if (index > uint32(INT32_MAX))
		return nullptr;
	return static_cast<const USBConfiguration*>(fConfigurations.ItemAt(int32(index)));
}

const USBConfiguration* USBDevice::ActiveConfiguration() const
{
	return fActiveConfiguration;
}

status_t USBDevice::SetConfiguration(const USBConfiguration* configuration)
{
	if (configuration == nullptr)
		return B_ERROR;
	usb_raw_request request = {};
	request.config_set.config_index = configuration->fIndex;
	if (ioctl(fFD, USB_RAW_COMMAND_SET_CONFIGURATION, &request, sizeof(request)) != 0 ||
	    request.config_set.status != 0)
		return B_ERROR;
	fActiveConfiguration = configuration;
	return B_OK;
}

ssize_t USBDevice::ControlTransfer(uint8 requestType, uint8 request, uint16 value, uint16 index,
                                   uint16 length, void* data) const
{
	usb_raw_request record = {};
	record.control.request_type = requestType;
	record.control.request = request;
	record.control.value = value;
	record.control.index = index;
	record.control.length = length;
	record.control.data = data;
	if (ioctl(fFD, USB_RAW_COMMAND_CONTROL_TRANSFER, &record, sizeof(record)) != 0 ||
	    record.control.status != 0 || record.control.length > length)
		return -1;
	return ssize_t(record.control.length);
}

ssize_t USBDevice::_Transfer(uint32 command, const USBEndpoint* endpoint, void* data, size_t length) const
{
	if (endpoint == nullptr || endpoint->Device() != this || length > kMaxRequestLength)
		return -1;
	usb_raw_request request = {};
	request.transfer.interface_index = endpoint->fInterface->fIndex;
	request.transfer.endpoint_index = endpoint->fIndex;
	request.transfer.data = data;
	request.transfer.length = uint32(length);
	if (ioctl(fFD, command, &request, sizeof(request)) != 0 || request.transfer.status != 0 ||
	    request.transfer.length > length)
		return -1;
	return ssize_t(request.transfer.length);
}

ssize_t USBDevice::InterruptTransfer(const USBEndpoint* endpoint, void* data, size_t length) const
{
	return _Transfer(USB_RAW_COMMAND_INTERRUPT_TRANSFER, endpoint, data, length);
}

ssize_t USBDevice::BulkTransfer(const USBEndpoint* endpoint, void* data, size_t length) const
{
	return _Transfer(USB_RAW_COMMAND_BULK_TRANSFER, endpoint, data, length);
}

status_t USBDevice::GetOtherDescr(uint32 configIndex, uint32 interfaceIndex, uint32 otherIndex,
                                  usb_descriptor* descriptor, size_t length) const
{
	if (length > kMaxRequestLength)
		return B_ERROR;
	usb_raw_request request = {};
	request.other.descriptor = descriptor;
	request.other.config_index = configIndex;
	request.other.interface_index = interfaceIndex;
	request.other.other_index = otherIndex;
	request.other.length = uint32(length);
	if (ioctl(fFD, USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR, &request, sizeof(request)) != 0 ||
	    request.other.status != 0)
		return B_ERROR;
	return B_OK;
}

void USBDevice::PopulateDevice()
{
	for (uint32 i = 0; i < CountConfigurations(); i++) {
		usb_configuration_descriptor descriptor = {};
		usb_raw_request request = {};
		request.config.descriptor = &descriptor;
		request.config.config_index = i;
		request.config.status = B_ERROR; // a driver that does not answer leaves the item out
		ioctl(fFD, USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR, &request, sizeof(request));
		if (request.config.status != 0)
			continue;
		USBConfiguration* configuration = new USBConfiguration(i, this);
		PopulateConfig(configuration, &descriptor);
		if (!fConfigurations.AddItem(configuration))
			delete configuration;
	}
}

void USBDevice::PopulateConfig(USBConfiguration* configuration, usb_configuration_descriptor* descriptor)
{
	memcpy(&configuration->fDescriptor, descriptor, sizeof(usb_configuration_descriptor));
	for (uint32 i = 0; i < configuration->CountInterfaces(); i++) {
		usb_interface_descriptor interfaceDescriptor = {};
		usb_raw_request request = {};
		request.interface.descriptor = &interfaceDescriptor;
		request.interface.config_index = configuration->fIndex;
		request.interface.interface_index = i;
		request.interface.status = B_ERROR;
		ioctl(fFD, USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR, &request, sizeof(request));
		if (request.interface.status != 0)
			continue;
		USBInterface* interface = new USBInterface(i, configuration);
		PopulateInterface(interface, &interfaceDescriptor);
		if (!configuration->fInterfaces.AddItem(interface))
			delete interface;
	}
}

void USBDevice::PopulateInterface(USBInterface* interface, usb_interface_descriptor* descriptor)
{
	memcpy(&interface->fDescriptor, descriptor, sizeof(usb_interface_descriptor));
	for (uint32 j = 0; j < interface->CountEndpoints(); j++) {
		usb_endpoint_descriptor endpointDescriptor = {};
		usb_raw_request request = {};
		request.endpoint.descriptor = &endpointDescriptor;
		request.endpoint.config_index = interface->fConfiguration->fIndex;
		request.endpoint.interface_index = interface->fIndex;
		request.endpoint.endpoint_index = j;
		request.endpoint.status = B_ERROR;
		ioctl(fFD, USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR, &request, sizeof(request));
		if (request.endpoint.status != 0)
			continue;
		USBEndpoint* endpoint = new USBEndpoint(j, interface);
		memcpy(&endpoint->fDescriptor, &endpointDescriptor, sizeof(usb_endpoint_descriptor));
		if (!interface->fEndpoints.AddItem(endpoint))
			delete endpoint;
	}
}
