#include "UsbfsNode.h"

namespace platform::usbraw {

std::unique_ptr<Node> open_usbfs_node(const std::string&, const std::string&, std::string* reason)
{
	*reason = "real USB device nodes are not supported yet";
	return nullptr;
}

}  // namespace platform::usbraw
