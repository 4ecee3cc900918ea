// USBDevice: one opened raw USB device node and the descriptor tree read from it once.
//
// Concurrency: no locks. The transfers, the descriptor requests and the accessors other than
// the string accessors may run on several threads at once; SetTo, Release and deletion must
// not overlap any other use. Nothing here blocks except the transfers.
#pragma once

#include <List.h>
#include <SupportDefs.h>
#include <USB_spec.h>

#include <sys/types.h>

class USBConfiguration;
class USBEndpoint;
class USBInterface;

class USBDevice {
public:
	// Puts the device in the closed state, then SetTo(path); InitCheck tells the outcome.
	explicit USBDevice(const char* path);
	virtual ~USBDevice();
	USBDevice(const USBDevice&) = delete;
	USBDevice& operator=(const USBDevice&) = delete;

	// B_ERROR while closed, else B_OK.
	virtual status_t InitCheck();

	status_t SetTo(const char* path);
	void Release();

	const char* Location() const;
	bool IsHub() const;

	const usb_device_descriptor* Descriptor() const;
	uint16 USBVersion() const;
	uint8 Class() const;
	uint8 Subclass() const;
	uint8 Protocol() const;
	uint8 MaxEndpoint0PacketSize() const;
	uint16 VendorID() const;
	uint16 ProductID() const;
	uint16 Version() const;

	// Asked of the device on every call; "" when there is no such string.
	const char* ManufacturerString() const;
	const char* ProductString() const;
	const char* SerialNumberString() const;

	size_t GetStringDescriptor(uint32 index, usb_string_descriptor* descriptor, size_t length) const;
	// A new[] array the caller deletes with delete[], or null.
	char* DecodeStringDescriptor(uint32 index) const;
	size_t GetDescriptor(uint8 type, uint8 index, uint16 languageID, void* data, size_t length) const;

	uint32 CountConfigurations() const;
	const USBConfiguration* ConfigurationAt(uint32 index) const;
	const USBConfiguration* ActiveConfiguration() const;
	status_t SetConfiguration(const USBConfiguration* configuration);

	ssize_t ControlTransfer(uint8 requestType, uint8 request, uint16 value, uint16 index, uint16 length,
	                        void* data) const;
	ssize_t InterruptTransfer(const USBEndpoint* endpoint, void* data, size_t length) const;
	ssize_t BulkTransfer(const USBEndpoint* endpoint, void* data, size_t length) const;

	status_t GetOtherDescr(uint32 configIndex, uint32 interfaceIndex, uint32 otherIndex,
	                       usb_descriptor* descriptor, size_t length) const;

	void PopulateDevice();
	void PopulateConfig(USBConfiguration* configuration, usb_configuration_descriptor* descriptor);
	void PopulateInterface(USBInterface* interface, usb_interface_descriptor* descriptor);

private:
	const char* _StringAccessor(uint8 index, char** cache) const;
	ssize_t _Transfer(uint32 command, const USBEndpoint* endpoint, void* data, size_t length) const;

	mutable char* fSerialNumber;
	mutable char* fManufacturer;
	mutable char* fProduct;
	char* fLocation;
	bool fIsHub;
	int fFD;
	usb_device_descriptor fDescriptor;
	const USBConfiguration* fActiveConfiguration;
	BList fConfigurations;
};
