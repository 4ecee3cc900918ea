/*
 * Answers descriptor lookups, endpoint queries and control requests for one simulated USB device
 * from a fixed description plus a small changing state. Control applies the configured faults and
 * general checks, then passes standard requests to _Standard and HID class requests to _HidClass;
 * both return their IN data through _In. The current configuration, halted endpoints and stored
 * HID values are guarded by fLock, and methods whose names end in Locked expect the caller to hold
 * it. The mode flag is atomic, so AsSent and SentBytes choose between a report's own bytes and the
 * mouse report without the lock.
 */
#include "UsbDeviceModel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace platform::usbdevice {

namespace {

// The first byte is the descriptor's whole length, 4, which leaves room for one language id:
// 0x0409, low byte first.
const std::vector<uint8> kLanguages = {4, USB_DESCRIPTOR_STRING, 0x09, 0x04}; // en-US

constexpr uint8 kDirectionIn = 0x80;
constexpr uint8 kTypeMask = 0x60;
constexpr uint8 kTypeStandard = 0x00;
constexpr uint8 kTypeClass = 0x20;
constexpr uint8 kRecipientMask = 0x1f;
constexpr uint8 kRecipientDevice = 0;
constexpr uint8 kRecipientInterface = 1;
constexpr uint8 kRecipientEndpoint = 2;

// USB 2.0, table 9-4.
enum : uint8 {
	kGetStatus = 0x00,
	kClearFeature = 0x01,
	kSetFeature = 0x03,
	kSetAddress = 0x05,
	kGetDescriptor = 0x06,
	kGetConfiguration = 0x08,
	kSetConfiguration = 0x09,
	kGetInterface = 0x0a,
	kSetInterface = 0x0b,
};
constexpr uint16 kFeatureEndpointHalt = 0;
constexpr uint16 kFeatureRemoteWakeup = 1;
constexpr uint16 kFeatureTestMode = 2;

// HID 1.11, 7.2.
enum : uint8 {
	kGetReport = 0x01,
	kGetIdle = 0x02,
	kGetProtocol = 0x03,
	kSetReport = 0x09,
	kSetIdle = 0x0a,
	kSetProtocol = 0x0b,
};
constexpr uint8 kReportTypeFeature = 3;
// The feature report whose second byte is the tablet's mode, and the mode byte of tablet mode.
constexpr uint8 kModeReport = 2;
constexpr uint8 kTabletModeByte = 2;

constexpr uint8 kConfigurationSelfPowered = 0x40;

UsbControlResult done(uint16 length)
{
	return {UsbControlStatus::kDone, length};
}

UsbControlResult stalled()
{
	return {UsbControlStatus::kStalled, 0};
}

} // namespace

// Members are initialised in the order the class declares them, so fDescription is filled first
// and the others read it, not the moved-from parameter. Tablet mode starts on unless the
// description asks for mouse mode.
UsbDeviceModel::UsbDeviceModel(UsbDeviceDescription description, std::unique_ptr<ReportSource> reports)
    : fDescription(std::move(description)), fDeviceBytes(fDescription.DeviceBytes()),
      fReports(std::move(reports)), fTabletMode(!fDescription.mouseMode)
{
}

const usb_device_descriptor* UsbDeviceModel::DeviceDescriptor() const
{
	return fDescription.failDeviceDescriptor ? nullptr : &fDescription.device;
}

const usb_configuration_descriptor* UsbDeviceModel::ConfigurationDescriptor(uint32 index) const
{
	const UsbConfigurationNode* configuration = fDescription.Configuration(index);
	// The fault set is keyed by enumeration index, like the lookup, not by the configuration value
	// in the descriptor.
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

// Must stay free of fLock: _Standard calls it with the lock held, and a std::mutex cannot be
// locked twice by one thread. It reads only data fixed at construction and does not consult the
// fault sets, so a caller that wants a fault applies it first, as _Standard does for the device
// descriptor.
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
	// The description is const, so this check needs no lock. It keeps the invariant that fCurrent
	// is -1 or the index of an existing configuration.
	if (fDescription.Configuration(index) == nullptr || fDescription.failSetConfiguration.count(index) != 0)
		return false;
	std::lock_guard<std::mutex> lock(fLock);
	fCurrent = int(index);
	// Halts belong to the configuration being left; selecting the present one again clears them
	// too.
	fHalted.clear();
	return true;
}

// Maps the unset state to index 0: with fCurrent at -1 lookups use the first configuration, with 1
// the second. The caller holds fLock, but the node is part of the const description, so it can
// still be read after the lock is released.
const UsbConfigurationNode* UsbDeviceModel::_CurrentLocked() const
{
	return fDescription.Configuration(fCurrent < 0 ? 0 : uint32(fCurrent));
}

const UsbConfigurationNode* UsbDeviceModel::CurrentConfiguration() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return _CurrentLocked();
}

// Both arguments are positions in the vectors, not the interface number or endpoint address found
// in the descriptors.
const usb_endpoint_descriptor* UsbDeviceModel::TransferEndpoint(uint32 interface, uint32 endpoint) const
{
	const UsbConfigurationNode* configuration = CurrentConfiguration();
	if (configuration == nullptr || interface >= configuration->interfaces.size())
		return nullptr;
	const UsbInterfaceNode& node = configuration->interfaces[interface];
	return endpoint < node.endpoints.size() ? &node.endpoints[endpoint] : nullptr;
}

const usb_endpoint_descriptor* UsbDeviceModel::TransferEndpoint(uint32 interface, uint32 endpoint,
                                                                bool* halted) const
{
	// One lock covers the lookup and the halt flag, so no configuration change can fall between
	// them. That is why this uses _CurrentLocked: CurrentConfiguration would lock fLock again.
	std::lock_guard<std::mutex> lock(fLock);
	const UsbConfigurationNode* configuration = _CurrentLocked();
	if (configuration == nullptr || interface >= configuration->interfaces.size())
		return nullptr;
	const UsbInterfaceNode& node = configuration->interfaces[interface];
	if (endpoint >= node.endpoints.size())
		return nullptr;
	*halted = fHalted.count(node.endpoints[endpoint].endpoint_address) != 0;
	return &node.endpoints[endpoint];
}

// Compares the number in the descriptor, which need not equal the position in the vector. If
// several entries carry the same number, the first is returned. The caller holds fLock.
const UsbInterfaceNode* UsbDeviceModel::_InterfaceByNumberLocked(uint8 number) const
{
	const UsbConfigurationNode* configuration = _CurrentLocked();
	if (configuration == nullptr)
		return nullptr;
	for (const UsbInterfaceNode& interface : configuration->interfaces) {
		if (interface.descriptor.interface_number == number)
			return &interface;
	}
	return nullptr;
}

// The comparison includes the direction bit, so 0x81 and 0x01 are different endpoints. The caller
// holds fLock.
const usb_endpoint_descriptor* UsbDeviceModel::_EndpointByAddressLocked(uint8 address) const
{
	const UsbConfigurationNode* configuration = _CurrentLocked();
	if (configuration == nullptr)
		return nullptr;
	for (const UsbInterfaceNode& interface : configuration->interfaces) {
		for (const usb_endpoint_descriptor& endpoint : interface.endpoints) {
			if (endpoint.endpoint_address == address)
				return &endpoint;
		}
	}
	return nullptr;
}

const usb_endpoint_descriptor* UsbDeviceModel::EndpointByAddress(uint8 address) const
{
	std::lock_guard<std::mutex> lock(fLock);
	return _EndpointByAddressLocked(address);
}

// Returns at the first interrupt IN endpoint and remembers the first other IN endpoint as a
// fallback. With 0x02 (OUT), 0x81 (bulk IN) and 0x83 (interrupt IN), 0x02 is skipped, 0x81 is
// remembered and 0x83 is returned; without 0x83 the answer is 0x81.
const usb_endpoint_descriptor* UsbDeviceModel::ReportEndpoint() const
{
	const UsbConfigurationNode* configuration = CurrentConfiguration();
	if (configuration == nullptr)
		return nullptr;
	const usb_endpoint_descriptor* firstIn = nullptr;
	for (const UsbInterfaceNode& interface : configuration->interfaces) {
		for (const usb_endpoint_descriptor& endpoint : interface.endpoints) {
			if ((endpoint.endpoint_address & kDirectionIn) == 0)
				continue;
			if ((endpoint.attributes & 3) == 3)
				return &endpoint;
			if (firstIn == nullptr)
				firstIn = &endpoint;
		}
	}
	return firstIn;
}

// Stores the address without checking that the current configuration has such an endpoint.
void UsbDeviceModel::HaltEndpoint(uint8 address)
{
	std::lock_guard<std::mutex> lock(fLock);
	fHalted.insert(address);
}

bool UsbDeviceModel::EndpointHalted(uint8 address) const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fHalted.count(address) != 0;
}

bool UsbDeviceModel::TabletMode() const
{
	// Pairs with the release store in _HidClass, so callers can ask for the mode without fLock.
	return fTabletMode.load(std::memory_order_acquire);
}

void UsbDeviceModel::AsSent(UsbReport* report) const
{
	if (report->error || TabletMode())
		return;
	report->data = fDescription.mouseReport;
}

// The reference points into either the report or this model, so it must not outlive the one it
// came from. Error reports keep their own data in both modes.
const std::vector<uint8>& UsbDeviceModel::SentBytes(const UsbReport& report) const
{
	return report.error || TabletMode() ? report.data : fDescription.mouseReport;
}

// Copies at most the length the host asked for and reports the length copied. An 18-byte
// descriptor read with wLength 8 gives 8 bytes, with wLength 255 it gives 18. The result fits
// uint16 because wLength bounds it.
UsbControlResult UsbDeviceModel::_In(const std::vector<uint8>& bytes, const UsbSetupPacket& setup,
                                     uint8* data)
{
	size_t length = std::min<size_t>(bytes.size(), setup.length);
	if (length > 0)
		std::memcpy(data, bytes.data(), length);
	return done(uint16(length));
}

// The order of the checks decides which status wins: a configured fault stalls even if the
// interface does not exist, and a missing interface is reported before a missing buffer.
UsbControlResult UsbDeviceModel::Control(const UsbSetupPacket& setup, uint8* data)
{
	if (fDescription.failControl.count({setup.requestType, setup.request}) != 0)
		return stalled();
	uint8 recipient = setup.requestType & kRecipientMask;
	if (recipient == kRecipientInterface) {
		// The lock ends with this block because _Standard and _HidClass take it themselves.
		std::lock_guard<std::mutex> lock(fLock);
		if (_InterfaceByNumberLocked(uint8(setup.index & 0xff)) == nullptr)
			return {UsbControlStatus::kNoSuchInterface, 0};
	}
	if (setup.length > 0 && data == nullptr)
		return {UsbControlStatus::kNoBuffer, 0};
	bool in = (setup.requestType & kDirectionIn) != 0;
	// Clearing the whole buffer first lets later branches answer with zeros just by returning the
	// full length, and leaves no old bytes behind a short answer.
	if (in && setup.length > 0)
		std::memset(data, 0, setup.length);

	uint8 type = setup.requestType & kTypeMask;
	if (type == kTypeStandard)
		return _Standard(setup, data);
	if (type == kTypeClass && recipient == kRecipientInterface)
		return _HidClass(setup, data);
	// Vendor requests, and class requests not addressed to an interface, end here: OUT data is
	// ignored and IN data reads as zeros.
	return done(setup.length);
}

// Holds fLock through the whole switch, so only the Locked helpers and methods that take no lock
// may be called from here. For GET_DESCRIPTOR, high is the descriptor type and low its index:
// wValue 0x0200 asks for configuration 0.
UsbControlResult UsbDeviceModel::_Standard(const UsbSetupPacket& setup, uint8* data)
{
	uint8 recipient = setup.requestType & kRecipientMask;
	bool in = (setup.requestType & kDirectionIn) != 0;
	uint8 high = uint8(setup.value >> 8);
	uint8 low = uint8(setup.value & 0xff);
	std::lock_guard<std::mutex> lock(fLock);
	switch (setup.request) {
	case kGetStatus: {
		if (!in)
			return stalled();
		std::vector<uint8> status = {0, 0};
		// Bit 0 of the device status means self-powered, taken from bit 0x40 of the
		// configuration's attributes.
		if (recipient == kRecipientDevice) {
			const UsbConfigurationNode* configuration = _CurrentLocked();
			if (configuration != nullptr &&
			    (configuration->descriptor.attributes & kConfigurationSelfPowered) != 0)
				status[0] = 1;
		} else if (recipient == kRecipientEndpoint) {
			uint8 address = uint8(setup.index & 0xff);
			// Masking off the direction bit lets 0x00 and 0x80, the default pipe, through without
			// a lookup, as no interface lists them.
			if ((address & 0x7f) != 0 && _EndpointByAddressLocked(address) == nullptr)
				return stalled();
			status[0] = fHalted.count(address) != 0 ? 1 : 0;
		} else if (recipient != kRecipientInterface) {
			return stalled();
		}
		return _In(status, setup, data);
	}
	case kClearFeature:
	case kSetFeature: {
		bool set = setup.request == kSetFeature;
		if (recipient == kRecipientEndpoint && setup.value == kFeatureEndpointHalt) {
			uint8 address = uint8(setup.index & 0xff);
			if ((address & 0x7f) == 0)
				return done(0); // the default pipe does not halt
			if (_EndpointByAddressLocked(address) == nullptr)
				return stalled();
			if (set)
				fHalted.insert(address);
			else
				fHalted.erase(address);
			return done(0);
		}
		// These features are accepted without being recorded, so GET_STATUS does not show remote
		// wakeup. Test mode can be set but not cleared.
		if (recipient == kRecipientDevice &&
		    (setup.value == kFeatureRemoteWakeup || (set && setup.value == kFeatureTestMode)))
			return done(0);
		return stalled();
	}
	// The address is not stored; the model acts on nothing that depends on it.
	case kSetAddress:
		return done(0);
	case kGetDescriptor: {
		if (!in)
			return stalled();
		const std::vector<uint8>* bytes = nullptr;
		if (recipient == kRecipientDevice) {
			// Descriptor ignores faults, so this one has to be applied before the call.
			if (high == USB_DESCRIPTOR_DEVICE && fDescription.failDeviceDescriptor)
				return stalled();
			bytes = Descriptor(high, low);
		} else if (recipient == kRecipientInterface) {
			const UsbInterfaceNode* interface = _InterfaceByNumberLocked(uint8(setup.index & 0xff));
			if (high == USB_DESCRIPTOR_HID && interface != nullptr) {
				// The second byte of a descriptor is its type. The loop runs to the end, so the
				// last HID descriptor wins if there are several.
				for (const std::vector<uint8>& other : interface->others) {
					if (other.size() >= 2 && other[1] == USB_DESCRIPTOR_HID)
						bytes = &other;
				}
			} else if (high == USB_DESCRIPTOR_HID_REPORT && !fDescription.reportDescriptor.empty()) {
				// The device has a single report descriptor, given for whichever of its interfaces
				// is asked.
				bytes = &fDescription.reportDescriptor;
			}
		}
		if (bytes == nullptr)
			return stalled();
		return _In(*bytes, setup, data);
	}
	case kGetConfiguration: {
		if (!in)
			return stalled();
		// Here the unset state must read as 0, so fCurrent is tested before _CurrentLocked, which
		// would fall back to the first configuration.
		const UsbConfigurationNode* configuration = fCurrent < 0 ? nullptr : _CurrentLocked();
		std::vector<uint8> value = {
		    uint8(configuration != nullptr ? configuration->descriptor.configuration_value : 0)};
		return _In(value, setup, data);
	}
	case kSetConfiguration: {
		// Returns to the unset state: GET_CONFIGURATION then answers 0, while lookups through
		// _CurrentLocked use the first configuration again.
		if (low == 0) {
			fCurrent = -1;
			fHalted.clear();
			return done(0);
		}
		// X: fail set-configuration is the raw driver's command; this request fails with an
		// X: fail control line for it.
		int index = fDescription.ConfigurationIndexOfValue(low);
		if (index < 0)
			return stalled();
		fCurrent = index;
		fHalted.clear();
		return done(0);
	}
	case kGetInterface: {
		if (!in || recipient != kRecipientInterface)
			return stalled();
		std::vector<uint8> alternate = {0};
		return _In(alternate, setup, data);
	}
	case kSetInterface: {
		if (recipient != kRecipientInterface || setup.value != 0)
			return stalled();
		const UsbInterfaceNode* interface = _InterfaceByNumberLocked(uint8(setup.index & 0xff));
		// Only this interface's endpoints lose their halt; those of other interfaces keep theirs.
		for (const usb_endpoint_descriptor& endpoint : interface->endpoints)
			fHalted.erase(endpoint.endpoint_address);
		return done(0);
	}
	default:
		return stalled();
	}
}

// Reports, idle rates and protocol are stored without the interface number, so all interfaces of
// the device share them. Runs with fLock held throughout.
UsbControlResult UsbDeviceModel::_HidClass(const UsbSetupPacket& setup, uint8* data)
{
	bool in = (setup.requestType & kDirectionIn) != 0;
	uint8 high = uint8(setup.value >> 8);
	uint8 low = uint8(setup.value & 0xff);
	std::lock_guard<std::mutex> lock(fLock);
	switch (setup.request) {
	case kGetReport: {
		if (!in)
			return stalled();
		auto found = fReportsSet.find({high, low});
		if (found == fReportsSet.end())
			return done(setup.length); // never set: zeros
		return _In(found->second, setup, data);
	}
	case kSetReport: {
		if (in)
			return stalled();
		// With length 0 the buffer may be null; the range is then empty and an empty report is
		// stored.
		std::vector<uint8> bytes(data, data + setup.length);
		// With wValue 0x0302, the bytes {2, 2} select tablet mode and {2, 0} mouse mode. A report
		// shorter than two bytes leaves the mode as it was but is still stored.
		if (high == kReportTypeFeature && low == kModeReport && bytes.size() >= 2)
			fTabletMode.store(bytes[1] == kTabletModeByte, std::memory_order_release);
		fReportsSet[{high, low}] = std::move(bytes);
		return done(setup.length);
	}
	case kGetIdle: {
		if (!in)
			return stalled();
		auto found = fIdle.find(low);
		std::vector<uint8> rate = {found != fIdle.end() ? found->second : uint8(0)};
		return _In(rate, setup, data);
	}
	case kSetIdle:
		if (in)
			return stalled();
		// The high byte is the rate and the low byte the report id, so wValue 0x7d00 stores rate
		// 125 for id 0.
		fIdle[low] = high;
		return done(setup.length);
	case kGetProtocol: {
		if (!in)
			return stalled();
		std::vector<uint8> protocol = {fProtocol};
		return _In(protocol, setup, data);
	}
	case kSetProtocol:
		if (in)
			return stalled();
		fProtocol = uint8(setup.value & 0xff);
		return done(setup.length);
	default:
		return done(setup.length);
	}
}

} // namespace platform::usbdevice
