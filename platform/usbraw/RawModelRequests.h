// The raw driver's enumeration commands answered from a USB device model: the device,
// configuration, interface, endpoint and other descriptors by index, with the model's
// faults. Both presenters of a device behind the raw driver use it: the virtual device node
// (its model made from a virtual device file) and the usbfs backend (its model made from
// the descriptors the kernel keeps of a real device).
//
// Pure: reads the model's fixed descriptor data and writes the record and its buffers; any
// thread, never blocks.
#pragma once

#include <UsbDeviceModel.h>
#include <usb_raw.h>

namespace platform::usbraw {

// True when command is GET_DEVICE_DESCRIPTOR, GET_CONFIGURATION_DESCRIPTOR,
// GET_INTERFACE_DESCRIPTOR, GET_ENDPOINT_DESCRIPTOR or GET_OTHER_DESCRIPTOR: the answer is
// then in the record (its status word always written) and *result is the call's result
// (0, or -EIO for a device descriptor that cannot be had). False for every other command.
bool answer_enumeration_request(const usbdevice::UsbDeviceModel& model, uint32 command,
                                usb_raw_request* request, int* result);

} // namespace platform::usbraw
