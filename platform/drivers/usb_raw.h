// The raw USB driver's request protocol: one ioctl per request, carrying a command code and
// a usb_raw_request record. The record keeps the driver's field order and widths; pointers
// are this host's own, so the record is laid out natively (32 bytes here, 24 where pointers
// are 32 bits wide).
#pragma once

#include <SupportDefs.h>
#include <USB_spec.h>

#include <cstddef>

#define USB_RAW_EXPECTED_VERSION 0x0015

enum {
	USB_RAW_COMMAND_GET_VERSION = 0x1000,

	USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR = 0x2000,
	USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR,
	USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR,
	USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR,
	USB_RAW_COMMAND_GET_STRING_DESCRIPTOR,
	USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR,

	USB_RAW_COMMAND_SET_CONFIGURATION = 0x3000,
	USB_RAW_COMMAND_GET_DESCRIPTOR = 0x3004,

	USB_RAW_COMMAND_CONTROL_TRANSFER = 0x4000,
	USB_RAW_COMMAND_INTERRUPT_TRANSFER,
	USB_RAW_COMMAND_BULK_TRANSFER,
};
static_assert(USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR == 0x2005 && USB_RAW_COMMAND_BULK_TRANSFER == 0x4002);

// Values of the status word. Only 0 means success; the kit never tells the others apart.
enum {
	USB_RAW_STATUS_SUCCESS = 0,
	USB_RAW_STATUS_FAILED,
	USB_RAW_STATUS_ABORTED,
	USB_RAW_STATUS_STALLED,
	USB_RAW_STATUS_CRC_ERROR,
	USB_RAW_STATUS_TIMEOUT,
	USB_RAW_STATUS_INVALID_CONFIGURATION,
	USB_RAW_STATUS_INVALID_INTERFACE,
	USB_RAW_STATUS_INVALID_ENDPOINT,
	USB_RAW_STATUS_INVALID_STRING,
	USB_RAW_STATUS_OVERFLOW,
	USB_RAW_STATUS_DISCONNECTED,
	USB_RAW_STATUS_NOT_SUPPORTED,
};

union usb_raw_request {
	struct {
		uint32 version;
	} version;

	struct {
		status_t status;
		usb_device_descriptor* descriptor;
	} device;

	struct {
		status_t status;
		usb_configuration_descriptor* descriptor;
		uint32 config_index;
	} config;

	struct {
		status_t status;
		usb_interface_descriptor* descriptor;
		uint32 config_index;
		uint32 interface_index;
	} interface;

	struct {
		status_t status;
		usb_endpoint_descriptor* descriptor;
		uint32 config_index;
		uint32 interface_index;
		uint32 endpoint_index;
	} endpoint;

	struct {
		status_t status;
		usb_string_descriptor* descriptor;
		uint32 string_index;
		uint32 length;
	} string;

	struct {
		status_t status;
		usb_descriptor* descriptor;
		uint32 config_index;
		uint32 interface_index;
		uint32 other_index;
		uint32 length;
	} other;

	struct {
		status_t status;
		uint32 reserved; // not set by the kit
		uint32 config_index;
	} config_set;

	struct {
		status_t status;
		uint8 type;
		uint8 index;
		uint16 language_id;
		void* data;
		uint32 length;
	} descriptor;

	struct {
		status_t status;
		uint8 request_type;
		uint8 request;
		uint16 value;
		uint16 index;
		uint16 length;
		void* data;
	} control;

	struct {
		status_t status;
		uint32 interface_index;
		uint32 endpoint_index;
		void* data;
		uint32 length;
	} transfer;
};

// Field order and widths as the driver defines them; only the pointers are native.
static_assert(offsetof(usb_raw_request, control.request_type) == 4);
static_assert(offsetof(usb_raw_request, control.value) == 6);
static_assert(offsetof(usb_raw_request, control.index) == 8);
static_assert(offsetof(usb_raw_request, control.length) == 10);
static_assert(offsetof(usb_raw_request, descriptor.language_id) == 6);
static_assert(offsetof(usb_raw_request, config_set.config_index) == 8);
static_assert(offsetof(usb_raw_request, transfer.endpoint_index) == 8);
static_assert(sizeof(void*) != 8 || sizeof(usb_raw_request) == 32);
static_assert(sizeof(void*) != 4 || sizeof(usb_raw_request) == 24);
