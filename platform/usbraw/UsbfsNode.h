// The real backend of the raw USB driver: a Linux usbfs character device node, served
// through libusb.
#pragma once

#include <UsbRawDriver.h>

#include <memory>
#include <string>

namespace platform::usbraw {

// Opens the usbfs node at hostPath. Null with *reason set when it cannot be used.
std::unique_ptr<Node> open_usbfs_node(const std::string& bePath, const std::string& hostPath, std::string* reason);

}  // namespace platform::usbraw
