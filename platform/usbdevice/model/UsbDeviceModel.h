// One USB device as its presenters show it: the descriptor tree with its strings and its
// faults, the answers to its control requests, its state (current configuration, halted
// endpoints, HID reports, idle rates and protocol, mouse or tablet mode), and its interrupt
// reports over time. Presenters are thin: the raw USB driver's virtual node turns the kit's
// request records into calls of this model, the USB/IP device server the kernel's URBs.
//
// Control requests are answered as a device answers them (USB 2.0 chapter 9, HID 1.11
// chapter 7):
// - standard: GET_STATUS, CLEAR_FEATURE and SET_FEATURE (ENDPOINT_HALT, and the device's
//   remote wakeup), SET_ADDRESS, GET_DESCRIPTOR (device, configuration, string; to an
//   interface: its HID class descriptor and its report descriptor), GET_CONFIGURATION,
//   SET_CONFIGURATION (by bConfigurationValue, 0 unconfigures), GET_INTERFACE and
//   SET_INTERFACE (alternate setting 0 only); any other standard request stalls;
// - HID class, to an interface: GET_REPORT (what the last SET_REPORT of that report type and
//   id set, zeros before any), SET_REPORT, GET_IDLE, SET_IDLE, GET_PROTOCOL, SET_PROTOCOL;
//   SET_REPORT of feature report 2 sets the mode: mode byte (the second byte) 2 is tablet
//   mode, any other mouse mode;
// - anything else succeeds and moves its bytes, an IN request reading zeros.
// Before answering, a request whose bmRequestType and bRequest an X: fail control line names
// stalls, and one addressed to an interface the current configuration does not have fails
// (kNoSuchInterface), as a host stack that checks requests refuses it.
//
// Threads: the descriptor requests read data fixed at construction and may run on any
// thread at once. Every other call but Reports() takes the model's one mutex, never holds it
// while calling out, and never blocks otherwise. Reports() is the presenter's: it serialises
// every use of the cursor itself.
#pragma once

#include <SupportDefs.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "ReportCursor.h"
#include "UsbDeviceDescription.h"
#include "UsbSetupPacket.h"

namespace platform::usbdevice {

enum class UsbControlStatus {
	kDone,            // length bytes moved
	kStalled,         // the device refuses the request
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
	// The same, and whether that endpoint is halted (not set when there is none), seen at one
	// moment (one lock where a transfer would take two).
	const usb_endpoint_descriptor* TransferEndpoint(uint32 interface, uint32 endpoint, bool* halted) const;
	// The endpoint of the current configuration with that bEndpointAddress, or null.
	const usb_endpoint_descriptor* EndpointByAddress(uint8 address) const;
	// The endpoint that the device's reports come from: the first interrupt IN endpoint of
	// the current configuration (else its first IN endpoint), or null.
	const usb_endpoint_descriptor* ReportEndpoint() const;

	// Answers a control transfer: data is the data stage's buffer (setup.length bytes; may be
	// null when that is 0). An IN request fills it.
	UsbControlResult Control(const UsbSetupPacket& setup, uint8* data);

	// A halted endpoint stalls every transfer until CLEAR_FEATURE(ENDPOINT_HALT) clears it.
	void HaltEndpoint(uint8 address);
	bool EndpointHalted(uint8 address) const;

	// Whether the device sends its tablet reports (else the mouse report, in mouse mode).
	bool TabletMode() const;
	// The bytes the device sends for one of its reports in its present mode (the report's own,
	// or the mouse report). An error line stays an error.
	void AsSent(UsbReport* report) const;
	// The same without a copy: the report's own bytes, or the mouse report.
	const std::vector<uint8>& SentBytes(const UsbReport& report) const;

	ReportCursor& Reports() { return fReports; }

private:
	const UsbConfigurationNode* _CurrentLocked() const;
	const UsbInterfaceNode* _InterfaceByNumberLocked(uint8 number) const;
	const usb_endpoint_descriptor* _EndpointByAddressLocked(uint8 address) const;
	UsbControlResult _Standard(const UsbSetupPacket& setup, uint8* data);
	UsbControlResult _HidClass(const UsbSetupPacket& setup, uint8* data);
	static UsbControlResult _In(const std::vector<uint8>& bytes, const UsbSetupPacket& setup, uint8* data);

	const UsbDeviceDescription fDescription;
	const std::vector<uint8> fDeviceBytes;
	ReportCursor fReports;

	mutable std::mutex fLock; // guards the state below
	int fCurrent = -1;        // configuration index made current; -1 before any (or after 0)
	std::set<uint8> fHalted;  // endpoint addresses
	std::map<std::pair<uint8, uint8>, std::vector<uint8>> fReportsSet; // (type, id) -> last SET_REPORT
	std::map<uint8, uint8> fIdle;                                      // report id -> idle rate
	uint8 fProtocol = 1;                                               // report protocol
	std::atomic<bool> fTabletMode; // written with fLock held; read without
};

} // namespace platform::usbdevice
