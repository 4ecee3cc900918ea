/*
 * Answers descriptor queries from the model: each case looks a descriptor up by the indices in the
 * request record, copies it into the caller's buffer and writes a status word into the record. A
 * failed lookup and a null buffer end alike, with a failure status and nothing copied. The device
 * descriptor case alone also reports failure through *result; the others leave it 0, so a caller
 * must check the status word too.
 */
#include "RawModelRequests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::usbraw {

namespace {

// Copies sizeof(T) bytes, the fixed struct alone: the interface and endpoint descriptors that
// follow a configuration descriptor on the bus are not part of it.
template <typename T>
void copy_out(T* target, const T& source)
{
	std::memcpy(target, &source, sizeof(T));
}

} // namespace

bool answer_enumeration_request(const usbdevice::UsbDeviceModel& model, uint32 command,
                                usb_raw_request* request, int* result)
{
	*result = 0;
	switch (command) {
	case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR: {
		const usb_device_descriptor* device = model.DeviceDescriptor();
		if (device == nullptr || request->device.descriptor == nullptr) {
			request->device.status = USB_RAW_STATUS_FAILED;
			*result = -EIO;
			return true;
		}
		copy_out(request->device.descriptor, *device);
		request->device.status = USB_RAW_STATUS_SUCCESS;
		return true;
	}

	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR: {
		auto& query = request->config;
		const usb_configuration_descriptor* descriptor = model.ConfigurationDescriptor(query.config_index);
		if (descriptor == nullptr || query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_CONFIGURATION;
			return true;
		}
		copy_out(query.descriptor, *descriptor);
		query.status = USB_RAW_STATUS_SUCCESS;
		return true;
	}

	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR: {
		auto& query = request->interface;
		const usb_interface_descriptor* descriptor =
		    model.InterfaceDescriptor(query.config_index, query.interface_index);
		if (descriptor == nullptr || query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return true;
		}
		copy_out(query.descriptor, *descriptor);
		query.status = USB_RAW_STATUS_SUCCESS;
		return true;
	}

	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR: {
		auto& query = request->endpoint;
		const usb_endpoint_descriptor* descriptor =
		    model.EndpointDescriptor(query.config_index, query.interface_index, query.endpoint_index);
		if (descriptor == nullptr || query.descriptor == nullptr) {
			query.status = USB_RAW_STATUS_INVALID_ENDPOINT;
			return true;
		}
		copy_out(query.descriptor, *descriptor);
		query.status = USB_RAW_STATUS_SUCCESS;
		return true;
	}

	case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR: {
		auto& query = request->other;
		const std::vector<uint8>* other =
		    model.OtherDescriptor(query.config_index, query.interface_index, query.other_index);
		// A null buffer is accepted when length is 0: the request then succeeds and copies
		// nothing.
		if (other == nullptr || (query.length > 0 && query.descriptor == nullptr)) {
			query.status = USB_RAW_STATUS_INVALID_INTERFACE;
			return true;
		}
		// A short buffer gets the start of the descriptor and still success: 34 bytes asked for
		// with length 9 deliver 9. The record's length is not updated.
		size_t delivered = std::min<size_t>(other->size(), query.length);
		if (delivered > 0)
			std::memcpy(query.descriptor, other->data(), delivered);
		query.status = USB_RAW_STATUS_SUCCESS;
		return true;
	}

	default:
		return false;
	}
}

} // namespace platform::usbraw
