// Inside the raw USB driver layer only: what the backends tell the driver.
#pragma once

#include <string>

namespace platform::usbraw {

// Passes a virtual device's exhaustion to the observer, if one is installed. Called with no
// lock of the caller's held; does not block beyond what the observer does.
void notify_node_exhausted(const std::string& bePath);

// Writes one line on standard error, whole (a device's problem that nothing else reports,
// such as a malformed line met while its reports are read). Thread-safe.
void report_node_problem(const std::string& line);

} // namespace platform::usbraw
