// Inside the raw USB driver layer only: what the backends tell the driver.
#pragma once

#include <string>

namespace platform::usbraw {

// Passes a virtual device's exhaustion to the observer, if one is installed. Called with no
// lock of the caller's held; does not block beyond what the observer does.
void notify_node_exhausted(const std::string& bePath);

} // namespace platform::usbraw
