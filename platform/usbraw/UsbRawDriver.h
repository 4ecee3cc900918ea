// The host's and the tests' side of the raw USB driver: the trace switch, an observer of
// what the virtual devices do, and a seam for scripted fake nodes.
#pragma once

#include <SupportDefs.h>
#include <usb_raw.h>

#include <functional>
#include <memory>
#include <string>

namespace platform::usbraw {

// One line per request on standard error (see docs/host.md, "USB trace lines"): off by default.
void set_trace(bool enabled);
bool trace_enabled();

// An open node. Ioctl returns 0 when the request was taken (answer in the record) or a
// negative errno value. May block (transfers); must return promptly once the calling thread
// is killed. Called from several threads at once for transfers.
class Node {
public:
	virtual ~Node() = default;
	virtual int Ioctl(uint32 command, usb_raw_request* request) = 0;
};

// Replaces how paths open (tests): given the add-on's path and the host path, return a node,
// or null with *reason set (the open then fails with errno ENODEV). Null restores the
// default (virtual device files and usbfs nodes).
using NodeFactory = std::function<std::unique_ptr<Node>(const std::string& bePath,
                                                        const std::string& hostPath, std::string* reason)>;
void set_node_factory(NodeFactory factory);

// What the virtual devices report, for a host that waits for replays to end. Called from
// the thread that acts, with no lock of the caller's held; must not call back into the driver.
class Observer {
public:
	virtual ~Observer() = default;
	virtual void NodeOpened(const std::string& bePath) = 0;
	virtual void NodeOpenFailed(const std::string& bePath, const std::string& reason) = 0;
	virtual void NodeClosed(const std::string& bePath) = 0;
	// A virtual device has delivered (or failed) all its E: lines and a transfer now waits past them.
	virtual void NodeExhausted(const std::string& bePath) = 0;
};
void set_observer(Observer* observer);

} // namespace platform::usbraw
