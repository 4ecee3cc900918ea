#include "UsbDeviceModel.h"

#include <cstring>
#include <utility>

namespace platform::usbdevice {

namespace {

const std::vector<uint8> kLanguages = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04}; // en-US

constexpr uint8 kDirectionIn = 0x80;
constexpr uint8 kRecipientMask = 0x1f;
constexpr uint8 kRecipientInterface = 1;

} // namespace

UsbDeviceModel::UsbDeviceModel(UsbDeviceDescription description, std::unique_ptr<ReportSource> reports)
    : fDescription(std::move(description)), fDeviceBytes(fDescription.DeviceBytes()),
      fReports(std::move(reports))
{
}

const usb_device_descriptor* UsbDeviceModel::DeviceDescriptor() const
{
	return fDescription.failDeviceDescriptor ? nullptr : &fDescription.device;
}

const usb_configuration_descriptor* UsbDeviceModel::ConfigurationDescriptor(uint32 index) const
{
	const UsbConfigurationNode* configuration = fDescription.Configuration(index);
	if (configuration == nullptr || fDescription.failConfig.count(index) != 0)
		return nullptr;
	return &configuration->descriptor;
}

const usb_interface_descriptor* UsbDeviceModel::InterfaceDescriptor(uint32 configuration,
                                                                    uint32 interface) const
{
	const UsbInterfaceNode* node = fDescription.Interface(configuration, interface);
	if (node == nullptr || fDescription.failInterface.count({configuration, interface}) != 0)
		return nullptr;
	return &node->descriptor;
}

const usb_endpoint_descriptor* UsbDeviceModel::EndpointDescriptor(uint32 configuration, uint32 interface,
                                                                  uint32 endpoint) const
{
	const usb_endpoint_descriptor* descriptor = fDescription.Endpoint(configuration, interface, endpoint);
	if (descriptor == nullptr || fDescription.failEndpoint.count({configuration, interface, endpoint}) != 0)
		return nullptr;
	return descriptor;
}

const std::vector<uint8>* UsbDeviceModel::OtherDescriptor(uint32 configuration, uint32 interface,
                                                          uint32 other) const
{
	const UsbInterfaceNode* node = fDescription.Interface(configuration, interface);
	if (node == nullptr || other >= node->others.size())
		return nullptr;
	return &node->others[other];
}

const std::vector<uint8>* UsbDeviceModel::StringDescriptor(uint32 index) const
{
	if (index == 0)
		return &kLanguages;
	auto found = fDescription.strings.find(index);
	return found == fDescription.strings.end() ? nullptr : &found->second;
}

const std::vector<uint8>* UsbDeviceModel::Descriptor(uint8 type, uint8 index) const
{
	switch (type) {
	case USB_DESCRIPTOR_DEVICE:
		return index == 0 ? &fDeviceBytes : nullptr;
	case USB_DESCRIPTOR_CONFIGURATION: {
		const UsbConfigurationNode* configuration = fDescription.Configuration(index);
		return configuration != nullptr ? &configuration->block : nullptr;
	}
	case USB_DESCRIPTOR_STRING:
		return StringDescriptor(index);
	default:
		return nullptr;
	}
}

bool UsbDeviceModel::SetConfiguration(uint32 index)
{
	if (fDescription.Configuration(index) == nullptr || fDescription.failSetConfiguration.count(index) != 0)
		return false;
	std::lock_guard<std::mutex> lock(fLock);
	fCurrent = int(index);
	return true;
}

const UsbConfigurationNode* UsbDeviceModel::_CurrentLocked() const
{
	return fDescription.Configuration(fCurrent < 0 ? 0 : uint32(fCurrent));
}

const UsbConfigurationNode* UsbDeviceModel::CurrentConfiguration() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return _CurrentLocked();
}

const usb_endpoint_descriptor* UsbDeviceModel::TransferEndpoint(uint32 interface, uint32 endpoint) const
{
	const UsbConfigurationNode* configuration = CurrentConfiguration();
	if (configuration == nullptr || interface >= configuration->interfaces.size())
		return nullptr;
	const UsbInterfaceNode& node = configuration->interfaces[interface];
	return endpoint < node.endpoints.size() ? &node.endpoints[endpoint] : nullptr;
}

UsbControlResult UsbDeviceModel::Control(const UsbSetupPacket& setup, uint8* data)
{
	UsbControlResult result;
	if (fDescription.failControl.count({setup.requestType, setup.request}) != 0) {
		result.status = UsbControlStatus::kStalled;
		return result;
	}
	if ((setup.requestType & kRecipientMask) == kRecipientInterface) {
		// Addressed to an interface: a checking host stack refuses an interface number that the
		// current configuration does not have.
		const UsbConfigurationNode* configuration = CurrentConfiguration();
		bool found = false;
		if (configuration != nullptr) {
			for (const UsbInterfaceNode& interface : configuration->interfaces)
				found = found || interface.descriptor.interface_number == (setup.index & 0xff);
		}
		if (!found) {
			result.status = UsbControlStatus::kNoSuchInterface;
			return result;
		}
	}
	if (setup.length > 0 && data == nullptr) {
		result.status = UsbControlStatus::kNoBuffer;
		return result;
	}
	if ((setup.requestType & kDirectionIn) != 0 && setup.length > 0)
		std::memset(data, 0, setup.length);
	result.length = setup.length;
	return result;
}

} // namespace platform::usbdevice
