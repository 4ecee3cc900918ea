/*
 * Turns a tablet's layout into a list of input capabilities, and that list into a live uinput
 * device that takes the mapper's events. Capabilities are plain data, worked out without touching
 * the system; Create then replays them into a libevdev description and asks the kernel for the
 * device. The object owns both libevdev handles from then on, and writing goes through the uinput
 * one. Expected failures come back as text or are printed, not thrown.
 */
#include "UinputDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace desktop {

EvdevCapabilities evdev_capabilities(const TabletLayout& layout, uint16 version)
{
	EvdevCapabilities caps;
	caps.name = layout.name;
	caps.bustype = BUS_USB;
	caps.vendor = layout.vendor;
	caps.product = layout.product;
	caps.version = version;
	// The keys of every tablet; the eraser and mouse keys follow only where the layout has those
	// tools. The kernel drops events whose code was not enabled, so each code the mapper sends
	// must be listed here.
	caps.keys = {BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2};
	if (layout.eraser)
		caps.keys.push_back(BTN_TOOL_RUBBER);
	if (layout.mouse) {
		caps.keys.insert(caps.keys.end(), {BTN_TOOL_MOUSE, BTN_LEFT, BTN_RIGHT, BTN_MIDDLE});
		caps.relative.push_back(REL_WHEEL);
	}
	// The kernel's fuzz of 4 on the position and none on pressure; tilt at its 57 units per
	// radian (64 steps over about 64 degrees).
	caps.axes.push_back({ABS_X, 0, layout.maxX, 4, 0, layout.resolutionX});
	caps.axes.push_back({ABS_Y, 0, layout.maxY, 4, 0, layout.resolutionY});
	caps.axes.push_back({ABS_PRESSURE, 0, layout.pressureMax, 0, 0, 0});
	if (layout.tilt) {
		caps.axes.push_back({ABS_TILT_X, kTiltMinimum, kTiltMaximum, 1, 0, 57});
		caps.axes.push_back({ABS_TILT_Y, kTiltMinimum, kTiltMaximum, 1, 0, 57});
	}
	caps.properties.push_back(layout.direct ? INPUT_PROP_DIRECT : INPUT_PROP_POINTER);
	return caps;
}

UinputDevice::UinputDevice(libevdev* device, libevdev_uinput* uinput, std::string name)
    : fDevice(device), fUinput(uinput), fName(std::move(name))
{
}

UinputDevice::~UinputDevice()
{
	// This removes the input device from the system and closes the descriptor that libevdev opened
	// for itself; the description is freed separately.
	libevdev_uinput_destroy(fUinput);
	libevdev_free(fDevice);
}

bool UinputDevice::Available(std::string* reason)
{
	// Opening the node is the whole test: no device is made, and the descriptor is closed again at
	// once.
	int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		// Saved first, since building the strings below may change errno.
		int error = errno;
		if (error == ENOENT || error == ENODEV)
			*reason = "there is no /dev/uinput (load the module: sudo modprobe uinput)";
		else
			*reason = std::string("cannot open /dev/uinput: ") + std::generic_category().message(error) +
			          " (it needs write access to /dev/uinput: run as root, or give the user access, "
			          "for example through the group that owns it)";
		return false;
	}
	close(fd);
	return true;
}

std::unique_ptr<UinputDevice> UinputDevice::Create(const EvdevCapabilities& caps, std::string* reason)
{
	libevdev* device = libevdev_new();
	if (device == nullptr) {
		*reason = "out of memory";
		return nullptr;
	}
	libevdev_set_name(device, caps.name.c_str());
	libevdev_set_id_bustype(device, caps.bustype);
	libevdev_set_id_vendor(device, caps.vendor);
	libevdev_set_id_product(device, caps.product);
	libevdev_set_id_version(device, caps.version);
	libevdev_enable_event_type(device, EV_SYN);
	libevdev_enable_event_type(device, EV_KEY);
	for (uint16 key : caps.keys)
		libevdev_enable_event_code(device, EV_KEY, key, nullptr);
	libevdev_enable_event_type(device, EV_ABS);
	for (const AbsAxis& axis : caps.axes) {
		// An absolute axis needs its range when it is enabled, unlike keys and relative axes,
		// which pass null. libevdev copies the structure, so a local one is enough.
		input_absinfo info = {};
		info.minimum = axis.minimum;
		info.maximum = axis.maximum;
		info.fuzz = axis.fuzz;
		info.flat = axis.flat;
		info.resolution = axis.resolution;
		libevdev_enable_event_code(device, EV_ABS, axis.code, &info);
	}
	// EV_REL is left out entirely for a tablet without a wheel, so that it does not announce a
	// type with no codes.
	if (!caps.relative.empty()) {
		libevdev_enable_event_type(device, EV_REL);
		for (uint16 code : caps.relative)
			libevdev_enable_event_code(device, EV_REL, code, nullptr);
	}
	for (uint16 property : caps.properties)
		libevdev_enable_property(device, property);
	libevdev_uinput* uinput = nullptr;
	// In managed mode libevdev opens and closes /dev/uinput itself. It returns a negative errno on
	// failure, hence the sign change in the message.
	int result = libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
	if (result < 0) {
		*reason = std::string("cannot make the uinput device: ") + std::generic_category().message(-result);
		// No object owns the description yet, so this path has to free it.
		libevdev_free(device);
		return nullptr;
	}
	// The constructor is private, which rules out std::make_unique.
	return std::unique_ptr<UinputDevice>(new UinputDevice(device, uinput, caps.name));
}

// Events go out one by one in the vector's order, which must be kept: SYN_REPORT closes the group
// before it.
void UinputDevice::Write(const std::vector<EvdevEvent>& events)
{
	for (const EvdevEvent& event : events) {
		int result = libevdev_uinput_write_event(fUinput, event.type, event.code, event.value);
		if (result < 0 && !fWriteFailed) {
			fWriteFailed = true;
			std::string node = DevNode();
			fmt::print(stderr,
			           "input-host: cannot write to the input device \"{}\"{}: {}; the events that fail "
			           "are dropped (said once for the device)\n",
			           fName, node.empty() ? "" : " at " + node, std::generic_category().message(-result));
		}
	}
}

std::string UinputDevice::DevNode() const
{
	// libevdev may have found no node and return null, from which a std::string must not be built.
	const char* node = libevdev_uinput_get_devnode(fUinput);
	return node != nullptr ? node : "";
}

} // namespace desktop
