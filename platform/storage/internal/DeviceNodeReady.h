// Waiting for a freshly created device node to become usable.
#pragma once

#include <SupportDefs.h>

#include <string>

namespace platform {

// Called by the node monitor before it reports the creation of a character device node:
// returns once the node at hostPath can be opened for reading and writing, or once udev has
// settled, or after a bounded wait, whichever comes first. Returns at once for anything that
// is not a character device node. May block (boundedly); called with no lock held.
void await_device_node_ready(const std::string& hostPath);

} // namespace platform
