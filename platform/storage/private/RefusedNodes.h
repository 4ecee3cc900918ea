// Device nodes whose open was refused for their permissions (EACCES, EPERM), so that a later
// change of the node's mode or ACL offers them again (the node monitor turns the attribute
// change into a removal and a creation).
//
// Thread-safe; one mutex, held only for the set's own work.
#pragma once

#include <string>

namespace platform {

// The raw driver: opening the node at hostPath was refused for its permissions.
void note_refused_node(const std::string& hostPath);
// The node monitor, at an attribute change of hostPath: true (and forgotten) when that node
// was refused and now opens for reading and writing.
bool take_refused_node(const std::string& hostPath);
// The node monitor: the entry at hostPath was removed or moved away.
void forget_refused_node(const std::string& hostPath);

} // namespace platform
