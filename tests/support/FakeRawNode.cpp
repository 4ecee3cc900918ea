/*
 * Plays back a script of expected raw USB requests and canned replies in place of a real driver
 * node. FakeNodeFactory makes opens yield nodes that forward each Ioctl to FakeRawNode::Answer,
 * which turns the request into text, compares it with the next row and writes that row's reply
 * into the caller's record. All nodes of one script share its rows and position, so requests from
 * several nodes must arrive in the script's single order. The script must outlive both its nodes
 * and the factory, which hold plain pointers to it.
 */
#include "FakeRawNode.h"

#include <ReplayClock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

using platform::usbraw::Node;

namespace {

class ScriptedNode : public Node {
public:
	explicit ScriptedNode(FakeRawNode* script) : fScript(script) {}

	int Ioctl(uint32 command, usb_raw_request* request) override { return fScript->Answer(command, request); }

private:
	FakeRawNode* fScript;
};

// A trailing '*' makes the rest a prefix: "GET_STRING*" compares the first 10 characters, and a
// lone "*" accepts any request. A request shorter than the prefix does not match.
bool matches(const std::string& pattern, const std::string& request)
{
	if (!pattern.empty() && pattern.back() == '*')
		return request.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
	return pattern == request;
}

// Where the reply's bytes go and how many fit; the length field to write back, if any.
struct Target {
	void* buffer = nullptr;
	size_t capacity = 0;
	uint32* length32 = nullptr;
	uint16* length16 = nullptr;
};

// Capacity is taken from the fixed descriptor size or from the length the caller asked for. The
// length pointers refer into the request itself, so Answer can later overwrite that same field
// with the delivered count.
Target target_of(uint32 command, usb_raw_request* request)
{
	Target target;
	switch (command) {
	case USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR:
		target.buffer = request->device.descriptor;
		target.capacity = sizeof(usb_device_descriptor);
		break;
	case USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR:
		target.buffer = request->config.descriptor;
		target.capacity = sizeof(usb_configuration_descriptor);
		break;
	case USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR:
		target.buffer = request->interface.descriptor;
		target.capacity = sizeof(usb_interface_descriptor);
		break;
	case USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR:
		target.buffer = request->endpoint.descriptor;
		target.capacity = sizeof(usb_endpoint_descriptor);
		break;
	case USB_RAW_COMMAND_GET_STRING_DESCRIPTOR:
		target.buffer = request->string.descriptor;
		target.capacity = request->string.length;
		target.length32 = &request->string.length;
		break;
	// The length here only limits the copy; it is not written back.
	case USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR:
		target.buffer = request->other.descriptor;
		target.capacity = request->other.length;
		break;
	case USB_RAW_COMMAND_GET_DESCRIPTOR:
		target.buffer = request->descriptor.data;
		target.capacity = request->descriptor.length;
		target.length32 = &request->descriptor.length;
		break;
	case USB_RAW_COMMAND_CONTROL_TRANSFER:
		target.buffer = request->control.data;
		target.capacity = request->control.length;
		target.length16 = &request->control.length;
		break;
	case USB_RAW_COMMAND_INTERRUPT_TRANSFER:
	case USB_RAW_COMMAND_BULK_TRANSFER:
		target.buffer = request->transfer.data;
		target.capacity = request->transfer.length;
		target.length32 = &request->transfer.length;
		break;
	default:
		break;
	}
	// Without a buffer nothing may be copied, whatever length was asked for. Unknown commands end
	// up here too.
	if (target.buffer == nullptr)
		target.capacity = 0;
	return target;
}

} // namespace

FakeReply FakeReply::Version(uint32 version)
{
	FakeReply reply;
	reply.status = version;
	return reply;
}

FakeReply FakeReply::Data(std::vector<uint8> bytes)
{
	FakeReply reply;
	reply.data = std::move(bytes);
	return reply;
}

FakeReply FakeReply::DataWithLength(std::vector<uint8> bytes, uint32 length)
{
	FakeReply reply;
	reply.data = std::move(bytes);
	reply.length = length;
	return reply;
}

FakeReply FakeReply::Status(uint32 status)
{
	FakeReply reply;
	reply.status = status;
	reply.setLength = false;
	return reply;
}

FakeReply FakeReply::CallFails(int error)
{
	FakeReply reply;
	// Takes a positive errno: CallFails(EIO) makes Ioctl return -EIO.
	reply.result = -error;
	reply.status = 1;
	reply.setLength = false;
	return reply;
}

std::string hex_dump(const void* data, size_t length)
{
	const uint8* bytes = static_cast<const uint8*>(data);
	std::string out;
	char buffer[8];
	for (size_t i = 0; i < length; i++) {
		// Bytes are parted by spaces, with a line break before bytes 16, 32 and so on. Separator,
		// two digits and terminator need 4 of the 8 characters.
		std::snprintf(buffer, sizeof(buffer), "%s%02x",
		              i == 0        ? ""
		              : i % 16 == 0 ? "\n"
		                            : " ",
		              unsigned(bytes[i]));
		out += buffer;
	}
	return out;
}

FakeRawNode::FakeRawNode(std::vector<FakeRow> rows) : fRows(std::move(rows)) {}

FakeRawNode::~FakeRawNode() = default;

void FakeRawNode::Add(const std::string& request, const FakeReply& reply)
{
	std::lock_guard<std::mutex> lock(fLock);
	fRows.push_back({request, reply});
}

void FakeRawNode::IdleAfterLast(const std::string& pattern)
{
	std::lock_guard<std::mutex> lock(fLock);
	fIdlePattern = pattern;
}

std::unique_ptr<Node> FakeRawNode::NewNode()
{
	return std::make_unique<ScriptedNode>(this);
}

bool FakeRawNode::Done() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fNext == fRows.size();
}

size_t FakeRawNode::Remaining() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fRows.size() - fNext;
}

std::vector<std::string> FakeRawNode::Received() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fReceived;
}

int FakeRawNode::Answer(uint32 command, usb_raw_request* request)
{
	std::string described = platform::usbraw::describe_request(command, *request);
	FakeReply reply;
	{
		std::unique_lock<std::mutex> lock(fLock);
		// Recorded before any matching, so Received also lists unexpected and idle requests.
		fReceived.push_back(described);
		// Idle requests must be recognised before the mismatch test below, which would report
		// anything after the last row as a failure.
		if (fNext >= fRows.size() && !fIdlePattern.empty() && matches(fIdlePattern, described)) {
			// Waiting with the lock held would block other nodes and the test's own calls to Done
			// or Received.
			lock.unlock();
			// Each slice lasts 10000 microseconds; a slice that merely times out starts another,
			// and only an interrupt ends the loop.
			while (platform::wait_until(platform::monotonic_time() + 10000) != B_INTERRUPTED) {
			}
			return -EINTR;
		}
		if (fNext >= fRows.size() || !matches(fRows[fNext].request, described)) {
			std::string expected = fNext < fRows.size() ? fRows[fNext].request : "(no more rows)";
			ADD_FAILURE() << "unexpected raw USB request (row " << fNext << ")\n  expected: " << expected
			              << "\n  got:      " << described << "\n  record:\n"
			              << hex_dump(request, sizeof(*request));
			return -EIO;
		}
		// The position moves only on a match, so after an unexpected request the same row is still
		// the next one. The reply is copied so the record can be filled in without the lock.
		reply = fRows[fNext++].reply;
	}
	// The version takes the place of the status word here, so return before the general code
	// writes a status.
	if (command == USB_RAW_COMMAND_GET_VERSION) {
		request->version.version = reply.status;
		return reply.result;
	}
	Target target = target_of(command, request);
	// A reply longer than the buffer is cut: 18 bytes for a request of 8 copies 8, and Data then
	// reports length 8.
	size_t copied = std::min(reply.data.size(), target.capacity);
	if (copied > 0)
		std::memcpy(target.buffer, reply.data.data(), copied);
	// All ones means no explicit length. DataWithLength with 4 bytes and length 64 copies 4 but
	// reports 64, while an empty reply without a length leaves the caller's field alone.
	if (reply.setLength && !(reply.data.empty() && reply.length == 0xffffffff)) {
		uint32 length = reply.length == 0xffffffff ? uint32(copied) : reply.length;
		if (target.length32 != nullptr)
			*target.length32 = length;
		if (target.length16 != nullptr)
			*target.length16 = uint16(length);
	}
	// Written through the device member whichever command came in, and also when the call itself
	// fails.
	request->device.status = status_t(reply.status);
	return reply.result;
}

FakeNodeFactory::FakeNodeFactory(FakeRawNode* script, const std::string& onlyPath)
{
	// The path is captured by value because the factory function outlives this constructor's
	// arguments.
	platform::usbraw::set_node_factory([script, onlyPath](const std::string& bePath,
	                                                      const std::string& hostPath,
	                                                      std::string* reason) -> std::unique_ptr<Node> {
		if (!onlyPath.empty() && bePath != onlyPath)
			return platform::usbraw::open_default_node(bePath, hostPath, reason);
		return script->NewNode();
	});
}

FakeNodeFactory::~FakeNodeFactory()
{
	platform::usbraw::set_node_factory(nullptr);
}
