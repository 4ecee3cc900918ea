// FakeRawNode: a scripted raw USB driver node for tests. Each row is one expected request,
// written as the trace writes the request (platform::usbraw::describe_request: the command's
// name and the fields the kit fills in), and the canned reply the node gives to it:
//
//   FakeRawNode fake({
//       {"GET_VERSION", FakeReply::Version(0x0015)},
//       {"GET_DEVICE_DESCRIPTOR", FakeReply::Data(deviceDescriptorBytes)},
//       {"GET_CONFIGURATION_DESCRIPTOR config_index=0", FakeReply::Status(USB_RAW_STATUS_FAILED)},
//       {"CONTROL_TRANSFER request_type=0x21 request=0x09 value=0x0302 index=0x0000 length=2 data=02 02",
//        FakeReply::Ok()},
//   });
//   FakeNodeFactory factory(&fake);          // every open gets a node of this script
//   USBDevice device("/dev/bus/usb/0/1");
//   EXPECT_TRUE(fake.Done());
//
// Rows are taken in order. A row whose request ends in '*' matches every request that begins
// with the text before it. A request that does not match the next row (or comes after the
// last) is a gtest failure that shows the expected row, the request and a hex dump of the
// record, and is answered with a failed call (-EIO) without consuming a row. After the last
// row, requests that match IdleAfterLast's pattern wait instead (in platform::wait_until slices,
// so kill_thread ends them with -EINTR) and are not failures: a polling thread can run past
// the script.
//
// Threads: the script's methods and its nodes' Ioctl may be called from any thread; one mutex
// guards the script and is never held while waiting. Ioctl blocks only for idle requests.
#pragma once

#include <UsbRawDriver.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct FakeReply {
	int result = 0;             // what Ioctl returns: 0, or a negative errno (the call fails)
	uint32 status = 0;          // the status word (the version word for GET_VERSION)
	std::vector<uint8> data;    // copied into the record's buffer (never past its size)
	bool setLength = true;      // write the length field back (commands that have one out)
	uint32 length = 0xffffffff; // the length written back; all ones: the bytes copied, or
	                            // (no bytes in the reply) the length field left as asked

	static FakeReply Ok() { return FakeReply(); }
	static FakeReply Version(uint32 version);
	// Success with these bytes in the buffer (descriptors, IN transfers, strings).
	static FakeReply Data(std::vector<uint8> bytes);
	// Success with these bytes, but claiming length as the delivered count.
	static FakeReply DataWithLength(std::vector<uint8> bytes, uint32 length);
	// The call is taken but the status word is not 0.
	static FakeReply Status(uint32 status);
	// The call itself fails with -error (the status word is still written as 1).
	static FakeReply CallFails(int error);
};

struct FakeRow {
	std::string request;
	FakeReply reply;
};

class FakeRawNode {
public:
	explicit FakeRawNode(std::vector<FakeRow> rows = {});
	~FakeRawNode();
	FakeRawNode(const FakeRawNode&) = delete;
	FakeRawNode& operator=(const FakeRawNode&) = delete;

	void Add(const std::string& request, const FakeReply& reply);
	void IdleAfterLast(const std::string& pattern);

	// A node over this script, for a node factory. The script must outlive it.
	std::unique_ptr<platform::usbraw::Node> NewNode();

	// Every row was used.
	bool Done() const;
	size_t Remaining() const;
	// The requests received so far, as describe_request writes them.
	std::vector<std::string> Received() const;

	// For the nodes.
	int Answer(uint32 command, usb_raw_request* request);

private:
	mutable std::mutex fLock;
	std::vector<FakeRow> fRows;
	size_t fNext = 0;
	std::string fIdlePattern;
	std::vector<std::string> fReceived;
};

// While it exists, every usb_raw_open gets a node of the script (restores the default on
// destruction). With onlyPath set, other paths open as they would without a factory.
class FakeNodeFactory {
public:
	explicit FakeNodeFactory(FakeRawNode* script, const std::string& onlyPath = "");
	~FakeNodeFactory();
	FakeNodeFactory(const FakeNodeFactory&) = delete;
	FakeNodeFactory& operator=(const FakeNodeFactory&) = delete;
};

// The bytes of a record as "00 01 ..." in rows of 16 (for failure messages).
std::string hex_dump(const void* data, size_t length);
