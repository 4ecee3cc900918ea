// Model recognition and the switch into tablet mode, on virtual devices.
#include <Configuration.h>
#include <Device.h>
#include <UsbRawDriver.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ReferenceModel.h"
#include "RequestRecorder.h"
#include "TabletFiles.h"
#include "TabletTestAccess.h"
#include "TestTablets.h"

namespace {

// Every supported model is bound with the independent model's row for its product: extent,
// report family and length, thresholds (as that model computes them) and name.
class SupportedModel : public ::testing::TestWithParam<TestTablet> {};

TEST_P(SupportedModel, GetsItsRow)
{
	// Every expectation below is taken from the independent model, so without an interpreter there
	// is nothing to compare with and the case is skipped instead of failing.
	if (!reference_model_available())
		GTEST_SKIP() << "no Python interpreter for the independent model";
	std::vector<ReferenceModelRow> rows = reference_models();
	const ReferenceModelRow* row = find_reference_model(rows, GetParam().product);
	// ASSERT ends the case here, because row is dereferenced for every expected value below.
	ASSERT_NE(row, nullptr) << "the independent model does not know this product";

	TabletFile file(TabletFile::Ids(0x056A, GetParam().product));
	USBDevice device(file.Path());
	ASSERT_EQ(device.InitCheck(), B_OK);

	// Declared after file and device, so it is destroyed first: a bound tablet holds a pointer to
	// the caller's device, which has to stay valid for as long as the tablet is bound.
	WacomTablet tablet(nullptr);
	EXPECT_EQ(tablet.SetTo(&device), B_OK);
	TabletState state = WacomTabletTestAccess::State(tablet);
	EXPECT_EQ(state.device, &device);
	EXPECT_EQ(state.maxX, row->maxX);
	EXPECT_EQ(state.maxY, row->maxY);
	EXPECT_EQ(state.dataMode, row->family);
	EXPECT_EQ(state.dataBytes, row->length);
	EXPECT_EQ(state.jitterX, row->jitterX);
	EXPECT_EQ(state.jitterY, row->jitterY);
	// SetTo only binds the tablet. It starts no polling, and the thread id keeps its unset value
	// of -1.
	EXPECT_FALSE(state.polling);
	EXPECT_EQ(state.threadID, -1);
	// Compares pointers: binding has made the device's own configuration 0 the current one.
	EXPECT_EQ(device.ActiveConfiguration(), device.ConfigurationAt(0));

	char* name = nullptr;
	WacomTabletTestAccess::GetName(tablet, device, &name);
	ASSERT_NE(name, nullptr);
	EXPECT_EQ(std::string(name), row->name);
}

INSTANTIATE_TEST_SUITE_P(Models, SupportedModel, ::testing::ValuesIn(test_tablets()),
                         [](const auto& info) { return test_tablet_name(info.param); });

// The tests' list of tablets and the independent model know the same products.
TEST(SupportedModels, TheTestsKnowEveryModelOfTheIndependentModel)
{
	if (!reference_model_available())
		GTEST_SKIP() << "no Python interpreter for the independent model";
	std::vector<uint16> reference;
	for (const ReferenceModelRow& row : reference_models())
		reference.push_back(row.product);
	std::vector<uint16> tested;
	for (const TestTablet& tablet : test_tablets())
		tested.push_back(tablet.product);
	// Vector equality also compares order and repeats, so a new model has to be added at the same
	// position in both lists.
	EXPECT_EQ(tested, reference);
}

// A vendor and product pair that SetTo must turn down, with the exact status it must return.
struct RefusedDevice {
	uint16 vendor;
	uint16 product;
	status_t result;
};

class RefusedModel : public ::testing::TestWithParam<RefusedDevice> {};

// Takes a snapshot of a fresh tablet's state, has SetTo refuse the device, and then checks that
// neither the tablet nor the device was changed and that the tablet cannot be started.
TEST_P(RefusedModel, LeavesTheTabletAsItWas)
{
	const RefusedDevice& refused = GetParam();
	TabletFile file(TabletFile::Ids(refused.vendor, refused.product));
	USBDevice device(file.Path());
	ASSERT_EQ(device.InitCheck(), B_OK);

	WacomTablet tablet(nullptr);
	TabletState before = WacomTabletTestAccess::State(tablet);
	EXPECT_EQ(tablet.SetTo(&device), refused.result);
	EXPECT_TRUE(WacomTabletTestAccess::State(tablet) == before);
	// A null pointer here shows that the ids are judged before any configuration is set.
	EXPECT_EQ(device.ActiveConfiguration(), nullptr) << "a refused device is not configured";

	// For char pointers EXPECT_EQ compares addresses, not text, so the check below proves that
	// GetName left the caller's pointer alone for an unknown model.
	char marker[] = "unchanged";
	char* name = marker;
	WacomTabletTestAccess::GetName(tablet, device, &name);
	EXPECT_EQ(name, marker);
	EXPECT_EQ(tablet.Start(), B_NO_INIT);
}

std::string refused_name(const ::testing::TestParamInfo<RefusedDevice>& info)
{
	// The longest result, such as vendor_056a_product_ffff, has 24 characters plus the terminator.
	// Test names may hold only letters, digits and underscores and must be unique, so each id pair
	// can be listed only once.
	char text[40];
	std::snprintf(text, sizeof(text), "vendor_%04x_product_%04x", info.param.vendor, info.param.product);
	return text;
}

// Vendor 0x056A with an unsupported product gives B_ERROR, while another vendor gives B_BAD_VALUE
// whatever the product. 0x046D with 0x0010 shows the difference: that product number binds under
// 0x056A in the tests below.
INSTANTIATE_TEST_SUITE_P(
    Models, RefusedModel,
    ::testing::Values(RefusedDevice{0x056A, 0x13, B_ERROR}, RefusedDevice{0x056A, 0x25, B_ERROR},
                      RefusedDevice{0x056A, 0x36, B_ERROR}, RefusedDevice{0x056A, 0x40, B_ERROR},
                      RefusedDevice{0x056A, 0x46, B_ERROR}, RefusedDevice{0x056A, 0x47, B_ERROR},
                      RefusedDevice{0x056A, 0x61, B_ERROR}, RefusedDevice{0x056A, 0x100, B_ERROR},
                      RefusedDevice{0x056A, 0xFFFF, B_ERROR}, RefusedDevice{0x046D, 0x0010, B_BAD_VALUE},
                      RefusedDevice{0x056B, 0x0020, B_BAD_VALUE}, RefusedDevice{0x0000, 0x0000, B_BAD_VALUE}),
    refused_name);

TEST(TabletSetTo, NullDevice)
{
	WacomTablet tablet(nullptr);
	TabletState before = WacomTabletTestAccess::State(tablet);
	EXPECT_EQ(tablet.SetTo(nullptr), B_BAD_VALUE);
	EXPECT_TRUE(WacomTabletTestAccess::State(tablet) == before);
}

TEST(TabletSetTo, DeviceThatDidNotOpen)
{
	USBDevice device("/tmp/tablet-test-no-such-device");
	ASSERT_NE(device.InitCheck(), B_OK);
	WacomTablet tablet(nullptr);
	TabletState before = WacomTabletTestAccess::State(tablet);
	// The device's own error is passed on unchanged, so the test need not know which error a
	// missing path gives.
	EXPECT_EQ(tablet.SetTo(&device), device.InitCheck());
	EXPECT_TRUE(WacomTabletTestAccess::State(tablet) == before);
}

// The model is known before the configuration is set, so its values stay; no device is bound.
TEST(TabletSetTo, ConfigurationThatCannotBeSet)
{
	// The extra line makes the request for configuration 0 fail, while opening the device still
	// succeeds.
	TabletFile file(TabletFile::Ids(0x056A, 0x42) + "X: fail set-configuration 0\n");
	USBDevice device(file.Path());
	ASSERT_EQ(device.InitCheck(), B_OK);
	WacomTablet tablet(nullptr);
	// Error codes are negative and B_OK is 0, so this accepts any failure without fixing which
	// one.
	EXPECT_LT(tablet.SetTo(&device), B_OK);
	TabletState state = WacomTabletTestAccess::State(tablet);
	// Unlike a refused model, this failure leaves a partly filled state: the extent, report family
	// and length for product 0x42 are set while device is null. Start has to go by the missing
	// device, not by the extent.
	EXPECT_EQ(state.device, nullptr);
	EXPECT_EQ(state.maxX, 20320.0f);
	EXPECT_EQ(state.maxY, 15040.0f);
	EXPECT_EQ(state.dataMode, 3u);
	EXPECT_EQ(state.dataBytes, 10);
	EXPECT_EQ(tablet.Start(), B_NO_INIT);
	EXPECT_FALSE(WacomTabletTestAccess::State(tablet).polling);
}

// A device descriptor that lists no configuration: nothing to make current, nothing to poll.
TEST(TabletSetTo, DeviceWithoutConfiguration)
{
	TabletFile file("U: 12 01 10 01 00 00 00 08 6a 05 10 00 00 01 00 00 00 00\n");
	USBDevice device(file.Path());
	ASSERT_EQ(device.InitCheck(), B_OK);
	// Confirms the precondition, so that the failing SetTo below is known to have met a device
	// with no configurations.
	ASSERT_EQ(device.CountConfigurations(), 0u);
	WacomTablet tablet(nullptr);
	EXPECT_LT(tablet.SetTo(&device), B_OK);
	EXPECT_EQ(WacomTabletTestAccess::State(tablet).device, nullptr);
	EXPECT_EQ(tablet.Start(), B_NO_INIT);
}

// The tablet is kept in whatever mode it stays in when it refuses both requests.
TEST(TabletSetTo, RefusedModeRequestsStillBind)
{
	// Created before the device and the tablet, so that it is already recording when SetTo sends
	// its requests.
	RequestRecorder recorder;
	TabletFile file(TabletFile::Ids(0x056A, 0x10) + "X: fail control 21 0b\nX: fail control 21 09\n");
	USBDevice device(file.Path());
	ASSERT_EQ(device.InitCheck(), B_OK);
	WacomTablet tablet(nullptr);
	EXPECT_EQ(tablet.SetTo(&device), B_OK);
	EXPECT_EQ(WacomTabletTestAccess::State(tablet).device, &device);
	EXPECT_EQ(device.ActiveConfiguration(), device.ConfigurationAt(0));

	std::vector<RecordedRequest> requests = recorder.Requests(USB_RAW_COMMAND_CONTROL_TRANSFER);
	// Two requests mean that the refusal of the first does not keep the second from being sent,
	// and that neither is tried again.
	ASSERT_EQ(requests.size(), 2u);
	// rfind with start position 0 can match only at the beginning, so a result of 0 means that the
	// text starts with this prefix. The remaining fields are left to the exact comparisons in
	// TabletModeRequests.
	EXPECT_EQ(requests[0].fields.rfind("CONTROL_TRANSFER request_type=0x21 request=0x0b", 0), 0u);
	EXPECT_EQ(requests[1].fields.rfind("CONTROL_TRANSFER request_type=0x21 request=0x09", 0), 0u);
	// A refusal may show in either the result or the status, so one of them is enough.
	for (const RecordedRequest& request : requests)
		EXPECT_TRUE(request.result != 0 || request.status != B_OK) << request.fields << " was refused";
}

// Binds a tablet to a device with these descriptors and returns only the requests that SetTo
// caused. It uses EXPECT because ASSERT needs a function that returns void, so callers check the
// count before they index.
std::vector<RecordedRequest> mode_requests(const std::string& descriptors)
{
	RequestRecorder recorder;
	TabletFile file(descriptors);
	USBDevice device(file.Path());
	EXPECT_EQ(device.InitCheck(), B_OK);
	// Opening the device may itself record requests. Their number is taken here and that many are
	// dropped from the front later: with 4 before SetTo and 7 after it, the last 3 are returned.
	size_t before = recorder.Requests().size();
	WacomTablet tablet(nullptr);
	EXPECT_EQ(tablet.SetTo(&device), B_OK);
	// Copied while the tablet is still bound, so nothing that its destruction might send is
	// included.
	std::vector<RecordedRequest> requests = recorder.Requests();
	requests.erase(requests.begin(), requests.begin() + (ptrdiff_t)before);
	return requests;
}

// Configuration 0 is made current, then SET_PROTOCOL (report protocol) and SET_REPORT
// (feature report 2, data 02 02) go to the tablet's interface, which takes both.
TEST(TabletModeRequests, SentToTheTabletsInterface)
{
	std::vector<RecordedRequest> requests = mode_requests(TabletFile::Ids(0x056A, 0x10));
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[0].fields, "SET_CONFIGURATION config_index=0");
	EXPECT_EQ(requests[1].fields,
	          "CONTROL_TRANSFER request_type=0x21 request=0x0b value=0x0001 index=0x0000 length=0");
	// The value joins the report type and the report id: feature is 3 and the id is 2, which gives
	// 0x0302. The length of 2 counts the data bytes.
	EXPECT_EQ(
	    requests[2].fields,
	    "CONTROL_TRANSFER request_type=0x21 request=0x09 value=0x0302 index=0x0000 length=2 data=02 02");
	for (const RecordedRequest& request : requests) {
		EXPECT_EQ(request.result, 0) << request.fields;
		EXPECT_EQ(request.status, B_OK) << request.fields;
	}
}

// SET_REPORT follows the interface number that the configuration gives; SET_PROTOCOL keeps
// index 0.
TEST(TabletModeRequests, SetReportFollowsTheInterfaceNumber)
{
	// One configuration whose one interface is numbered 3, with an interrupt IN endpoint.
	std::vector<RecordedRequest> requests =
	    mode_requests("U: 12 01 10 01 00 00 00 08 6a 05 42 00 00 01 00 00 00 01\n"
	                  "U: 09 02 19 00 01 01 00 80 32\n"
	                  "U: 09 04 03 00 01 03 01 02 00\n"
	                  "U: 07 05 81 03 0a 00 05\n");
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[1].fields,
	          "CONTROL_TRANSFER request_type=0x21 request=0x0b value=0x0001 index=0x0000 length=0");
	// Index 0x0003 is the interface number from the descriptors above. With an interface numbered
	// 0, as in the previous test, a fixed index would go unnoticed.
	EXPECT_EQ(
	    requests[2].fields,
	    "CONTROL_TRANSFER request_type=0x21 request=0x09 value=0x0302 index=0x0003 length=2 data=02 02");
	EXPECT_EQ(requests[2].status, B_OK);
}

} // namespace
