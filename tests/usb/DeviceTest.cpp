// The USB kit: opening and its diagnostics, the descriptor tree with skipped items, strings,
// configuration and transfers, over scripted nodes (exact requests) and virtual devices.
#include <USBKit.h>
#include <UsbRawDriver.h>
#include <usb_raw.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "FakeRawNode.h"
#include "RecordingObserver.h"
#include "UsbTestHelpers.h"
#include "VirtualDevice.h"

using namespace usbtest;

namespace {

// It lies under /dev/bus/usb and ends in a digit, so the kit accepts it and does not take it for a
// hub. The event texts below spell it out again.
const char kNode[] = "/dev/bus/usb/0/1";

// Opening asks for the version, then the device descriptor. The configuration count in that
// descriptor decides what follows: with 0 these two rows are the whole script, with more the
// enumeration requests must be scripted too.
std::vector<FakeRow> open_rows(const Bytes& device)
{
	return {{"GET_VERSION", FakeReply::Version(0x0015)}, {"GET_DEVICE_DESCRIPTOR", FakeReply::Data(device)}};
}

// A device whose rows the test adds after the opening ones.
struct Scripted {
	// Declare it before the USBDevice that uses it: the device is then destroyed first, while the
	// fake node and its factory still exist.
	explicit Scripted(const Bytes& device, const std::vector<FakeRow>& more = {})
	    : fake(open_rows(device)), factory(&fake)
	{
		// The device enumerates inside its constructor, so the rows for configurations, interfaces
		// and endpoints have to be passed here. Rows for later requests can still be added through
		// fake.Add once the device is open.
		for (const FakeRow& row : more)
			fake.Add(row.request, row.reply);
	}

	// Must stay above factory: members are built in this order and destroyed in reverse, so the
	// factory never holds the address of a dead node.
	FakeRawNode fake;
	FakeNodeFactory factory;
};

// googletest allows one stderr capture at a time, so the action must not start its own. Whatever
// the action prints is compared as a whole, so keep unrelated work out of it.
std::string capture_stderr_of(const std::function<void()>& action)
{
	testing::internal::CaptureStderr();
	action();
	return testing::internal::GetCapturedStderr();
}

struct VersionCase {
	const char* name;
	FakeReply reply;
	// The complete stderr text, newline included; one additional line would fail the comparison.
	const char* line;
};

class RefusedVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(RefusedVersion, PrintsTheLineAndClosesTheNode)
{
	// Created before the device so that it sees the node being opened.
	RecordingObserver observer;
	// Scripted is not used here: its device descriptor row would never be requested, and Done()
	// would be false.
	FakeRawNode fake({{"GET_VERSION", GetParam().reply}});
	FakeNodeFactory factory(&fake);
	std::unique_ptr<USBDevice> device;
	std::string err = capture_stderr_of([&] { device = std::make_unique<USBDevice>(kNode); });
	EXPECT_EQ(err, GetParam().line);
	EXPECT_EQ(device->InitCheck(), B_ERROR);
	EXPECT_EQ(device->CountConfigurations(), 0u);
	EXPECT_EQ(device->ConfigurationAt(0), nullptr);
	EXPECT_EQ(device->Location(), nullptr);
	EXPECT_TRUE(fake.Done()); // nothing after the version request
	// The device object is still alive at this point, so the close comes from the failed opening
	// itself and not from the destructor.
	EXPECT_EQ(observer.Events(),
	          (std::vector<std::string>{"opened /dev/bus/usb/0/1", "closed /dev/bus/usb/0/1"}));
}

// The reply carries the right version although the call fails. A kit that looked only at the
// version would accept the device, so this case shows that the result of the call counts as well.
FakeReply failing_call_with_good_version()
{
	FakeReply reply = FakeReply::Version(0x0015);
	reply.result = -EIO;
	return reply;
}

// Version10015 has 0x0015 in its low 16 bits: a comparison cut to 16 bits would let it through. It
// also shows that the printed number is padded to four digits but not limited to them.
INSTANTIATE_TEST_SUITE_P(
    Kit, RefusedVersion,
    testing::Values(VersionCase{"Version0014", FakeReply::Version(0x0014),
                                "USBKit: Driver version 0x0014 != expected version 0x0015\n"},
                    VersionCase{"Version0016", FakeReply::Version(0x0016),
                                "USBKit: Driver version 0x0016 != expected version 0x0015\n"},
                    VersionCase{"Version10015", FakeReply::Version(0x10015),
                                "USBKit: Driver version 0x10015 != expected version 0x0015\n"},
                    VersionCase{"CallFailsWithVersion0015", failing_call_with_good_version(),
                                "USBKit: Device won't verify version\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused path must not lead to any request. The factory is installed for the whole loop, so a
// request for any of the four paths would show up in the fake's list.
TEST(Kit, PathsOutsideTheRawDirectoryAreNotOpened)
{
	FakeRawNode fake;
	FakeNodeFactory factory(&fake);
	// In turn: one character short of the 12-character prefix \"/dev/bus/usb\", the prefix present
	// but not at the start, nothing at all, and the prefix in another case.
	for (const char* path : {"/dev/bus/us", "/tmp/dev/bus/usb/0/1", "", "/dev/bus/USB/0/1"}) {
		std::unique_ptr<USBDevice> device;
		std::string err = capture_stderr_of([&] { device = std::make_unique<USBDevice>(path); });
		EXPECT_EQ(err, std::string("USBKit: Not a usb raw device '") + path + "'\n");
		EXPECT_EQ(device->InitCheck(), B_ERROR);
		EXPECT_EQ(device->CountConfigurations(), 0u);
		EXPECT_EQ(device->ConfigurationAt(0), nullptr);
		EXPECT_EQ(device->Location(), nullptr);
	}
	EXPECT_TRUE(fake.Received().empty());
}

// A path with the location and the hub answer the kit derives from it by counting characters, not
// by looking at the bus.
struct LocationCase {
	const char* name;
	const char* path;
	const char* location;
	bool hub;
};

class Location : public testing::TestWithParam<LocationCase> {};

TEST_P(Location, FollowsThePathAndTheHubRule)
{
	// No configurations, so the two opening rows are enough whatever the path is.
	Scripted scripted(device_descriptor(0));
	USBDevice device(GetParam().path);
	ASSERT_EQ(device.InitCheck(), B_OK);
	EXPECT_STREQ(device.Location(), GetParam().location);
	EXPECT_EQ(device.IsHub(), GetParam().hub);
	EXPECT_TRUE(scripted.fake.Done());
}

// The location is the path without its first 12 characters. If that rest ends in 'b' the device
// counts as a hub and four more characters, meant for \"/hub\", go from the end: \"/0/hub\" gives
// \"/0\", and \"/0/kb\" gives \"/\". A rest shorter than four gives an empty string. The directory
// itself ends in 'b' too, but its rest is empty, so it is no hub.
INSTANTIATE_TEST_SUITE_P(
    Kit, Location,
    testing::Values(LocationCase{"HubOfBus0", "/dev/bus/usb/0/hub", "/0", true},
                    LocationCase{"Device1OfBus0", "/dev/bus/usb/0/1", "/0/1", false},
                    LocationCase{"HubBelowADevice", "/dev/bus/usb/12/3/hub", "/12/3", true},
                    // any last b
                    LocationCase{"NameEndingInB", "/dev/bus/usb/0/kb", "/", true},
                    // shorter than four
                    LocationCase{"ShortNameEndingInB", "/dev/bus/usb/b", "", true},
                    // the 13th character is not compared
                    LocationCase{"OtherCharacterAfterUsb", "/dev/bus/usbX/2", "X/2", false},
                    LocationCase{"TheDirectoryItself", "/dev/bus/usb", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Kit, DeviceDescriptorFailureAndUnopenableNodes)
{
	TestUsbRoot usb;
	// The X: line makes the device descriptor request fail while the version request still
	// succeeds, so the opening gets past its first step and stops at the second.
	std::string failing = usb.Plug("0/1", "I: 3 056a 0010\nX: fail device-descriptor\n");
	std::unique_ptr<USBDevice> device;
	std::string err = capture_stderr_of([&] { device = std::make_unique<USBDevice>(failing.c_str()); });
	EXPECT_EQ(err, "USBKit: Device won't return device descriptor\n");
	EXPECT_EQ(device->InitCheck(), B_ERROR);

	std::string malformed = usb.Plug("0/2", "I: 3 056a 0010\nE: 0.000000 1\n");
	err = capture_stderr_of([&] { device = std::make_unique<USBDevice>(malformed.c_str()); });
	EXPECT_EQ(err, usb.HostPath("0/2") + ":2: E: line announces 1 bytes but 0 follow\n"
	                                     "USBKit: Cannot open '/dev/bus/usb/0/2'\n");
	EXPECT_EQ(device->InitCheck(), B_ERROR);
}

// Configuration 0, interface 0 of configuration 1 and endpoint 0 of its interface 1 cannot be
// read: the lists close up, the objects keep their own indexes, counts stay the descriptors'.
TEST(Kit, EnumerationSkipsUnreadableItemsAndTheyKeepTheirIndexes)
{
	FakeReply failed = FakeReply::Status(USB_RAW_STATUS_FAILED);
	// The rows follow the order of enumeration, depth first: an item's children are requested
	// right after it. Nothing is asked below an unreadable item, so configuration 0 has no
	// interface rows.
	Scripted scripted(
	    device_descriptor(2),
	    {{"GET_CONFIGURATION_DESCRIPTOR config_index=0", failed},
	     {"GET_CONFIGURATION_DESCRIPTOR config_index=1", FakeReply::Data(configuration_descriptor(2, 2))},
	     {"GET_INTERFACE_DESCRIPTOR config_index=1 interface_index=0", failed},
	     {"GET_INTERFACE_DESCRIPTOR config_index=1 interface_index=1",
	      FakeReply::Data(interface_descriptor(7, 2))},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=1 interface_index=1 endpoint_index=0", failed},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=1 interface_index=1 endpoint_index=1",
	      FakeReply::Data(endpoint_descriptor(0x82, 3, 16, 4))}});
	USBDevice device(kNode);
	ASSERT_EQ(device.InitCheck(), B_OK);
	ASSERT_TRUE(scripted.fake.Done());

	// The count is the descriptor's, not the length of the list: it says 2 while only position 0
	// holds an object. A loop up to the count must therefore expect null from ConfigurationAt, and
	// likewise from InterfaceAt and EndpointAt.
	EXPECT_EQ(device.CountConfigurations(), 2u);
	const USBConfiguration* configuration = device.ConfigurationAt(0);
	ASSERT_NE(configuration, nullptr);
	// Value 2 belongs to the descriptor read with config_index=1, so list position 0 now holds the
	// second configuration.
	EXPECT_EQ(configuration->Descriptor()->configuration_value, 2);
	EXPECT_EQ(device.ConfigurationAt(1), nullptr);
	EXPECT_EQ(configuration->CountInterfaces(), 2u);
	USBInterface* interface = configuration->InterfaceAt(0);
	ASSERT_NE(interface, nullptr);
	EXPECT_EQ(interface->Descriptor()->interface_number, 7);
	EXPECT_EQ(configuration->InterfaceAt(1), nullptr);
	EXPECT_EQ(interface->CountEndpoints(), 2u);
	USBEndpoint* endpoint = interface->EndpointAt(0);
	ASSERT_NE(endpoint, nullptr);
	EXPECT_EQ(endpoint->Descriptor()->endpoint_address, 0x82);
	EXPECT_EQ(interface->EndpointAt(1), nullptr);
	// The links upwards must lead to the very objects that the lists return, hence the comparison
	// of pointers.
	EXPECT_EQ(endpoint->Interface(), interface);
	EXPECT_EQ(endpoint->Configuration(), configuration);
	EXPECT_EQ(endpoint->Device(), &device);
	EXPECT_EQ(interface->Device(), &device);
	EXPECT_EQ(configuration->Device(), &device);
	EXPECT_EQ(interface->InterfaceString(), nullptr);

	// Requests carry the objects' own indexes; a short interrupt transfer reports its length.
	scripted.fake.Add("SET_CONFIGURATION config_index=1", FakeReply::Ok());
	// The endpoint sits at list position 0 but must send endpoint_index=1. Sending its position
	// would address the endpoint that could not be read.
	scripted.fake.Add("INTERRUPT_TRANSFER interface_index=1 endpoint_index=1 length=16",
	                  FakeReply::Data({0x02, 0x80, 0x11}));
	scripted.fake.Add("BULK_TRANSFER interface_index=1 endpoint_index=1 length=4",
	                  FakeReply::Data({1, 2, 3, 4}));
	scripted.fake.Add("GET_OTHER_DESCRIPTOR config_index=1 interface_index=1 other_index=3 length=9",
	                  FakeReply::Data({9, 0x21, 0x00, 0x01}));
	EXPECT_EQ(device.SetConfiguration(configuration), B_OK);
	EXPECT_EQ(device.ActiveConfiguration(), configuration);
	uint8 data[16] = {};
	EXPECT_EQ(endpoint->InterruptTransfer(data, 16), 3);
	EXPECT_EQ(Bytes(data, data + 3), (Bytes{0x02, 0x80, 0x11}));
	EXPECT_EQ(endpoint->BulkTransfer(data, 4), 4);
	uint8 other[9] = {};
	// Nine bytes are asked for and four arrive, yet the answer is B_OK: this call reports success
	// or failure and not how much was delivered.
	EXPECT_EQ(interface->OtherDescriptorAt(3, reinterpret_cast<usb_descriptor*>(other), 9), B_OK);
	EXPECT_EQ(other[1], 0x21);
	EXPECT_TRUE(scripted.fake.Done());
}

TEST(Kit, EndpointKindsAndValues)
{
	// The four endpoints differ in direction, type, packet size and interval, so a getter that
	// reads the wrong field gives a wrong answer for at least one of them.
	Scripted scripted(
	    device_descriptor(1),
	    {{"GET_CONFIGURATION_DESCRIPTOR config_index=0", FakeReply::Data(configuration_descriptor(1))},
	     {"GET_INTERFACE_DESCRIPTOR config_index=0 interface_index=0",
	      FakeReply::Data(interface_descriptor(0, 4, 0xff))},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=0 interface_index=0 endpoint_index=0",
	      FakeReply::Data(endpoint_descriptor(0x81, 0x03, 0x1234, 9))},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=0 interface_index=0 endpoint_index=1",
	      FakeReply::Data(endpoint_descriptor(0x02, 0x02, 512, 0))},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=0 interface_index=0 endpoint_index=2",
	      FakeReply::Data(endpoint_descriptor(0x83, 0x0d, 1023, 1))},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=0 interface_index=0 endpoint_index=3",
	      FakeReply::Data(endpoint_descriptor(0x04, 0x00, 8, 0))}});
	USBDevice device(kNode);
	const USBInterface* interface = device.ConfigurationAt(0)->InterfaceAt(0);
	ASSERT_NE(interface, nullptr);
	struct Kind {
		bool in, out, iso, bulk, interrupt;
		uint16 maxPacket;
		uint8 interval;
	};
	// Direction is bit 7 of the address: 0x81 is input, 0x02 output. The type is the low two bits
	// of the attributes: 0x0d & 3 is 1, isochronous, so the higher bits must be masked off. The
	// last endpoint has type 0, control, and answers false to all three type questions. Packet
	// sizes come back uncut, as 0x1234 shows.
	const Kind kinds[] = {{true, false, false, false, true, 0x1234, 9},
	                      {false, true, false, true, false, 512, 0},
	                      {true, false, true, false, false, 1023, 1},
	                      {false, true, false, false, false, 8, 0}};
	for (uint32 i = 0; i < 4; i++) {
		const USBEndpoint* endpoint = interface->EndpointAt(i);
		ASSERT_NE(endpoint, nullptr);
		EXPECT_EQ(endpoint->IsInput(), kinds[i].in) << i;
		EXPECT_EQ(endpoint->IsOutput(), kinds[i].out) << i;
		EXPECT_EQ(endpoint->IsIsochronous(), kinds[i].iso) << i;
		EXPECT_EQ(endpoint->IsBulk(), kinds[i].bulk) << i;
		EXPECT_EQ(endpoint->IsInterrupt(), kinds[i].interrupt) << i;
		EXPECT_EQ(endpoint->MaxPacketSize(), kinds[i].maxPacket) << i;
		EXPECT_EQ(endpoint->Interval(), kinds[i].interval) << i;
	}
	// Three different values, so that getters swapped among class, subclass and protocol would be
	// noticed.
	EXPECT_EQ(interface->Class(), 0xff);
	EXPECT_EQ(interface->Subclass(), 1);
	EXPECT_EQ(interface->Protocol(), 2);
}

// Builds a string descriptor whose length byte counts the two header bytes and two per unit.
// lengthAdjust makes that byte disagree with the real size: two units and an adjustment of 1 give
// 7 for 6 bytes. The length is one byte, so 127 units or more would wrap.
Bytes string_descriptor(std::initializer_list<uint16> units, int lengthAdjust = 0)
{
	Bytes bytes = {uint8(2 + 2 * units.size() + lengthAdjust), USB_DESCRIPTOR_STRING};
	for (uint16 unit : units) {
		// Low byte first, as USB sends it: 0x20ac becomes ac 20.
		bytes.push_back(uint8(unit & 0xff));
		bytes.push_back(uint8(unit >> 8));
	}
	return bytes;
}

TEST(Kit, StringsDecodeTheLowByteAndAskEveryTime)
{
	const char* request1 = "GET_STRING_DESCRIPTOR string_index=1 length=255";
	const char* request2 = "GET_STRING_DESCRIPTOR string_index=2 length=255";
	// The product string is requested four times, and each reply has its own way of being odd; the
	// rows must stay in the order of the calls below. The last three arguments of
	// device_descriptor are the string indexes: manufacturer 1, product 2, serial number 0.
	Scripted scripted(
	    device_descriptor(0, 0x056a, 0x0010, 1, 2, 0),
	    {{request1, FakeReply::Data(string_descriptor({'c', 'a', 'f', 0x00e9, ' ', 0x20ac}))},
	     {request1, FakeReply::Data(string_descriptor({'W'}))},
	     {request2, FakeReply::Data(string_descriptor({'a', 'b'}, 1))},        // bLength 7, 6 delivered
	     {request2, FakeReply::Data({3, 3, 'x'})},                             // 3 and 3: empty
	     {request2, FakeReply::DataWithLength(string_descriptor({'a'}), 300)}, // more than the buffer
	     {request2, FakeReply::Status(USB_RAW_STATUS_INVALID_STRING)},
	     {"GET_STRING_DESCRIPTOR string_index=9 length=255", FakeReply::Data({2, 3})},
	     {"GET_STRING_DESCRIPTOR string_index=4 length=10", FakeReply::Data({6, 3, 'a', 0, 'b', 0})}});
	USBDevice device(kNode);
	ASSERT_EQ(device.InitCheck(), B_OK);

	const char* manufacturer = device.ManufacturerString();
	// One character per unit, its high byte dropped: 0x00e9 gives e9 and 0x20ac gives ac.
	EXPECT_EQ(std::string(manufacturer), "caf\xe9 \xac");
	EXPECT_EQ(std::string(device.ManufacturerString()), "W"); // asked again
	// This pointer is the kit's constant empty string; the comparisons below use its address to
	// tell it from an allocated one.
	const char* empty = device.SerialNumberString();          // index 0: no request
	EXPECT_STREQ(empty, "");

	EXPECT_EQ(device.ProductString(), empty); // lengths differ: the constant empty string
	// The length byte and the delivered size agree on 3, so the descriptor is accepted. One byte
	// after the header is no whole unit, which leaves a string of no characters.
	const char* allocated = device.ProductString();
	EXPECT_STREQ(allocated, "");
	EXPECT_NE(allocated, empty); // an allocated empty string
	// The first of these two calls gets the reply that claims 300 bytes for a request of 255, the
	// second the refused string. Both fall back to the constant.
	EXPECT_EQ(device.ProductString(), empty);
	EXPECT_EQ(device.ProductString(), empty);

	EXPECT_EQ(device.DecodeStringDescriptor(9), nullptr); // two bytes: nothing to decode
	uint8 buffer[10] = {};
	EXPECT_EQ(device.GetStringDescriptor(4, reinterpret_cast<usb_string_descriptor*>(buffer), 10), 6u);
	// Bytes 0 and 1 are the header and 2 and 3 the unit 'a', so byte 4 is the low half of the
	// second unit. This call copies the raw descriptor without decoding it.
	EXPECT_EQ(buffer[4], 'b');
	EXPECT_TRUE(scripted.fake.Done());
}

TEST(Kit, SetConfigurationReleaseAndAClosedDevice)
{
	RecordingObserver observer;
	// Configuration 1 is refused twice in different ways, once by the status and once by the call
	// itself; both must end in the same error.
	Scripted scripted(
	    device_descriptor(2, 0x056a, 0x0010, 1, 0, 0),
	    {{"GET_CONFIGURATION_DESCRIPTOR config_index=0", FakeReply::Data(configuration_descriptor(0, 1))},
	     {"GET_CONFIGURATION_DESCRIPTOR config_index=1", FakeReply::Data(configuration_descriptor(0, 2))},
	     {"SET_CONFIGURATION config_index=0", FakeReply::Ok()},
	     {"SET_CONFIGURATION config_index=1", FakeReply::Status(USB_RAW_STATUS_FAILED)},
	     {"SET_CONFIGURATION config_index=1", FakeReply::CallFails(EIO)},
	     {"GET_STRING_DESCRIPTOR string_index=1 length=255", FakeReply::Data(string_descriptor({'W'}))}});
	USBDevice device("/dev/bus/usb/3/hub");
	const USBConfiguration* first = device.ConfigurationAt(0);
	const USBConfiguration* second = device.ConfigurationAt(1);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(device.ActiveConfiguration(), nullptr);
	EXPECT_EQ(device.SetConfiguration(nullptr), B_ERROR); // no request
	EXPECT_EQ(device.SetConfiguration(first), B_OK);
	EXPECT_EQ(device.SetConfiguration(second), B_ERROR);
	// A failed change leaves the previous configuration active.
	EXPECT_EQ(device.ActiveConfiguration(), first);
	EXPECT_EQ(device.SetConfiguration(second), B_ERROR);
	EXPECT_EQ(device.ActiveConfiguration(), first);
	EXPECT_STREQ(device.ManufacturerString(), "W");
	EXPECT_TRUE(scripted.fake.Done());
	// Taken before Release, so that the last check can show the closed device added no request.
	size_t requests = scripted.fake.Received().size();

	// The configurations can no longer be reached after this, so first and second must not be used
	// below.
	device.Release();
	EXPECT_EQ(device.InitCheck(), B_ERROR);
	EXPECT_EQ(device.ActiveConfiguration(), nullptr);
	EXPECT_EQ(device.CountConfigurations(), 0u);
	EXPECT_EQ(device.ConfigurationAt(0), nullptr);
	EXPECT_EQ(device.Location(), nullptr);
	EXPECT_FALSE(device.IsHub());
	EXPECT_EQ(observer.Events().back(), "closed /dev/bus/usb/3/hub");

	// Every request of a closed device fails without reaching a node.
	uint8 data[8];
	// The failure value depends on the return type: -1 for transfers, 0 for calls that return a
	// size, B_ERROR for a status and null for a decoded string.
	EXPECT_EQ(device.ControlTransfer(0x21, 0x0a, 0, 0, 0, nullptr), -1);
	EXPECT_EQ(device.GetDescriptor(1, 0, 0, data, 8), 0u);
	EXPECT_EQ(device.GetStringDescriptor(1, reinterpret_cast<usb_string_descriptor*>(data), 8), 0u);
	EXPECT_EQ(device.GetOtherDescr(0, 0, 0, reinterpret_cast<usb_descriptor*>(data), 8), B_ERROR);
	EXPECT_EQ(device.DecodeStringDescriptor(1), nullptr);
	EXPECT_EQ(scripted.fake.Received().size(), requests);
}

TEST(Kit, SetToAnotherNodeForgetsTheOldTree)
{
	TestUsbRoot usb;
	std::string graphire = usb.PlugFile("0/1", fixture_path("graphire-et0405.vusb"));
	std::string intuos = usb.PlugFile("0/2", fixture_path("intuos2-xd0912.vusb"));
	USBDevice device(graphire.c_str());
	// Makes a configuration active first, so that SetTo has something to forget.
	ASSERT_EQ(device.SetConfiguration(device.ConfigurationAt(0)), B_OK);
	ASSERT_NE(device.ActiveConfiguration(), nullptr);
	EXPECT_EQ(device.SetTo(intuos.c_str()), B_OK);
	EXPECT_EQ(device.ActiveConfiguration(), nullptr);
	// The Intuos2's id; the Graphire opened before has 0x0010.
	EXPECT_EQ(device.ProductID(), 0x0043);
	EXPECT_STREQ(device.Location(), "/0/2");
}

TEST(Kit, TransfersWithANullOrForeignEndpointSendNothing)
{
	TestUsbRoot usb;
	std::string first = usb.PlugFile("0/1", fixture_path("graphire-et0405.vusb"));
	std::string second = usb.PlugFile("0/2", fixture_path("graphire-et0405.vusb"));
	USBDevice a(first.c_str());
	USBDevice b(second.c_str());
	// Both devices come from the same fixture, so this endpoint's indexes would be valid on the
	// other device as well. Only a check of the owner can refuse it.
	const USBEndpoint* foreign = b.ConfigurationAt(0)->InterfaceAt(0)->EndpointAt(0);
	ASSERT_NE(foreign, nullptr);
	// Switched on after both devices are open, as opening them would write trace lines too. An
	// empty trace then means that no request was made.
	platform::usbraw::set_trace(true);
	testing::internal::CaptureStderr();
	uint8 data[8];
	EXPECT_EQ(a.InterruptTransfer(nullptr, data, 8), -1);
	EXPECT_EQ(a.BulkTransfer(nullptr, data, 8), -1);
	EXPECT_EQ(a.InterruptTransfer(foreign, data, 8), -1);
	EXPECT_EQ(a.BulkTransfer(foreign, data, 8), -1);
	std::string trace = testing::internal::GetCapturedStderr();
	// Switched off again, because other tests compare the whole of stderr.
	platform::usbraw::set_trace(false);
	EXPECT_EQ(trace, "");
	// The same endpoint on its own device reads the first report.
	EXPECT_EQ(b.InterruptTransfer(foreign, data, 8), 8);
	EXPECT_EQ(Bytes(data, data + 8), (Bytes{0x02, 0x90, 0xe0, 0x04, 0x4c, 0x04, 0, 0}));
}

TEST(Kit, ControlTransfersReportTheBytesMoved)
{
	// The rows cover a transfer without data, a short read, a write, a reply longer than asked and
	// a stall, then the same questions for GET_DESCRIPTOR. For the write, the row's text includes
	// the bytes sent.
	Scripted scripted(
	    device_descriptor(0),
	    {{"CONTROL_TRANSFER request_type=0x21 request=0x0b value=0x0001 index=0x0000 length=0",
	      FakeReply::Ok()},
	     {"CONTROL_TRANSFER request_type=0xa1 request=0x01 value=0x0302 index=0x0000 length=8",
	      FakeReply::Data({1, 2, 3})},
	     {"CONTROL_TRANSFER request_type=0x21 request=0x09 value=0x0302 index=0x0000 length=2 data=02 02",
	      FakeReply::Ok()},
	     {"CONTROL_TRANSFER request_type=0xa1 request=0x01 value=0x0302 index=0x0000 length=2",
	      FakeReply::DataWithLength({1, 2}, 9)}, // claims more than asked: a failure
	     {"CONTROL_TRANSFER request_type=0x21 request=0x0a value=0x0000 index=0x0000 length=0",
	      FakeReply::Status(USB_RAW_STATUS_STALLED)},
	     {"GET_DESCRIPTOR type=0x22 index=0x00 language_id=0x0000 length=64", FakeReply::Data({5, 1, 9, 2})},
	     {"GET_DESCRIPTOR type=0x03 index=0x01 language_id=0x0409 length=4",
	      FakeReply::DataWithLength({4, 3}, 200)}});
	USBDevice device(kNode);
	uint8 data[64] = {};
	EXPECT_EQ(device.ControlTransfer(0x21, 0x0b, 0x0001, 0, 0, nullptr), 0); // sent like any other
	// Eight bytes are asked for and three arrive; the result is what was moved.
	EXPECT_EQ(device.ControlTransfer(0xa1, 0x01, 0x0302, 0, 8, data), 3);
	uint8 report[2] = {2, 2};
	EXPECT_EQ(device.ControlTransfer(0x21, 0x09, 0x0302, 0, 2, report), 2);
	EXPECT_EQ(device.ControlTransfer(0xa1, 0x01, 0x0302, 0, 2, data), -1);
	EXPECT_EQ(device.ControlTransfer(0x21, 0x0a, 0, 0, 0, nullptr), -1);
	EXPECT_EQ(device.GetDescriptor(0x22, 0, 0, data, 64), 4u);
	// The reply claims 200 bytes for a request of 4. The failure is reported as 0 here and not as
	// -1, so a caller cannot tell it from an empty descriptor.
	EXPECT_EQ(device.GetDescriptor(0x03, 1, 0x0409, data, 4), 0u);
	EXPECT_TRUE(scripted.fake.Done());
}

TEST(Kit, InterruptTransfersThatLieAboutTheirLengthFail)
{
	Scripted scripted(
	    device_descriptor(1),
	    {{"GET_CONFIGURATION_DESCRIPTOR config_index=0", FakeReply::Data(configuration_descriptor(1))},
	     {"GET_INTERFACE_DESCRIPTOR config_index=0 interface_index=0",
	      FakeReply::Data(interface_descriptor(0, 1))},
	     {"GET_ENDPOINT_DESCRIPTOR config_index=0 interface_index=0 endpoint_index=0",
	      FakeReply::Data(endpoint_descriptor(0x81))},
	     {"INTERRUPT_TRANSFER interface_index=0 endpoint_index=0 length=8",
	      FakeReply::DataWithLength({1}, 4096)},
	     {"INTERRUPT_TRANSFER interface_index=0 endpoint_index=0 length=8", FakeReply::CallFails(EIO)}});
	USBDevice device(kNode);
	const USBEndpoint* endpoint = device.ConfigurationAt(0)->InterfaceAt(0)->EndpointAt(0);
	uint8 data[8];
	// A reply claiming 4096 bytes for a buffer of 8: passing that number on would lead the caller
	// to read far past data. The second transfer fails in the call itself and gives the same -1.
	EXPECT_EQ(endpoint->InterruptTransfer(data, 8), -1);
	EXPECT_EQ(endpoint->InterruptTransfer(data, 8), -1);
	EXPECT_TRUE(scripted.fake.Done());
}

TEST(Kit, EnumerationIgnoresTheCallResultAndJudgesByStatus)
{
	// The driver writes a status for every enumeration request: a failed call with status 0
	// still gives the item; a taken call with a non-zero status does not.
	FakeReply callFailsStatusOk = FakeReply::Data(configuration_descriptor(0, 5));
	// Only the result is changed; the status and the data remain those of a good reply.
	callFailsStatusOk.result = -EIO;
	Scripted scripted(device_descriptor(2),
	                  {{"GET_CONFIGURATION_DESCRIPTOR config_index=0", callFailsStatusOk},
	                   {"GET_CONFIGURATION_DESCRIPTOR config_index=1", FakeReply::Status(2)}});
	USBDevice device(kNode);
	ASSERT_NE(device.ConfigurationAt(0), nullptr);
	// Value 5 comes from the reply whose call failed, so the item was kept. The version request is
	// judged differently: there a failed call ends the opening.
	EXPECT_EQ(device.ConfigurationAt(0)->Descriptor()->configuration_value, 5);
	EXPECT_EQ(device.ConfigurationAt(1), nullptr);
	EXPECT_TRUE(scripted.fake.Done());
}

TEST(Kit, ManyConfigurationsOfManyInterfacesCostBoundedWork)
{
	// 255 configurations of 255 interfaces each (no endpoints): one request per item.
	Scripted scripted(device_descriptor(255));
	// The rows go in depth first, each configuration followed by its own interfaces: 255 + 255 *
	// 255 = 65280 requests after the two of the opening.
	for (int c = 0; c < 255; c++) {
		scripted.fake.Add("GET_CONFIGURATION_DESCRIPTOR config_index=" + std::to_string(c),
		                  FakeReply::Data(configuration_descriptor(255, uint8(c))));
		for (int i = 0; i < 255; i++)
			scripted.fake.Add("GET_INTERFACE_DESCRIPTOR config_index=" + std::to_string(c) +
			                      " interface_index=" + std::to_string(i),
			                  FakeReply::Data(interface_descriptor(uint8(i), 0)));
	}
	USBDevice device(kNode);
	ASSERT_EQ(device.InitCheck(), B_OK);
	// Every row was used once, so no item was requested a second time.
	EXPECT_TRUE(scripted.fake.Done());
	EXPECT_EQ(device.CountConfigurations(), 255u);
	ASSERT_NE(device.ConfigurationAt(254), nullptr);
	EXPECT_EQ(device.ConfigurationAt(254)->CountInterfaces(), 255u);
	ASSERT_NE(device.ConfigurationAt(254)->InterfaceAt(254), nullptr);
	// The largest index that a count of 255 allows. It must come through the one-byte fields
	// unchanged, and position 255 is past the end.
	EXPECT_EQ(device.ConfigurationAt(254)->InterfaceAt(254)->Descriptor()->interface_number, 254);
	EXPECT_EQ(device.ConfigurationAt(255), nullptr);
}

TEST(Kit, AVirtualDeviceThatLiesAboutItsCounts)
{
	// It claims 255 configurations of 255 interfaces of 255 endpoints, and has one of each.
	TestUsbRoot usb;
	std::string path =
	    usb.Plug("0/1", u_line(concat({device_descriptor(255), configuration_descriptor(255, 1, 0xffff),
	                                   interface_descriptor(0, 255), endpoint_descriptor(0x81)})));
	// On before the device is built, since the count at the end includes the lines of the opening.
	platform::usbraw::set_trace(true);
	testing::internal::CaptureStderr();
	USBDevice device(path.c_str());
	std::string trace = testing::internal::GetCapturedStderr();
	platform::usbraw::set_trace(false);
	ASSERT_EQ(device.InitCheck(), B_OK);
	EXPECT_EQ(device.CountConfigurations(), 255u);
	EXPECT_NE(device.ConfigurationAt(0), nullptr);
	EXPECT_EQ(device.ConfigurationAt(1), nullptr);
	EXPECT_EQ(device.ConfigurationAt(0)->InterfaceAt(0)->CountEndpoints(), 255u);
	EXPECT_NE(device.ConfigurationAt(0)->InterfaceAt(0)->EndpointAt(0), nullptr);
	EXPECT_EQ(device.ConfigurationAt(0)->InterfaceAt(0)->EndpointAt(1), nullptr);
	// open, version, device, 255 configurations, 255 interfaces, 255 endpoints.
	EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3 + 255 * 3);
}

// What one fixture must yield. The table below fills it by position, so a new field has to be
// added at the same place in each row.
struct RealDevice {
	const char* name;
	const char* fixture;
	uint16 product;
	uint16 usbVersion;
	uint16 version;
	const char* manufacturer;
	const char* productString;
	uint8 maxPower;
	uint16 maxPacket;
	uint8 interval;
	uint8 reportLength; // wDescriptorLength of the HID descriptor
	// The number of bytes that the fixture's first report delivers, which may be less than the
	// buffer offered.
	size_t firstReportLength;
};

class RealDescriptors : public testing::TestWithParam<RealDevice> {};

TEST_P(RealDescriptors, GiveTheRealTree)
{
	const RealDevice& real = GetParam();
	TestUsbRoot usb;
	std::string path = usb.PlugFile("0/1", fixture_path(real.fixture));
	USBDevice device(path.c_str());
	ASSERT_EQ(device.InitCheck(), B_OK);
	EXPECT_EQ(device.VendorID(), 0x056a);
	EXPECT_EQ(device.ProductID(), real.product);
	EXPECT_EQ(device.USBVersion(), real.usbVersion);
	EXPECT_EQ(device.Version(), real.version);
	EXPECT_EQ(device.Class(), 0);
	EXPECT_EQ(device.Subclass(), 0);
	EXPECT_EQ(device.Protocol(), 0);
	EXPECT_EQ(device.MaxEndpoint0PacketSize(), 8);
	EXPECT_EQ(device.Descriptor()->length, 18);
	EXPECT_STREQ(device.ManufacturerString(), real.manufacturer);
	EXPECT_STREQ(device.ProductString(), real.productString);
	EXPECT_STREQ(device.SerialNumberString(), "");
	ASSERT_EQ(device.CountConfigurations(), 1u);
	const USBConfiguration* configuration = device.ConfigurationAt(0);
	ASSERT_NE(configuration, nullptr);
	// 9 bytes of configuration, 9 of interface, 9 of HID descriptor and 7 of endpoint make 34.
	EXPECT_EQ(configuration->Descriptor()->total_length, 34);
	EXPECT_EQ(configuration->Descriptor()->max_power, real.maxPower);
	ASSERT_EQ(configuration->CountInterfaces(), 1u);
	const USBInterface* interface = configuration->InterfaceAt(0);
	ASSERT_NE(interface, nullptr);
	// Class 3, subclass 1 and protocol 2 are the HID codes of a boot mouse.
	EXPECT_EQ(interface->Class(), 3);
	EXPECT_EQ(interface->Subclass(), 1);
	EXPECT_EQ(interface->Protocol(), 2);
	ASSERT_EQ(interface->CountEndpoints(), 1u);
	const USBEndpoint* endpoint = interface->EndpointAt(0);
	ASSERT_NE(endpoint, nullptr);
	EXPECT_TRUE(endpoint->IsInput());
	EXPECT_TRUE(endpoint->IsInterrupt());
	EXPECT_EQ(endpoint->MaxPacketSize(), real.maxPacket);
	EXPECT_EQ(endpoint->Interval(), real.interval);
	uint8 hid[9] = {};
	EXPECT_EQ(interface->OtherDescriptorAt(0, reinterpret_cast<usb_descriptor*>(hid), sizeof(hid)), B_OK);
	// Multi-byte fields are low byte first: 0x00, 0x01 is HID version 1.00. One further descriptor
	// of type 0x22, the report descriptor, is announced. Its length takes the last two bytes, and
	// the high one is 0 because reportLength is a uint8.
	EXPECT_EQ(Bytes(hid, hid + 9), (Bytes{9, 0x21, 0x00, 0x01, 0, 1, 0x22, real.reportLength, 0}));
	// The interface has a single descriptor of this kind, so index 1 must fail.
	EXPECT_EQ(interface->OtherDescriptorAt(1, reinterpret_cast<usb_descriptor*>(hid), sizeof(hid)), B_ERROR);

	// What the tablet does with it: configuration 0, the two mode requests, one report.
	EXPECT_EQ(device.SetConfiguration(configuration), B_OK);
	EXPECT_EQ(device.ControlTransfer(0x21, 0x0b, 1, 0, 0, nullptr), 0);
	// The value 0x0302 in the request below names feature report 2, and the data repeats that
	// report number in its first byte.
	uint8 mode[2] = {2, 2};
	EXPECT_EQ(device.ControlTransfer(0x21, 0x09, 0x0302, 0, 2, mode), 2);
	EXPECT_EQ(device.ControlTransfer(0x21, 0x09, 0x0302, 1, 2, mode), -1); // no interface 1
	uint8 report[16];
	// Works only after SetConfiguration, as the endpoint is reached through the active
	// configuration. The buffer of 16 is larger than either report, so the result is the report's
	// own length, 8 or 10.
	EXPECT_EQ(device.ActiveConfiguration()->InterfaceAt(0)->EndpointAt(0)->InterruptTransfer(report, 16),
	          ssize_t(real.firstReportLength));
}

// The two fixtures differ in packet size, interval and report length, and the second has empty
// manufacturer and product strings, so both the filled and the empty case of the string getters
// are covered.
INSTANTIATE_TEST_SUITE_P(Kit, RealDescriptors,
                         testing::Values(RealDevice{"GraphireET0405", "graphire-et0405.vusb", 0x0010, 0x0100,
                                                    0x0111, "WACOM", "ET-0405-UV1.1-1", 20, 8, 10, 41, 8},
                                         RealDevice{"Intuos2XD0912", "intuos2-xd0912.vusb", 0x0043, 0x0110,
                                                    0x0115, "", "", 70, 10, 5, 154, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
