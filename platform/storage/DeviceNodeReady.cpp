#include "DeviceNodeReady.h"

namespace platform {

void await_device_node_ready(const std::string&) {}

}  // namespace platform
