// The raw driver's entry points and virtual devices behind them: opening by kind of node,
// the handle table, the trace, the observer, every request and fault of a virtual device,
// the clocks, and transfers that wait (kill_thread, unplug).
#include <InputHost.h>
#include <InterfaceDefs.h>
#include <OS.h>
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <VirtualDeviceNode.h>
#include <fcntl.h>
#include <unistd.h>
#include <usb_raw.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "FakeRawNode.h"
#include "RecordingObserver.h"
#include "UsbTestHelpers.h"
#include "VirtualDevice.h"

using namespace usbtest;

namespace {

using testing_support::eventually;

// One request with its record; the helpers fill the kit's fields.
struct Raw {
	// The value usb_raw_open gave. Raw does not close it: each test calls usb_raw_close itself, so
	// a Raw can be copied or made as a temporary.
	int handle;

	// Passes the full size of the record, because the driver refuses a smaller one with EINVAL.
	// The return value is that of the call; whether the device took the request is told by the
	// status in the record.
	int Call(uint32 command, usb_raw_request* request) const
	{
		return usb_raw_ioctl(handle, command, request, sizeof(*request));
	}

	// Expects the call to succeed, so it suits a node that is still plugged in. Tests of an
	// unplugged node use Call and look at errno.
	usb_raw_request Version() const
	{
		usb_raw_request request = {};
		EXPECT_EQ(Call(USB_RAW_COMMAND_GET_VERSION, &request), 0);
		return request;
	}

	// Returns the record's status and leaves the call's own result aside. After an unplug the call
	// returns -1, yet the status reads USB_RAW_STATUS_DISCONNECTED, which is what the unplug tests
	// wait for.
	status_t Config(uint32 index, usb_configuration_descriptor* descriptor) const
	{
		usb_raw_request request = {};
		request.config.descriptor = descriptor;
		request.config.config_index = index;
		Call(USB_RAW_COMMAND_GET_CONFIGURATION_DESCRIPTOR, &request);
		return request.config.status;
	}

	status_t Interface(uint32 config, uint32 index, usb_interface_descriptor* descriptor) const
	{
		usb_raw_request request = {};
		request.interface.descriptor = descriptor;
		request.interface.config_index = config;
		request.interface.interface_index = index;
		Call(USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR, &request);
		return request.interface.status;
	}

	// The indexes count from 0 in the order of the descriptors and are not USB addresses: endpoint
	// index 0 can be address 0x81.
	status_t Endpoint(uint32 config, uint32 interface, uint32 index,
	                  usb_endpoint_descriptor* descriptor) const
	{
		usb_raw_request request = {};
		request.endpoint.descriptor = descriptor;
		request.endpoint.config_index = config;
		request.endpoint.interface_index = interface;
		request.endpoint.endpoint_index = index;
		Call(USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR, &request);
		return request.endpoint.status;
	}

	// A refused configuration is still a call that returns 0; the refusal is in the returned
	// status. A node that is gone fails the call itself, so the unplug test goes through Call
	// instead.
	status_t SetConfiguration(uint32 index) const
	{
		usb_raw_request request = {};
		request.config_set.config_index = index;
		EXPECT_EQ(Call(USB_RAW_COMMAND_SET_CONFIGURATION, &request), 0);
		return request.config_set.status;
	}

	// The control transfer's status word, and the length written back in *length.
	status_t Control(uint8 requestType, uint8 request, uint16 value, uint16 index, uint16 length, void* data,
	                 uint16* moved = nullptr) const
	{
		usb_raw_request record = {};
		record.control.request_type = requestType;
		record.control.request = request;
		record.control.value = value;
		record.control.index = index;
		record.control.length = length;
		record.control.data = data;
		// Folds the two ways to fail into one number. With ENODEV being 19 on Linux, a failed call
		// gives -1019, which cannot be mistaken for a small status word such as 3 for a stall.
		if (Call(USB_RAW_COMMAND_CONTROL_TRANSFER, &record) != 0)
			return -1000 - errno;
		// Written after a successful call even when the status is an error; a failed call leaves
		// it as it was.
		if (moved != nullptr)
			*moved = record.control.length;
		return record.control.status;
	}

	// -1000 - errno when the call fails, else the status word; *moved is the length.
	status_t Transfer(uint32 interface, uint32 endpoint, void* data, uint32 length, uint32* moved = nullptr,
	                  uint32 command = USB_RAW_COMMAND_INTERRUPT_TRANSFER) const
	{
		// Both indexes are positions within the current configuration, so the same pair can mean
		// another endpoint after SetConfiguration. The bulk command uses the same fields and
		// differs in the command code alone.
		usb_raw_request request = {};
		request.transfer.interface_index = interface;
		request.transfer.endpoint_index = endpoint;
		request.transfer.data = data;
		request.transfer.length = length;
		if (Call(command, &request) != 0)
			return -1000 - errno;
		if (moved != nullptr)
			*moved = request.transfer.length;
		return request.transfer.status;
	}
};

// Switches the replay clock on for one scope. Under it a transfer does not wait for its line's
// time but sets the calling thread's clock and modifiers from the file. The destructor also clears
// those two, or later tests on this thread would go on reading the last line's time and modifiers.
class ReplayClock {
public:
	ReplayClock() { platform::set_replay_clock(true); }
	~ReplayClock()
	{
		platform::set_replay_clock(false);
		platform::clear_thread_clock();
		platform::clear_thread_modifiers();
	}
};

// One E: line for each transfer: a full report, a short one, a failure, one that will meet too
// small a buffer, and a last short one. All stand at time 0, so none is waited for, and after-last
// fail makes a transfer past the end return instead of waiting.
const char kTablet[] = "I: 3 056a 0010\n"
                       "E: 0.000000 8 02 90 e0 04 4c 04 00 00\n"
                       "E: 0.000000 3 aa bb cc\n"
                       "E: 0.000000 error\n"
                       "E: 0.000000 8 01 02 03 04 05 06 07 08\n"
                       "E: 0.000000 2 11 22\n"
                       "X: after-last fail\n";

// Gives a test its own tree of device files. Plugging writes a text file, and opening it by its
// /dev/bus/usb path gives a virtual device that behaves as the text says.
class RawDriver : public testing::Test {
protected:
	// Plugs the node and opens it. A failed open is noted with EXPECT, since ASSERT cannot be used
	// in a function that returns a value; the test then goes on with a handle of -1. The caller
	// closes the handle.
	int Open(const std::string& contents, const std::string& node = "0/1")
	{
		std::string path = fUsb.Plug(node, contents);
		int handle = usb_raw_open(path.c_str(), O_RDWR);
		EXPECT_GE(handle, 0) << path;
		return handle;
	}

	// gtest builds a new fixture for each test, so node names such as 0/1 can be used again
	// without meeting another test's files.
	TestUsbRoot fUsb;
};

TEST_F(RawDriver, OpensRegularFilesAndRefusesOtherNodes)
{
	// Made before the first open, so that it hears the whole sequence compared at the end.
	RecordingObserver observer;
	fUsb.MakeDirectory("0/dir");
	// A link to /dev/null gives a character device among the nodes without mknod, which would need
	// privileges.
	ASSERT_EQ(::symlink("/dev/null", fUsb.HostPath("0/char").c_str()), 0);
	std::string device = fUsb.Plug("0/1", "I: 3 056a 0010\n");

	testing::internal::CaptureStderr();
	int handle = usb_raw_open(device.c_str(), O_RDWR);
	// Cleared so that the ENOENT below must come from this open.
	errno = 0;
	EXPECT_EQ(usb_raw_open("/dev/bus/usb/0/missing", O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(usb_raw_open("/dev/bus/usb/0/dir", O_RDWR), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(usb_raw_open("/dev/bus/usb/0/char", O_RDWR), -1); // the usbfs backend refuses it
	EXPECT_EQ(errno, ENODEV);
	// Ends the capture before the first ASSERT. An early return would leave it running, and gtest
	// allows one stderr capture at a time.
	std::string err = testing::internal::GetCapturedStderr();

	ASSERT_GE(handle, 0);
	EXPECT_EQ(usb_raw_close(handle), 0);
	// The first close took the handle out of use, so the second finds nothing. It also reports no
	// event: the list below has one "closed".
	EXPECT_EQ(usb_raw_close(handle), -1);
	EXPECT_EQ(errno, EBADF);

	std::string root = fUsb.Root();
	std::vector<std::string> events = observer.Events();
	ASSERT_EQ(events.size(), 5u);
	EXPECT_EQ(events[0], "opened /dev/bus/usb/0/1");
	EXPECT_EQ(events[1], "failed /dev/bus/usb/0/missing: " + root + "/0/missing: No such file or directory");
	EXPECT_EQ(events[2], "failed /dev/bus/usb/0/dir: " + root +
	                         "/0/dir: neither a virtual device file nor a USB device node");
	// rfind with position 0 tests for a prefix. The reason that follows comes from the other
	// backend, so the test asks that there is one without fixing its words.
	EXPECT_EQ(events[3].rfind("failed /dev/bus/usb/0/char: ", 0), 0u) << events[3];
	EXPECT_GT(events[3].size(), std::string("failed /dev/bus/usb/0/char: ").size());
	EXPECT_EQ(events[4], "closed /dev/bus/usb/0/1");
	// Each failure is explained once on standard error.
	EXPECT_NE(err.find("usbraw: cannot open /dev/bus/usb/0/char: "), std::string::npos) << err;
	EXPECT_NE(err.find("usbraw: cannot open /dev/bus/usb/0/dir: "), std::string::npos) << err;
}

// Counts this process's open descriptors. The iterator's own descriptor is counted too, but
// equally in each call, so two results can be compared.
size_t open_descriptors()
{
	size_t count = 0;
	for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
		count++;
	return count;
}

// Whether a thread of this process has the name.
bool thread_named(const std::string& name)
{
	// Linux lists each thread of the process as a directory here, with its name in comm. The
	// kernel cuts names to 15 characters, which "usb unplug" stays within.
	for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
		std::ifstream comm(task.path() / "comm");
		std::string line;
		// A thread may end while the directories are walked; its name then cannot be read and it
		// counts as no match.
		if (std::getline(comm, line) && line == name)
			return true;
	}
	return false;
}

// When the unplug watcher's thread cannot be made, the open fails whole, saying why, and
// keeps neither the file's descriptor nor its link: the next open starts the thread, and its
// unplug is seen.
TEST_F(RawDriver, AnOpenWhoseUnplugWatcherCannotStartFailsWholeAndTheNextOneStartsIt)
{
	// The watcher's own descriptors are made with the first node it watches, and kept; its
	// thread names itself once it runs.
	int first = Open("I: 3 056a 0010\n", "0/3");
	ASSERT_TRUE(eventually([] { return thread_named("usb unplug"); }));
	usb_raw_close(first);
	// Made after the first node was closed, so its list holds nothing but the refused open.
	RecordingObserver observer;
	std::string refusedPath = fUsb.Plug("0/1", "I: 3 056a 0010\n");
	// The watcher's thread ends once the last node it watched is closed.
	ASSERT_TRUE(eventually([] { return !thread_named("usb unplug"); }));
	// Counted once the watcher's thread is gone and its lasting descriptors exist, so any
	// difference after the refused open would be something that open kept.
	size_t before = open_descriptors();
	platform::usbraw::fail_unplug_thread_start(true);
	testing::internal::CaptureStderr();
	errno = 0;
	int refused = usb_raw_open(refusedPath.c_str(), O_RDWR);
	// Saved at once, because reading back the captured text does file work that may change errno.
	int error = errno;
	std::string err = testing::internal::GetCapturedStderr();
	// Switched off before the checks, so that a failed ASSERT cannot leave thread starts failing
	// for later tests.
	platform::usbraw::fail_unplug_thread_start(false);
	EXPECT_EQ(refused, -1);
	EXPECT_EQ(error, EAGAIN);
	EXPECT_EQ(open_descriptors(), before);
	// Compares the whole text, so a second message about the same failure would be noticed too.
	EXPECT_EQ(err, "usbraw: cannot open /dev/bus/usb/0/1: no more threads: a limit of this process\n");
	ASSERT_EQ(observer.Events().size(), 1u);
	EXPECT_EQ(observer.Events()[0], "failed /dev/bus/usb/0/1: no more threads: a limit of this process");

	Raw node{Open("I: 3 056a 0010\n", "0/2")};
	EXPECT_TRUE(eventually([] { return thread_named("usb unplug"); }));
	ASSERT_TRUE(fUsb.Unplug("0/2"));
	usb_configuration_descriptor config;
	// No other request or transfer touches the node, so the new watcher thread has to notice the
	// removal. It does so some time after the file is gone, hence the polling.
	EXPECT_TRUE(eventually([&] { return node.Config(0, &config) == USB_RAW_STATUS_DISCONNECTED; }));
	usb_raw_close(node.handle);
}

TEST_F(RawDriver, MalformedFileFailsToOpenWithFileLineAndReason)
{
	RecordingObserver observer;
	std::string path = fUsb.Plug("0/2", "I: 3 056a 0010\nE: 0.000000 2 00\n");
	testing::internal::CaptureStderr();
	EXPECT_EQ(usb_raw_open(path.c_str(), O_RDWR), -1);
	std::string err = testing::internal::GetCapturedStderr();
	std::string expected = fUsb.HostPath("0/2") + ":2: E: line announces 2 bytes but 1 follow";
	// A parse error is written as file, line and reason alone, without the "usbraw: cannot open"
	// that other failed opens begin with. The observer gets the same text after the node's path.
	EXPECT_EQ(err, expected + "\n");
	EXPECT_EQ(observer.Events(), (std::vector<std::string>{"failed /dev/bus/usb/0/2: " + expected}));
}

TEST_F(RawDriver, RefusesBadHandlesAndRecordSizes)
{
	Raw raw{Open("I: 3 056a 0010\n")};
	usb_raw_request request = {};
	// The refusals run from the record's size and its pointer to the handle and the command, each
	// with its own errno or, for the command, EINVAL again.
	EXPECT_EQ(usb_raw_ioctl(raw.handle, USB_RAW_COMMAND_GET_VERSION, &request, sizeof(request) - 1), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(usb_raw_ioctl(raw.handle, USB_RAW_COMMAND_GET_VERSION, nullptr, sizeof(request)), -1);
	EXPECT_EQ(errno, EFAULT);
	// A number far from the one handle opened here, so it names no open node.
	EXPECT_EQ(usb_raw_ioctl(raw.handle + 1000, USB_RAW_COMMAND_GET_VERSION, &request, sizeof(request)), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(usb_raw_ioctl(raw.handle, 0x7777, &request, sizeof(request)), -1);
	EXPECT_EQ(errno, EINVAL);
	// The refused calls have left the handle usable. Without an X: version line the node answers
	// 0x0015.
	EXPECT_EQ(raw.Version().version.version, 0x0015u);
	usb_raw_close(raw.handle);
	EXPECT_EQ(usb_raw_ioctl(raw.handle, USB_RAW_COMMAND_GET_VERSION, &request, sizeof(request)), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(RawDriver, AnswersDescriptorsWithFaults)
{
	Bytes hid = {9, 0x21, 0x00, 0x01, 0, 1, 0x22, 41, 0};
	// The device descriptor claims three configurations while two follow, so index 2 has nothing
	// behind it. The X: lines then make one configuration, one interface and one endpoint fail,
	// each addressed by indexes from 0.
	std::string text =
	    u_line(concat({device_descriptor(3, 0x056a, 0x0043, 1, 2, 0), configuration_descriptor(2, 1),
	                   interface_descriptor(0, 2), hid, endpoint_descriptor(0x81), endpoint_descriptor(0x02),
	                   interface_descriptor(1, 1), endpoint_descriptor(0x83), configuration_descriptor(1, 2),
	                   interface_descriptor(0, 1), endpoint_descriptor(0x81)})) +
	    "S: 1 WACOM\nX: version 0x0016\nX: fail config 1\nX: fail interface 0 1\n"
	    "X: fail endpoint 0 0 1\n";
	Raw raw{Open(text)};
	EXPECT_EQ(raw.Version().version.version, 0x0016u);

	usb_device_descriptor device = {};
	usb_raw_request request = {};
	request.device.descriptor = &device;
	// A descriptor request has two results: the call returns 0 when the node answered, and the
	// status says whether the descriptor was there.
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.device.status, 0);
	EXPECT_EQ(device.product_id, 0x0043);
	EXPECT_EQ(device.num_configurations, 3);

	usb_configuration_descriptor config = {};
	EXPECT_EQ(raw.Config(0, &config), 0);
	EXPECT_EQ(config.number_interfaces, 2);
	EXPECT_NE(raw.Config(1, &config), 0); // X: fail config 1
	EXPECT_NE(raw.Config(2, &config), 0); // claimed, not there

	usb_interface_descriptor interface = {};
	EXPECT_EQ(raw.Interface(0, 0, &interface), 0);
	EXPECT_EQ(interface.num_endpoints, 2);
	EXPECT_NE(raw.Interface(0, 1, &interface), 0); // X: fail interface 0 1
	EXPECT_EQ(raw.Interface(1, 0, &interface), 0); // the failed configuration's interfaces still answer
	EXPECT_NE(raw.Interface(0, 2, &interface), 0);

	usb_endpoint_descriptor endpoint = {};
	EXPECT_EQ(raw.Endpoint(0, 0, 0, &endpoint), 0);
	EXPECT_EQ(endpoint.endpoint_address, 0x81);
	EXPECT_NE(raw.Endpoint(0, 0, 1, &endpoint), 0); // X: fail endpoint 0 0 1
	// Interface 1 of this configuration is made to fail, but its endpoints still answer: a fault
	// covers the one descriptor it names and not those below it.
	EXPECT_EQ(raw.Endpoint(0, 1, 0, &endpoint), 0);
	EXPECT_EQ(endpoint.endpoint_address, 0x83);
	EXPECT_NE(raw.Endpoint(0, 0, 2, &endpoint), 0);

	// The interface's other descriptors: the HID descriptor, cut to the buffer.
	uint8 other[16] = {};
	request = {};
	request.other.descriptor = reinterpret_cast<usb_descriptor*>(other);
	request.other.length = 4;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.other.status, 0);
	EXPECT_EQ(Bytes(other, other + 5), (Bytes{9, 0x21, 0x00, 0x01, 0}));
	// The interface has a single other descriptor, at index 0, so index 1 is past the end. The
	// call still returns 0 and the status carries the refusal.
	request.other.other_index = 1;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR, &request), 0);
	EXPECT_NE(request.other.status, 0);

	// Strings: 0 is the language list; a string is cut to the buffer and the length says so.
	uint8 string[256] = {};
	request = {};
	request.string.descriptor = reinterpret_cast<usb_string_descriptor*>(string);
	request.string.length = 255;
	// The string index is 0 from the zeroed record. The node writes back 4, the length of the
	// list, over the 255 asked for.
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.string.length, 4u);
	EXPECT_EQ(Bytes(string, string + 4), (Bytes{4, 3, 0x09, 0x04}));
	// A fill other than zero makes a write past the five bytes visible.
	std::memset(string, 0xee, sizeof(string));
	request.string.string_index = 1;
	request.string.length = 5;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.string.status, 0);
	EXPECT_EQ(request.string.length, 5u);
	// WACOM takes 2 + 5 * 2 = 12 bytes. The first byte keeps that full length although five bytes
	// are delivered, and the sixth byte of the buffer keeps its fill.
	EXPECT_EQ(Bytes(string, string + 6), (Bytes{12, 3, 'W', 0, 'A', 0xee}));
	request.string.string_index = 2; // no S: 2
	// Set again, because the call before wrote its result of 5 into this field.
	request.string.length = 255;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request), 0);
	EXPECT_NE(request.string.status, 0);

	// The generic descriptor request: the device, a whole configuration block, a string.
	uint8 block[128] = {};
	request = {};
	request.descriptor.type = USB_DESCRIPTOR_CONFIGURATION;
	request.descriptor.index = 0;
	request.descriptor.data = block;
	request.descriptor.length = sizeof(block);
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.descriptor.status, 0);
	// The first configuration's block is 57 bytes: itself, interface 0 with its HID descriptor and
	// two endpoints, then interface 1 with one endpoint. It comes whole, although single requests
	// for interface 1 and for the second endpoint are made to fail.
	EXPECT_EQ(request.descriptor.length, 9u + 9 + 9 + 7 + 7 + 9 + 7);
	request.descriptor.type = USB_DESCRIPTOR_DEVICE;
	request.descriptor.length = 8;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_DESCRIPTOR, &request), 0);
	EXPECT_EQ(request.descriptor.length, 8u);
	// The 18-byte device descriptor is cut to the 8 bytes asked for, and its first byte still
	// gives the full 18.
	EXPECT_EQ(Bytes(block, block + 8), (Bytes{18, 1, 0x10, 0x01, 0, 0, 0, 8}));
	request.descriptor.type = 0x22;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_DESCRIPTOR, &request), 0);
	EXPECT_NE(request.descriptor.status, 0);
	usb_raw_close(raw.handle);
}

TEST_F(RawDriver, NullBuffersFailInsteadOfBeingWritten)
{
	Raw raw{Open("I: 3 056a 0010\nS: 1 x\nE: 0.000000 2 01 02\n")};
	usb_raw_request request = {};
	// A device descriptor request without a buffer fails the call itself; the string request
	// further down returns 0 and reports the same mistake in its status.
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR, &request), -1);
	EXPECT_NE(raw.Config(0, nullptr), 0);
	EXPECT_NE(raw.Interface(0, 0, nullptr), 0);
	EXPECT_NE(raw.Endpoint(0, 0, 0, nullptr), 0);
	request = {};
	request.string.string_index = 1;
	request.string.length = 255;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request), 0);
	EXPECT_NE(request.string.status, 0);
	// Direction IN with 8 bytes to store, so the missing buffer matters here.
	EXPECT_NE(raw.Control(0xa1, 0x01, 0, 0, 8, nullptr), 0);
	EXPECT_EQ(raw.Control(0x21, 0x0a, 0, 0, 0, nullptr), 0); // no data stage: fine
	EXPECT_NE(raw.Transfer(0, 0, nullptr, 8), 0);
	usb_raw_close(raw.handle);
}

TEST_F(RawDriver, ConfigurationAndInterfaceAddressedControlTransfers)
{
	// Configuration 0 has interface 0; configuration 1 has interfaces 2 and 3.
	std::string text =
	    u_line(concat({device_descriptor(2), configuration_descriptor(1, 1), interface_descriptor(0, 1),
	                   endpoint_descriptor(0x81), configuration_descriptor(2, 2), interface_descriptor(2, 0),
	                   interface_descriptor(3, 1), endpoint_descriptor(0x82)})) +
	    "X: fail set-configuration 0\nX: fail control 21 0b\nX: after-last fail\n";
	Raw raw{Open(text)};
	uint8 data[8];
	// Filled with a value other than zero, so the zeros expected after the IN request must have
	// been written by the node.
	std::memset(data, 0x5a, sizeof(data));
	uint16 moved = 0;
	// Before a configuration is made current, the first one's interfaces count.
	EXPECT_EQ(raw.Control(0xa1, 0x01, 0x0300, 0x0000, 8, data, &moved), 0);
	EXPECT_EQ(moved, 8);
	EXPECT_EQ(Bytes(data, data + 8), Bytes(8, 0)); // an IN control transfer returns zeros
	// Interface 2 exists, but in configuration 1, which is not current yet.
	EXPECT_NE(raw.Control(0x21, 0x09, 0x0302, 0x0002, 2, data), 0);
	// The low byte of 0xff00 is 0, and interface 0 belongs to the first configuration.
	EXPECT_EQ(raw.Control(0x21, 0x09, 0x0302, 0xff00, 2, data), 0); // only the low byte counts
	// Device- and endpoint-addressed requests are not checked.
	EXPECT_EQ(raw.Control(0x00, 0x09, 0x0001, 0x0007, 0, nullptr), 0);
	EXPECT_EQ(raw.Control(0x02, 0x01, 0x0000, 0x0081, 0, nullptr), 0);
	// X: fail control 21 0b, whatever the interface.
	EXPECT_NE(raw.Control(0x21, 0x0b, 0x0000, 0x0000, 0, nullptr), 0);

	EXPECT_NE(raw.SetConfiguration(0), 0); // X: fail set-configuration 0
	// The indexes are 0 and 1, so 2 is past the end. Both refusals leave the way open for the
	// valid index that follows.
	EXPECT_NE(raw.SetConfiguration(2), 0); // no such configuration
	EXPECT_EQ(raw.SetConfiguration(1), 0);
	// Interface 0 was accepted a moment ago; with configuration 1 current, interfaces 2 and 3
	// count and 0 is refused.
	EXPECT_NE(raw.Control(0x21, 0x09, 0x0302, 0x0000, 2, data), 0);
	EXPECT_EQ(raw.Control(0x21, 0x09, 0x0302, 0x0003, 2, data, &moved), 0);
	EXPECT_EQ(moved, 2);
	// Transfers address the current configuration: interface 1, endpoint 0 is 0x82 now.
	EXPECT_EQ(raw.Transfer(0, 0, data, 8), USB_RAW_STATUS_INVALID_ENDPOINT);
	EXPECT_EQ(raw.Transfer(1, 0, data, 8), USB_RAW_STATUS_FAILED); // there, but past its (no) E: lines
	usb_raw_close(raw.handle);
}

TEST_F(RawDriver, TransfersTakeOneLinePerTransfer)
{
	RecordingObserver observer;
	// An I: line without a descriptor block is enough: the node then has one interface with one IN
	// endpoint, which is why the checks at the end find no second endpoint and no second
	// interface.
	Raw raw{Open(kTablet)};
	uint8 data[16];
	uint32 moved = 0;
	EXPECT_EQ(raw.Transfer(0, 0, data, 8, &moved), 0);
	EXPECT_EQ(moved, 8u);
	EXPECT_EQ(Bytes(data, data + 8), (Bytes{0x02, 0x90, 0xe0, 0x04, 0x4c, 0x04, 0, 0}));
	// A shorter line gives a short transfer.
	EXPECT_EQ(raw.Transfer(0, 0, data, 8, &moved), 0);
	EXPECT_EQ(moved, 3u);
	EXPECT_EQ(Bytes(data, data + 3), (Bytes{0xaa, 0xbb, 0xcc}));
	// "error" fails its transfer.
	EXPECT_EQ(raw.Transfer(0, 0, data, 8, &moved), USB_RAW_STATUS_FAILED);
	// A line longer than the transfer fails it and is used up.
	std::memset(data, 0, sizeof(data));
	// The line has 8 bytes and the buffer takes 4. Nothing is copied, not even the first four
	// bytes, and the next transfer gets the line after it.
	EXPECT_EQ(raw.Transfer(0, 0, data, 4, &moved), USB_RAW_STATUS_OVERFLOW);
	EXPECT_EQ(Bytes(data, data + 4), Bytes(4, 0));
	// Bulk and interrupt transfers draw from the same lines, in file order.
	EXPECT_EQ(raw.Transfer(0, 0, data, 8, &moved, USB_RAW_COMMAND_BULK_TRANSFER), 0);
	EXPECT_EQ(Bytes(data, data + moved), (Bytes{0x11, 0x22}));
	// After the last line: X: after-last fail, and the observer hears it once.
	EXPECT_EQ(raw.Transfer(0, 0, data, 8), USB_RAW_STATUS_FAILED);
	// Asked a second time to show that the failure lasts while the "exhausted" event in the list
	// below stays a single one.
	EXPECT_EQ(raw.Transfer(0, 0, data, 8), USB_RAW_STATUS_FAILED);
	// A missing endpoint.
	EXPECT_EQ(raw.Transfer(0, 1, data, 8), USB_RAW_STATUS_INVALID_ENDPOINT);
	EXPECT_EQ(raw.Transfer(1, 0, data, 8), USB_RAW_STATUS_INVALID_ENDPOINT);
	usb_raw_close(raw.handle);
	EXPECT_EQ(observer.Events(),
	          (std::vector<std::string>{"opened /dev/bus/usb/0/1", "exhausted /dev/bus/usb/0/1",
	                                    "closed /dev/bus/usb/0/1"}));
}

// E: lines in each spelling the format allows (the common one with single spaces, tabs, runs
// of blanks, a long time, upper-case hex, a length with leading zeros, bytes continued on later
// lines) give their own bytes and times, also right after a longer report and after an empty
// one; without an M: line the modifiers are 0.
TEST_F(RawDriver, EveryWayOfWritingAReportGivesItsBytesAndTime)
{
	// Needed because of the times in this file: in real time the transfers would wait seconds, and
	// one of them practically for ever.
	ReplayClock replay;
	Raw raw{Open("I: 3 056a 0010\n"
	             "E: 0.000010 8 02 81 8f 23 7f 0e 01 00\n"
	             "E: 000000000001.000001 2 0A Ff\n"
	             "E:\t2.000000\t3\t01 02 03\n"
	             "E: 3.000000  2  aa  bb\n"
	             "E: 4.000000 0004 01\n"
	             "02 03\n"
	             "04\n"
	             "E: 999999999999.999999 1 7f   \n"
	             "E: 6.000000 0\n"
	             "E: 7.000000 3 11 22 33\n"
	             "X: after-last fail\n")};
	struct Expected {
		Bytes bytes;
		bigtime_t time;
	};
	// Times are in microseconds: 1.000001 becomes 1 * 1000000 + 1 = 1000001. The longest, twelve
	// nines before the point and six after, gives eighteen nines, which still fits a signed 64-bit
	// value.
	const Expected expected[] = {
	    {{0x02, 0x81, 0x8f, 0x23, 0x7f, 0x0e, 0x01, 0x00}, 10},
	    {{0x0a, 0xff}, 1000001},
	    {{0x01, 0x02, 0x03}, 2000000},
	    {{0xaa, 0xbb}, 3000000},
	    {{0x01, 0x02, 0x03, 0x04}, 4000000},
	    {{0x7f}, 999999999999999999},
	    {{}, 6000000},
	    {{0x11, 0x22, 0x33}, 7000000},
	};
	for (const Expected& step : expected) {
		uint8 data[16];
		std::memset(data, 0xee, sizeof(data));
		// Neither 0 nor any length in the table, so the empty report must really write its 0.
		uint32 moved = 99;
		// Set before each transfer, so that reading 0 afterwards proves the transfer wrote the
		// modifiers and did not merely leave them.
		platform::set_thread_modifiers(9);
		EXPECT_EQ(raw.Transfer(0, 0, data, 16, &moved), 0);
		EXPECT_EQ(Bytes(data, data + moved), step.bytes);
		EXPECT_EQ(system_time(), step.time);
		EXPECT_EQ(modifiers(), 0u);
	}
	// All lines are used up, so this meets after-last fail. No buffer is needed for a length of 0.
	EXPECT_EQ(raw.Transfer(0, 0, nullptr, 0), USB_RAW_STATUS_FAILED);
	usb_raw_close(raw.handle);
}

TEST_F(RawDriver, OutEndpointsTakeEverything)
{
	// Bit 7 of address 0x02 is clear, which makes the endpoint an OUT one. The E: line is there to
	// show that its single byte does not limit what the host sends.
	Raw raw{Open(u_line(concat({device_descriptor(1), configuration_descriptor(1), interface_descriptor(0, 1),
	                            endpoint_descriptor(0x02, 2, 64)})) +
	             "E: 0.000000 1 01\n")};
	uint8 data[40] = {1, 2, 3};
	uint32 moved = 0;
	EXPECT_EQ(raw.Transfer(0, 0, data, 40, &moved, USB_RAW_COMMAND_BULK_TRANSFER), 0);
	// All 40 bytes count as sent, in one transfer.
	EXPECT_EQ(moved, 40u);
	usb_raw_close(raw.handle);
}

TEST_F(RawDriver, ReplayClockSetsTheThreadsClockAndModifiers)
{
	ReplayClock replay;
	// At 1.000000 the line from 0.500000 holds, giving 1. At 2.000000 an M: line of the very same
	// time counts already, giving 5. At 100.250000 the one from 2.000001 is the latest, giving 7.
	Raw raw{Open("I: 3 056a 0010\n"
	             "M: 0.500000 1\n"
	             "E: 1.000000 1 01\n"
	             "M: 2.000000 5\n"
	             "E: 2.000000 1 02\n"
	             "M: 2.000001 7\n"
	             "E: 100.250000 error\n"
	             "X: after-last fail\n")};
	uint8 data[8];
	struct Expected {
		status_t status;
		bigtime_t time;
		uint32 modifiers;
	};
	// The third line is an error: its transfer fails, yet it moves the clock and the modifiers
	// like a report.
	const Expected expected[] = {{0, 1000000, 1}, {0, 2000000, 5}, {USB_RAW_STATUS_FAILED, 100250000, 7}};
	for (const Expected& step : expected) {
		EXPECT_EQ(raw.Transfer(0, 0, data, 8), step.status);
		EXPECT_EQ(system_time(), step.time);
		EXPECT_EQ(modifiers(), step.modifiers);
	}
	usb_raw_close(raw.handle);

	// Before any M: line the modifiers are 0.
	Raw second{Open("I: 3 056a 0010\nE: 1.000000 1 01\nM: 3.000000 2\n", "0/2")};
	// A leftover value that the transfer has to replace with 0.
	platform::set_thread_modifiers(9);
	EXPECT_EQ(second.Transfer(0, 0, data, 8), 0);
	EXPECT_EQ(modifiers(), 0u);
	usb_raw_close(second.handle);
}

// Times need not grow: E: lines are taken in file order, each setting the clock to its own
// time, and the modifiers are those of the latest M: line at or before that time, wherever it
// stands in the file.
TEST_F(RawDriver, LinesOutOfTimeOrderKeepFileOrderAndTheirOwnTimes)
{
	ReplayClock replay;
	// The report at 2 s has M: lines from 0.5 and 2 s behind it and takes the later, 2. At 1 s
	// there is the one from 0.5 s, giving 1. At 3 s the one from 2.5 s wins, giving 4, although
	// two others follow it in the file.
	Raw raw{Open("I: 3 056a 0010\n"
	             "E: 2.000000 1 0a\n"
	             "E: 1.000000 1 0b\n"
	             "E: 3.000000 1 0c\n"
	             "M: 2.500000 4\n"
	             "M: 0.500000 1\n"
	             "M: 2.000000 2\n"
	             "X: after-last fail\n")};
	uint8 data[8];
	struct Expected {
		uint8 byte;
		bigtime_t time;
		uint32 modifiers;
	};
	const Expected expected[] = {{0x0a, 2000000, 2}, {0x0b, 1000000, 1}, {0x0c, 3000000, 4}};
	for (const Expected& step : expected) {
		EXPECT_EQ(raw.Transfer(0, 0, data, 8), 0);
		EXPECT_EQ(data[0], step.byte);
		// The second step sets the clock back from 2 s to 1 s.
		EXPECT_EQ(system_time(), step.time);
		EXPECT_EQ(modifiers(), step.modifiers);
	}
	usb_raw_close(raw.handle);
}

TEST_F(RawDriver, RealTimeDeliversTheFirstLineAtOnceAndLaterOnesNoEarlier)
{
	// Times relative to the first line: the second is due 20 ms after the first transfer.
	Raw raw{Open("I: 3 056a 0010\nE: 500.000000 1 01\nE: 500.020000 1 02\n")};
	uint8 data[8];
	// A clock left on this thread would stand still or differ from real time, and the last check
	// asks that none is set.
	platform::clear_thread_clock();
	// Taken before the first transfer, so the span measured is at least the one the driver counts
	// from.
	bigtime_t start = platform::monotonic_time();
	EXPECT_EQ(raw.Transfer(0, 0, data, 8), 0);
	EXPECT_EQ(raw.Transfer(0, 0, data, 8), 0);
	EXPECT_EQ(data[0], 2);
	// A lower bound alone: how late the thread wakes depends on the machine's load.
	EXPECT_GE(platform::monotonic_time() - start, 20000);
	EXPECT_FALSE(platform::thread_clock_set()); // real time leaves the thread's clock alone
	usb_raw_close(raw.handle);
}

// Runs two transfers on a thread of its own: the first is served at once, the second waits until a
// test ends it by kill_thread or unplug. The test follows through the atomics and must keep the
// Waiter alive until the thread has ended.
struct Waiter {
	Raw raw;
	// The number of transfers finished. It is raised after the result is stored, so a test that
	// has seen 1 or 2 can read first or second.
	std::atomic<int> step{0};
	// Both results start at 1, which is neither success nor a folded errno, so a transfer that
	// never returned does not pass for one that did.
	std::atomic<status_t> first{1};
	std::atomic<status_t> second{1};

	// Has the form spawn_thread asks for; the unplug tests call it from a std::thread as well.
	static int32 run(void* data)
	{
		Waiter* self = static_cast<Waiter*>(data);
		uint8 buffer[8];
		self->first = self->raw.Transfer(0, 0, buffer, 8);
		self->step = 1;
		self->second = self->raw.Transfer(0, 0, buffer, 8); // waits for a line far in the future
		self->step = 2;
		return 0;
	}
};

// Accepts a later step too, so a thread that has already run on is not missed. Step 1 tells that
// the first transfer is done, not that the second has begun to wait.
bool wait_for_step(const Waiter& waiter, int step)
{
	return eventually([&] { return waiter.step.load() >= step; });
}

TEST_F(RawDriver, KillThreadEndsAWaitingTransfer)
{
	// The first line is delivered at once and sets the zero point; the second is due 9999 s later,
	// far beyond any test run, so what ends it here is the kill.
	Waiter waiter{Raw{Open("I: 3 056a 0010\nE: 0.000000 1 01\nE: 9999.000000 1 02\n")}};
	thread_id thread = spawn_thread(Waiter::run, "waiter", B_NORMAL_PRIORITY, &waiter);
	ASSERT_GT(thread, 0);
	ASSERT_EQ(resume_thread(thread), B_OK);
	ASSERT_TRUE(wait_for_step(waiter, 1));
	EXPECT_EQ(kill_thread(thread), B_OK); // returns once the thread has ended
	EXPECT_EQ(waiter.first.load(), 0);
	// The waiting call returns -1 with EINTR, which Transfer folds to -1004, as EINTR is 4 on
	// Linux.
	EXPECT_EQ(waiter.second.load(), -1000 - EINTR);
	// The thread went on after the interrupted transfer and reached its own end: the kill wakes
	// the wait and does not tear the thread down in the middle of run.
	EXPECT_EQ(waiter.step.load(), 2);
	usb_raw_close(waiter.raw.handle);
}

TEST_F(RawDriver, KillThreadEndsATransferWaitingPastTheLastLine)
{
	RecordingObserver observer;
	// Without an X: after-last line, a transfer past the last E: line waits with no time to wait
	// for.
	Waiter waiter{Raw{Open("I: 3 056a 0010\nE: 0.000000 1 01\n")}};
	thread_id thread = spawn_thread(Waiter::run, "waiter", B_NORMAL_PRIORITY, &waiter);
	ASSERT_EQ(resume_thread(thread), B_OK);
	// The event comes when a transfer finds no more lines, so it marks the second transfer better
	// than step 1 would.
	ASSERT_TRUE(observer.WaitFor("exhausted /dev/bus/usb/0/1"));
	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(waiter.second.load(), -1000 - EINTR);
	usb_raw_close(waiter.raw.handle);
}

TEST_F(RawDriver, UnplugEndsAWaitingTransferAndEveryLaterRequest)
{
	// The far second line keeps the transfer waiting, so its end must come from the removal of the
	// file.
	Waiter waiter{Raw{Open("I: 3 056a 0010\nE: 0.000000 1 01\nE: 9999.000000 1 02\n")}};
	std::thread thread([&] { Waiter::run(&waiter); });
	ASSERT_TRUE(wait_for_step(waiter, 1));
	ASSERT_TRUE(fUsb.Unplug("0/1"));
	bool ended = wait_for_step(waiter, 2);
	EXPECT_TRUE(ended);
	if (!ended) {
		thread.detach(); // hang guard: the test has failed already
		return;
	}
	thread.join();
	EXPECT_EQ(waiter.second.load(), -1000 - ENODEV);
	// GET_VERSION is asked because it touches neither a descriptor nor a transfer; on a removed
	// node even this fails.
	usb_raw_request request = {};
	EXPECT_EQ(waiter.raw.Call(USB_RAW_COMMAND_GET_VERSION, &request), -1);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(waiter.raw.Control(0x21, 0x0a, 0, 0, 0, nullptr), -1000 - ENODEV);
	usb_raw_close(waiter.raw.handle);
}

// Unplug is noticed by the watcher from an inotify event on the node's file, or, for a file
// that has no watch, by its periodic check of the link count: both end a waiting transfer
// and fail the node's later requests.
struct UnplugCase {
	// Becomes the last part of the test's name, so it has to be unique and made of letters and
	// digits.
	const char* name;
	bool events;        // the file has an inotify watch
	const char* device; // its second transfer waits: for a far line, or past the last one
};

// Runs each of its tests once for every way of noticing an unplug, on top of the device tree of
// RawDriver.
class RawDriverUnplug : public RawDriver, public testing::WithParamInterface<UnplugCase> {
protected:
	// Runs before the test body, so the choice holds before the first node is opened. TearDown
	// puts events back on, since the switch outlives the fixture.
	void SetUp() override { platform::usbraw::set_unplug_events(GetParam().events); }
	void TearDown() override { platform::usbraw::set_unplug_events(true); }
};

TEST_P(RawDriverUnplug, EndsAWaitingTransferAndEveryLaterRequest)
{
	Waiter waiter{Raw{Open(GetParam().device)}};
	std::thread thread([&] { Waiter::run(&waiter); });
	ASSERT_TRUE(wait_for_step(waiter, 1));
	ASSERT_TRUE(fUsb.Unplug("0/1"));
	bool ended = wait_for_step(waiter, 2);
	EXPECT_TRUE(ended);
	if (!ended) {
		thread.detach(); // hang guard: the test has failed already
		return;
	}
	thread.join();
	EXPECT_EQ(waiter.first.load(), 0);
	EXPECT_EQ(waiter.second.load(), -1000 - ENODEV);
	usb_configuration_descriptor config;
	// The same unplugged node seen both ways: Config reads the status in the record, Transfer
	// below the errno of the call.
	EXPECT_EQ(waiter.raw.Config(0, &config), USB_RAW_STATUS_DISCONNECTED);
	uint8 data[8];
	EXPECT_EQ(waiter.raw.Transfer(0, 0, data, 8), -1000 - ENODEV);
	usb_raw_close(waiter.raw.handle);
}

TEST_P(RawDriverUnplug, FailsTheRequestsOfAnIdleNode)
{
	// Two nodes, so that each way of noticing gets its own: the first is left to the watcher, the
	// second is asked to set a configuration.
	Raw idle{Open(GetParam().device, "0/1")};
	Raw configured{Open(GetParam().device, "0/2")};
	usb_configuration_descriptor config;
	// Shows that the node answers before the unplug, so the later DISCONNECTED is a change and no
	// lasting fault.
	ASSERT_EQ(idle.Config(0, &config), USB_RAW_STATUS_SUCCESS);
	ASSERT_TRUE(fUsb.Unplug("0/1"));
	ASSERT_TRUE(fUsb.Unplug("0/2"));
	// Nothing waits on the first node: the watcher marks it by itself.
	EXPECT_TRUE(eventually([&] { return idle.Config(0, &config) == USB_RAW_STATUS_DISCONNECTED; }));
	usb_raw_request request = {};
	EXPECT_EQ(idle.Call(USB_RAW_COMMAND_GET_VERSION, &request), -1);
	EXPECT_EQ(errno, ENODEV);
	// Setting a configuration looks at the link count itself: it fails at once.
	request = {};
	request.config_set.config_index = 0;
	EXPECT_EQ(configured.Call(USB_RAW_COMMAND_SET_CONFIGURATION, &request), -1);
	EXPECT_EQ(errno, ENODEV);
	// The call fails with ENODEV and the record is filled in as well, so callers that look at
	// either one learn of the unplug.
	EXPECT_EQ(request.config_set.status, USB_RAW_STATUS_DISCONNECTED);
	usb_raw_close(idle.handle);
	usb_raw_close(configured.handle);
}

// Two nodes on one file share its watch: closing one keeps the other's, and removing one of
// two links is no unplug.
TEST_P(RawDriverUnplug, OnlyTheLastLinkOfASharedFileUnplugs)
{
	Waiter waiter{Raw{Open(GetParam().device, "0/1")}};
	// A hard link: both names lead to one file, whose link count goes from 1 to 2.
	ASSERT_EQ(::link(fUsb.HostPath("0/1").c_str(), fUsb.HostPath("0/2").c_str()), 0);
	int other = usb_raw_open(TestUsbRoot::BePath("0/2").c_str(), O_RDWR);
	ASSERT_GE(other, 0);
	// Closed before the waiting begins. If this close took the shared watch away, the unplug of
	// 0/1 below would go unnoticed in the event mode.
	EXPECT_EQ(usb_raw_close(other), 0);
	std::thread thread([&] { Waiter::run(&waiter); });
	ASSERT_TRUE(wait_for_step(waiter, 1));
	// The count falls from 2 to 1, so the file still has a name and the node must go on answering.
	ASSERT_TRUE(fUsb.Unplug("0/2"));
	usb_configuration_descriptor config;
	EXPECT_EQ(waiter.raw.Config(0, &config), USB_RAW_STATUS_SUCCESS);
	platform::wait_until(platform::monotonic_time() + 30000); // past a periodic check
	EXPECT_EQ(waiter.step.load(), 1);                         // still waiting
	// Now the count reaches 0, which is the unplug.
	ASSERT_TRUE(fUsb.Unplug("0/1"));
	bool ended = wait_for_step(waiter, 2);
	EXPECT_TRUE(ended);
	if (!ended) {
		thread.detach();
		return;
	}
	thread.join();
	EXPECT_EQ(waiter.second.load(), -1000 - ENODEV);
	usb_raw_close(waiter.raw.handle);
}

// Two ways of noticing times two kinds of waiting give four cases. The last argument names each by
// its text, so a failure reads EventsFarLine and not a number.
INSTANTIATE_TEST_SUITE_P(
    Modes, RawDriverUnplug,
    testing::Values(
        UnplugCase{"EventsFarLine", true, "I: 3 056a 0010\nE: 0.000000 1 01\nE: 9999.000000 1 02\n"},
        UnplugCase{"EventsPastLast", true, "I: 3 056a 0010\nE: 0.000000 1 01\n"},
        UnplugCase{"PeriodicFarLine", false, "I: 3 056a 0010\nE: 0.000000 1 01\nE: 9999.000000 1 02\n"},
        UnplugCase{"PeriodicPastLast", false, "I: 3 056a 0010\nE: 0.000000 1 01\n"}),
    [](const testing::TestParamInfo<UnplugCase>& info) { return std::string(info.param.name); });

// Opening and closing other nodes changes the handle table while a transfer runs on the reader's
// handle; neither may disturb the other.
TEST_F(RawDriver, TransferOnOneHandleWhileAnotherCloses)
{
	std::string lines = "I: 3 056a 0010\n";
	// i % 10 keeps the value to one digit, so with the 0 before it each line has one two-digit
	// byte. All are due at time 0 and keep the reader busy without waiting.
	for (int i = 0; i < 200; i++)
		lines += "E: 0.000000 1 0" + std::to_string(i % 10) + "\n";
	// Ends the reader's loop: the transfer after the last line fails. Without it that transfer
	// would wait and the join below would not return.
	lines += "X: after-last fail\n";
	Raw reader{Open(lines, "0/1")};
	std::atomic<int> delivered{0};
	std::thread thread([&] {
		uint8 data[8];
		while (reader.Transfer(0, 0, data, 8) == 0)
			delivered++;
	});
	for (int i = 0; i < 50; i++) {
		int other = Open("I: 3 056a 0011\n", "1/" + std::to_string(i));
		EXPECT_EQ(Raw{other}.Version().version.version, 0x0015u);
		EXPECT_EQ(usb_raw_close(other), 0);
	}
	thread.join();
	// Exactly one transfer for each line: none lost and none given twice while the table changed.
	EXPECT_EQ(delivered.load(), 200);
	usb_raw_close(reader.handle);
}

// --- The trace -------------------------------------------------------------------------

// Captures the trace of the test's thread, whose clock stands at 12.345678 s (each line
// begins with that time).
class Trace {
public:
	// The clock is set first so that the first traced line already has the fixed time, and the
	// capture starts last, before any request of the test.
	Trace()
	{
		platform::set_thread_clock(12345678);
		platform::usbraw::set_trace(true);
		testing::internal::CaptureStderr();
	}
	// Repeats the switch-off for a test that leaves early without calling Take; otherwise later
	// tests would be traced too.
	~Trace()
	{
		platform::usbraw::set_trace(false);
		platform::clear_thread_clock();
	}
	// Ends the capture and the trace and gives the text, so it is called once, after the last
	// request that should appear.
	std::string Take()
	{
		std::string text = testing::internal::GetCapturedStderr();
		platform::usbraw::set_trace(false);
		return text;
	}
};

TEST_F(RawDriver, TraceWritesOneLinePerRequest)
{
	// The string "Wa" takes 2 + 2 * 2 = 6 bytes, the length its trace line shows. The X: line
	// makes the first IN control request stall.
	std::string path =
	    fUsb.Plug("0/1", "I: 3 056a 0010\nS: 1 Wa\nE: 0.000000 2 02 90\nX: fail control a1 01\n");
	Trace trace;
	Raw raw{usb_raw_open(path.c_str(), O_RDWR)};
	raw.Version();
	usb_configuration_descriptor config;
	raw.Config(0, &config);
	// There is no configuration 4, so the line shows a status with its name and no descriptor
	// bytes.
	raw.Config(4, &config);
	uint8 string[16];
	usb_raw_request request = {};
	request.string.descriptor = reinterpret_cast<usb_string_descriptor*>(string);
	request.string.string_index = 1;
	request.string.length = 255;
	raw.Call(USB_RAW_COMMAND_GET_STRING_DESCRIPTOR, &request);
	raw.SetConfiguration(0);
	uint8 report[2] = {0x02, 0x02};
	// Data sent to the device is written before the arrow, with the request; data read from it
	// comes after the arrow, with the answer.
	raw.Control(0x21, 0x09, 0x0302, 0x0000, 2, report);
	uint8 in[4];
	// This one stalls, so its line ends with the status and shows neither length nor data.
	raw.Control(0xa1, 0x01, 0x0100, 0x0000, 4, in);
	raw.Control(0x80, 0x06, 0x0100, 0x0000, 3, in);
	uint8 data[8];
	raw.Transfer(0, 0, data, 8);
	usb_raw_close(raw.handle);
	// A failed open leaves two lines: the plain message that appears without a trace as well, and
	// the traced one with the time.
	usb_raw_open("/dev/bus/usb/0/none", O_RDWR);
	std::string text = trace.Take();
	std::string host = fUsb.HostPath("0/none");
	EXPECT_EQ(
	    text,
	    "[   12.345678] usbraw: open /dev/bus/usb/0/1 -> ok\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 GET_VERSION -> version=0x0015\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 GET_CONFIGURATION_DESCRIPTOR config_index=0 -> status=0 "
	    "descriptor=09 02 22 00 01 01 00 80 32\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 GET_CONFIGURATION_DESCRIPTOR config_index=4 -> status=6 "
	    "(INVALID_CONFIGURATION)\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 GET_STRING_DESCRIPTOR string_index=1 length=255 -> status=0 "
	    "length=6 data=06 03 57 00 61 00\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 SET_CONFIGURATION config_index=0 -> status=0\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 CONTROL_TRANSFER request_type=0x21 request=0x09 "
	    "value=0x0302 "
	    "index=0x0000 length=2 data=02 02 -> status=0 length=2\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 CONTROL_TRANSFER request_type=0xa1 request=0x01 "
	    "value=0x0100 "
	    "index=0x0000 length=4 -> status=3 (STALLED)\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 CONTROL_TRANSFER request_type=0x80 request=0x06 "
	    "value=0x0100 "
	    "index=0x0000 length=3 -> status=0 length=3 data=12 01 10\n"
	    "[   12.345678] usbraw: /dev/bus/usb/0/1 INTERRUPT_TRANSFER interface_index=0 endpoint_index=0 "
	    "length=8 -> "
	    "status=0 length=2 data=02 90\n"
	    "[   12.345678] usbraw: close /dev/bus/usb/0/1\n"
	    "usbraw: cannot open /dev/bus/usb/0/none: " +
	        host +
	        ": No such file or directory\n"
	        "[   12.345678] usbraw: open /dev/bus/usb/0/none -> " +
	        host + ": No such file or directory\n");
}

TEST_F(RawDriver, TraceNamesEveryCommandAndAFailedCall)
{
	EXPECT_EQ(platform::usbraw::command_name(USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR), "GET_DEVICE_DESCRIPTOR");
	EXPECT_EQ(platform::usbraw::command_name(USB_RAW_COMMAND_GET_INTERFACE_DESCRIPTOR),
	          "GET_INTERFACE_DESCRIPTOR");
	EXPECT_EQ(platform::usbraw::command_name(USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR),
	          "GET_ENDPOINT_DESCRIPTOR");
	EXPECT_EQ(platform::usbraw::command_name(USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR), "GET_OTHER_DESCRIPTOR");
	EXPECT_EQ(platform::usbraw::command_name(USB_RAW_COMMAND_GET_DESCRIPTOR), "GET_DESCRIPTOR");
	EXPECT_EQ(platform::usbraw::command_name(USB_RAW_COMMAND_BULK_TRANSFER), "BULK_TRANSFER");
	// A code without a name is written as its number in hex.
	EXPECT_EQ(platform::usbraw::command_name(0x4003), "0x4003");

	usb_raw_request request = {};
	request.descriptor.type = 3;
	request.descriptor.index = 2;
	request.descriptor.language_id = 0x0409;
	request.descriptor.length = 255;
	// Descriptor types, indexes and languages are written in hex here, lengths in decimal.
	EXPECT_EQ(platform::usbraw::describe_request(USB_RAW_COMMAND_GET_DESCRIPTOR, request),
	          "GET_DESCRIPTOR type=0x03 index=0x02 language_id=0x0409 length=255");
	// Cleared between commands so that fields set for one cannot show up in the text of the next.
	request = {};
	request.other.config_index = 1;
	request.other.interface_index = 2;
	request.other.other_index = 3;
	request.other.length = 64;
	EXPECT_EQ(platform::usbraw::describe_request(USB_RAW_COMMAND_GET_OTHER_DESCRIPTOR, request),
	          "GET_OTHER_DESCRIPTOR config_index=1 interface_index=2 other_index=3 length=64");
	request = {};
	request.endpoint.config_index = 1;
	request.endpoint.interface_index = 2;
	request.endpoint.endpoint_index = 3;
	EXPECT_EQ(platform::usbraw::describe_request(USB_RAW_COMMAND_GET_ENDPOINT_DESCRIPTOR, request),
	          "GET_ENDPOINT_DESCRIPTOR config_index=1 interface_index=2 endpoint_index=3");

	// A failed call, through a scripted node.
	FakeRawNode fake({{"GET_DEVICE_DESCRIPTOR", FakeReply::CallFails(EIO)}});
	// While it exists, opens lead to the fake, so the path 0/7 needs no file. Declared after the
	// fake, it is also destroyed before it.
	FakeNodeFactory factory(&fake);
	Trace trace;
	Raw raw{usb_raw_open("/dev/bus/usb/0/7", O_RDWR)};
	usb_device_descriptor device;
	request = {};
	request.device.descriptor = &device;
	EXPECT_EQ(raw.Call(USB_RAW_COMMAND_GET_DEVICE_DESCRIPTOR, &request), -1);
	EXPECT_EQ(errno, EIO);
	usb_raw_close(raw.handle);
	// A call that fails has no status to show; its line gives the system's error text and the
	// errno name instead.
	EXPECT_EQ(trace.Take(),
	          "[   12.345678] usbraw: open /dev/bus/usb/0/7 -> ok\n"
	          "[   12.345678] usbraw: /dev/bus/usb/0/7 GET_DEVICE_DESCRIPTOR -> failed: Input/output "
	          "error (EIO)\n"
	          "[   12.345678] usbraw: close /dev/bus/usb/0/7\n");
	EXPECT_TRUE(fake.Done());
}

TEST_F(RawDriver, TheRealRecordingReplaysWhole)
{
	// Lets the recording run without its pauses and makes each report's time readable from
	// system_time.
	ReplayClock replay;
	RecordingObserver observer;
	std::string text = read_test_file(std::string(WACOM_FIXTURES_DIR) + "/penpartner-ft0203.hid");
	std::vector<Bytes> expected;
	std::vector<bigtime_t> times;
	std::istringstream lines(text);
	// The test reads the E: lines with a small parser of its own, so the driver's reading of the
	// file is compared with a second one and not with itself.
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("E: ", 0) != 0)
			continue;
		std::istringstream fields(line.substr(3));
		std::string time;
		int length = 0;
		fields >> time >> length;
		Bytes bytes;
		for (std::string byte; fields >> byte;)
			bytes.push_back(uint8(std::stoul(byte, nullptr, 16)));
		EXPECT_EQ(bytes.size(), size_t(length));
		expected.push_back(bytes);
		size_t point = time.find('.');
		// Seconds times a million plus the fraction read as a whole number, which is right for six
		// digits: 1.000250 gives 1000000 + 250 = 1000250.
		times.push_back(std::stoll(time.substr(0, point)) * 1000000 + std::stoll(time.substr(point + 1)));
	}
	ASSERT_EQ(expected.size(), 874u); // the recording's README counts 874 reports
	Raw raw{Open(text)};
	for (size_t i = 0; i < expected.size(); i++) {
		uint8 data[8] = {};
		uint32 moved = 0;
		// ASSERT stops at the first difference, since one report lost or doubled would shift all
		// that follow.
		ASSERT_EQ(raw.Transfer(0, 0, data, 8, &moved), 0) << "report " << i;
		ASSERT_EQ(Bytes(data, data + moved), expected[i]) << "report " << i;
		ASSERT_EQ(system_time(), times[i]) << "report " << i;
	}
	// One transfer was made for each line and none beyond, so there is no "exhausted" event;
	// "closed" is missing because the node is still open here.
	EXPECT_EQ(observer.Events(), (std::vector<std::string>{"opened /dev/bus/usb/0/1"}));
	usb_raw_close(raw.handle);
}

} // namespace
