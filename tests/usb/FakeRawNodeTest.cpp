// The scripted fake node that other tests build on: a request that does not match its row is a
// failure that shows the record, and idle requests past the script wait until killed.
#include "FakeRawNode.h"

#include <OS.h>
#include <UsbRawDriver.h>
#include <fcntl.h>
#include <usb_raw.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// A request that does not match returns -1 with EIO and leaves its row in place, so the right
// request can still use that row. Once the single row is used up, a further request is a failure
// as well.
TEST(FakeRawNode, AMismatchFailsWithTheRowTheRequestAndTheRecord)
{
	FakeRawNode fake({{"SET_CONFIGURATION config_index=1", FakeReply::Ok()}});
	FakeNodeFactory factory(&fake);
	int handle = usb_raw_open("/dev/bus/usb/0/1", O_RDWR);
	ASSERT_GE(handle, 0);
	usb_raw_request request = {};
	request.config_set.config_index = 2;
	int result = 0;
	// The macro turns the expected failure into a pass and searches for this text as a substring,
	// so the record's remaining bytes need no listing. The wrong index 2 shows as the ninth byte
	// of the record.
	EXPECT_NONFATAL_FAILURE(
	    result = usb_raw_ioctl(handle, USB_RAW_COMMAND_SET_CONFIGURATION, &request, sizeof(request)),
	    "unexpected raw USB request (row 0)\n"
	    "  expected: SET_CONFIGURATION config_index=1\n"
	    "  got:      SET_CONFIGURATION config_index=2\n"
	    "  record:\n"
	    "00 00 00 00 00 00 00 00 02 00 00 00");
	EXPECT_EQ(result, -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_FALSE(fake.Done()); // the row is still there
	request.config_set.config_index = 1;
	EXPECT_EQ(usb_raw_ioctl(handle, USB_RAW_COMMAND_SET_CONFIGURATION, &request, sizeof(request)), 0);
	EXPECT_TRUE(fake.Done());
	EXPECT_NONFATAL_FAILURE(usb_raw_ioctl(handle, USB_RAW_COMMAND_GET_VERSION, &request, sizeof(request)),
	                        "expected: (no more rows)\n  got:      GET_VERSION");
	usb_raw_close(handle);
	// Requests that failed to match are kept here too, in the order they came.
	EXPECT_EQ(fake.Received(), (std::vector<std::string>{"SET_CONFIGURATION config_index=2",
	                                                     "SET_CONFIGURATION config_index=1", "GET_VERSION"}));
}

TEST(FakeRawNode, WildcardRowsAndRepliesThatFillTheRecord)
{
	// The first row matches interface 0 alone; the other two take an interrupt transfer on any
	// interface. The first has five bytes for a buffer of four.
	FakeRawNode fake({{"INTERRUPT_TRANSFER interface_index=0 *", FakeReply::Data({1, 2, 3, 4, 5})},
	                  {"INTERRUPT_TRANSFER *", FakeReply::DataWithLength({9}, 7)},
	                  {"INTERRUPT_TRANSFER *", FakeReply::Status(USB_RAW_STATUS_TIMEOUT)}});
	FakeNodeFactory factory(&fake);
	int handle = usb_raw_open("/dev/bus/usb/0/1", O_RDWR);
	uint8 data[4] = {};
	usb_raw_request request = {};
	request.transfer.data = data;
	request.transfer.length = 4;
	EXPECT_EQ(usb_raw_ioctl(handle, USB_RAW_COMMAND_INTERRUPT_TRANSFER, &request, sizeof(request)), 0);
	EXPECT_EQ(request.transfer.length, 4u); // never past the buffer
	EXPECT_EQ(data[3], 4);
	// Interface 3 is taken by a wildcard row, which gives one byte but reports length 7:
	// DataWithLength sets the length apart from its data.
	request.transfer.interface_index = 3;
	EXPECT_EQ(usb_raw_ioctl(handle, USB_RAW_COMMAND_INTERRUPT_TRANSFER, &request, sizeof(request)), 0);
	EXPECT_EQ(request.transfer.length, 7u);
	EXPECT_EQ(data[0], 9);
	EXPECT_EQ(usb_raw_ioctl(handle, USB_RAW_COMMAND_INTERRUPT_TRANSFER, &request, sizeof(request)), 0);
	EXPECT_EQ(request.transfer.status, USB_RAW_STATUS_TIMEOUT);
	usb_raw_close(handle);
	EXPECT_TRUE(fake.Done());
}

struct Poller {
	int handle;
	// Starts at 1, neither the -1 expected below nor the 0 of a successful call, so an unwritten
	// result shows.
	std::atomic<int> result{1};
	static int32 run(void* data)
	{
		Poller* self = static_cast<Poller*>(data);
		uint8 buffer[8];
		usb_raw_request request = {};
		request.transfer.data = buffer;
		request.transfer.length = 8;
		self->result =
		    usb_raw_ioctl(self->handle, USB_RAW_COMMAND_INTERRUPT_TRANSFER, &request, sizeof(request));
		return 0;
	}
};

TEST(FakeRawNode, IdleRequestsPastTheScriptWaitUntilKilled)
{
	FakeRawNode fake;
	fake.IdleAfterLast("INTERRUPT_TRANSFER *");
	FakeNodeFactory factory(&fake);
	Poller poller{usb_raw_open("/dev/bus/usb/0/1", O_RDWR)};
	thread_id thread = spawn_thread(Poller::run, "poller", B_NORMAL_PRIORITY, &poller);
	ASSERT_EQ(resume_thread(thread), B_OK);
	// The request is recorded before it starts to wait, so a nonempty list means the thread has
	// reached the node. The limit is 10000 times 1 ms, about ten seconds.
	for (int i = 0; i < 10000 && fake.Received().empty(); i++) // hang guard only
		snooze(1000);
	EXPECT_EQ(fake.Received().size(), 1u);
	// kill_thread comes back after the thread has ended, so the result is final and poller, on
	// this stack, is no longer used.
	EXPECT_EQ(kill_thread(thread), B_OK);
	EXPECT_EQ(poller.result.load(), -1);
	usb_raw_close(poller.handle);
}

} // namespace
