// One USB device as its presenters show it: the descriptor tree with its strings and its
// faults, the answers to its control requests, its current configuration, and its interrupt
// reports over time. Presenters are thin: the raw USB driver's virtual node turns the kit's
// request records into calls of this model, the USB/IP device server the kernel's URBs.
//
// Threads: the descriptor requests read data fixed at construction and may run on any
// thread at once. SetConfiguration, CurrentConfiguration, TransferEndpoint and Control take
// the model's one mutex, never hold it while calling out, and never block otherwise.
// Reports() is the presenter's: it serialises every use of the cursor itself.
#pragma once

#include <SupportDefs.h>

#include <memory>
#include <mutex>
#include <vector>

#include "ReportCursor.h"
#include "UsbDeviceDescription.h"
#include "UsbSetupPacket.h"

namespace platform::usbdevice {

enum class UsbControlStatus {
	kDone,            // length bytes moved
	kStalled,         // the device refuses the request (an X: fail control line)
	kNoSuchInterface, // addressed to an interface the current configuration does not have
	kNoBuffer,        // a data stage without a buffer
};

struct UsbControlResult {
	UsbControlStatus status = UsbControlStatus::kDone;
	uint16 length = 0;
};

class UsbDeviceModel {
public:
	UsbDeviceModel(UsbDeviceDescription description, std::unique_ptr<ReportSource> reports);
	UsbDeviceModel(const UsbDeviceModel&) = delete;
	UsbDeviceModel& operator=(const UsbDeviceModel&) = delete;

	const UsbDeviceDescription& Description() const { return fDescription; }

	// Descriptor requests by enumeration index, with the faults: null when the item is not
	// there or is made to fail.
	const usb_device_descriptor* DeviceDescriptor() const;
	const usb_configuration_descriptor* ConfigurationDescriptor(uint32 index) const;
	const usb_interface_descriptor* InterfaceDescriptor(uint32 configuration, uint32 interface) const;
	const usb_endpoint_descriptor* EndpointDescriptor(uint32 configuration, uint32 interface,
	                                                  uint32 endpoint) const;
	const std::vector<uint8>* OtherDescriptor(uint32 configuration, uint32 interface, uint32 other) const;
	// String descriptor index; 0 is the list of languages (en-US only). Null: no such string.
	const std::vector<uint8>* StringDescriptor(uint32 index) const;
	// A descriptor by type and index as a host stack keeps them: the device descriptor
	// (index 0), a configuration's whole block (by enumeration index), a string. Null for
	// anything else.
	const std::vector<uint8>* Descriptor(uint8 type, uint8 index) const;

	// Makes the configuration at that index current. False when there is none or it is made
	// to fail; the current one then stays.
	bool SetConfiguration(uint32 index);
	// What transfers and interface requests refer to: the configuration made current, the
	// first one before any is. Null for a device without configurations.
	const UsbConfigurationNode* CurrentConfiguration() const;
	// The endpoint that a transfer on (interface index, endpoint index) of the current
	// configuration addresses, or null.
	const usb_endpoint_descriptor* TransferEndpoint(uint32 interface, uint32 endpoint) const;

	// Answers a control transfer: data is the data stage's buffer (setup.length bytes; may be
	// null when that is 0). An IN request fills it.
	UsbControlResult Control(const UsbSetupPacket& setup, uint8* data);

	ReportCursor& Reports() { return fReports; }

private:
	const UsbConfigurationNode* _CurrentLocked() const;

	const UsbDeviceDescription fDescription;
	const std::vector<uint8> fDeviceBytes;
	ReportCursor fReports;

	mutable std::mutex fLock; // guards the state below
	int fCurrent = -1;        // configuration index made current; -1 before any
};

} // namespace platform::usbdevice
