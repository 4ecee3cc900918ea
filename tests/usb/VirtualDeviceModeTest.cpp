// A virtual device behind the raw driver that starts in mouse mode (X: mouse-mode): the
// request that switches it to tablet mode and the ones that do not, the reports it sends in
// each mode, and the model's answers as the kit's records carry them (GET_REPORT echoing
// SET_REPORT, a halted endpoint, refused requests).
#include <ReplayClock.h>
#include <UsbRawDriver.h>
#include <fcntl.h>
#include <usb_raw.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "UsbTestHelpers.h"
#include "VirtualDevice.h"

using namespace usbtest;

namespace {

const char kMouseModeTablet[] = "I: 3 056a 0010\n"
                                "X: mouse-mode\n"
                                "E: 0.000000 8 02 80 10 00 20 00 00 00\n"
                                "E: 0.008000 8 02 80 11 00 21 00 00 00\n"
                                "X: after-last fail\n";

struct Node {
	int handle;

	usb_raw_request Control(uint8 requestType, uint8 request, uint16 value, uint16 index, uint16 length,
	                        void* data) const
	{
		usb_raw_request record = {};
		record.control.request_type = requestType;
		record.control.request = request;
		record.control.value = value;
		record.control.index = index;
		record.control.length = length;
		record.control.data = data;
		EXPECT_EQ(usb_raw_ioctl(handle, USB_RAW_COMMAND_CONTROL_TRANSFER, &record, sizeof(record)), 0);
		return record;
	}

	// The status word, and the bytes moved in *data.
	status_t Interrupt(Bytes* data) const
	{
		uint8 buffer[16] = {};
		usb_raw_request record = {};
		record.transfer.data = buffer;
		record.transfer.length = sizeof(buffer);
		EXPECT_EQ(usb_raw_ioctl(handle, USB_RAW_COMMAND_INTERRUPT_TRANSFER, &record, sizeof(record)), 0);
		if (record.transfer.status == 0)
			data->assign(buffer, buffer + record.transfer.length);
		return record.transfer.status;
	}
};

class VirtualDeviceMode : public testing::Test {
protected:
	void SetUp() override { platform::set_replay_clock(true); }
	void TearDown() override
	{
		platform::set_replay_clock(false);
		platform::clear_thread_clock();
	}

	Node Open(const std::string& text)
	{
		std::string path = fUsb.Plug("0/" + std::to_string(++fCount), text);
		int handle = usb_raw_open(path.c_str(), O_RDWR);
		EXPECT_GE(handle, 0);
		return Node{handle};
	}

	TestUsbRoot fUsb;
	int fCount = 0;
};

const Bytes kMouse = {0x01, 0x00, 0x00, 0x00, 0x00};
const Bytes kFirst = {0x02, 0x80, 0x10, 0x00, 0x20, 0x00, 0x00, 0x00};
const Bytes kSecond = {0x02, 0x80, 0x11, 0x00, 0x21, 0x00, 0x00, 0x00};

// What the add-on sends to switch a tablet, and requests that look like it but are not it.
struct ModeRequest {
	const char* name;
	uint16 value;
	Bytes data;
	Bytes second; // what the transfer after the request reads
};

class VirtualDeviceModeRequest : public VirtualDeviceMode, public testing::WithParamInterface<ModeRequest> {};

TEST_P(VirtualDeviceModeRequest, SendsTheMouseReportUntilTheRightRequest)
{
	Node node = Open(kMouseModeTablet);
	Bytes data;
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data, kMouse); // the first report, in mouse mode
	Bytes request = GetParam().data;
	EXPECT_EQ(
	    node.Control(0x21, 0x09, GetParam().value, 0, uint16(request.size()), request.data()).control.status,
	    0);
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data, GetParam().second);
	usb_raw_close(node.handle);
}

INSTANTIATE_TEST_SUITE_P(Requests, VirtualDeviceModeRequest,
                         testing::Values(ModeRequest{"FeatureTwoModeTwo", 0x0302, {0x02, 0x02}, kSecond},
                                         ModeRequest{"WrongModeByte", 0x0302, {0x02, 0x00}, kMouse},
                                         ModeRequest{"WrongReport", 0x0303, {0x03, 0x02}, kMouse},
                                         ModeRequest{"InputReportTwo", 0x0102, {0x02, 0x02}, kMouse}),
                         [](const testing::TestParamInfo<ModeRequest>& info) {
	                         return std::string(info.param.name);
                         });

TEST_F(VirtualDeviceMode, AFileWithoutTheLineSendsItsReportsFromTheStart)
{
	std::string text = kMouseModeTablet;
	text.erase(text.find("X: mouse-mode\n"), std::strlen("X: mouse-mode\n"));
	Node node = Open(text);
	Bytes data;
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data, kFirst);
	usb_raw_close(node.handle);
}

TEST_F(VirtualDeviceMode, TheFilesOwnMouseReportAndASwitchBack)
{
	Node node = Open("I: 3 056a 0010\n"
	                 "X: mouse-mode 01 05 fe 03 00 00 00 00\n"
	                 "E: 0.000000 8 02 80 10 00 20 00 00 00\n"
	                 "E: 0.000000 8 02 80 11 00 21 00 00 00\n"
	                 "E: 0.000000 8 02 80 12 00 22 00 00 00\n");
	Bytes data;
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data, (Bytes{0x01, 0x05, 0xfe, 0x03, 0x00, 0x00, 0x00, 0x00}));
	uint8 tablet[2] = {0x02, 0x02};
	node.Control(0x21, 0x09, 0x0302, 0, 2, tablet);
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data, kSecond);
	uint8 mouse[2] = {0x02, 0x00}; // any other mode byte is mouse mode again
	node.Control(0x21, 0x09, 0x0302, 0, 2, mouse);
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data[0], 0x01);
	usb_raw_close(node.handle);
}

TEST_F(VirtualDeviceMode, TheModelsAnswersReachTheKitsRecords)
{
	Node node = Open(kMouseModeTablet);
	// GET_REPORT reads back what SET_REPORT set, as long as the buffer allows.
	uint8 set[2] = {0x02, 0x02};
	node.Control(0x21, 0x09, 0x0302, 0, 2, set);
	uint8 got[16]; // room for the longest request below (10 bytes)
	std::memset(got, 0xee, sizeof(got));
	usb_raw_request report = node.Control(0xa1, 0x01, 0x0302, 0, 8, got);
	EXPECT_EQ(report.control.status, 0);
	EXPECT_EQ(report.control.length, 2);
	EXPECT_EQ(Bytes(got, got + 3), (Bytes{0x02, 0x02, 0x00}));
	// A refused standard request is a stall.
	EXPECT_EQ(node.Control(0x80, 0x06, 0x0600, 0, sizeof(got), got).control.status, USB_RAW_STATUS_STALLED);
	// SET_FEATURE(ENDPOINT_HALT) stalls the endpoint's transfers until CLEAR_FEATURE.
	EXPECT_EQ(node.Control(0x02, 0x03, 0, 0x81, 0, nullptr).control.status, 0);
	Bytes data;
	EXPECT_EQ(node.Interrupt(&data), USB_RAW_STATUS_STALLED);
	EXPECT_EQ(node.Control(0x02, 0x01, 0, 0x81, 0, nullptr).control.status, 0);
	ASSERT_EQ(node.Interrupt(&data), 0);
	EXPECT_EQ(data, kFirst); // the stalled transfers took no report
	usb_raw_close(node.handle);
}

} // namespace
