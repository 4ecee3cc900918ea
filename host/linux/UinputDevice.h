// UinputDevice: one Linux input device made through uinput (libevdev's uinput API) for one
// tablet, with the capabilities that evdev_capabilities gives its layout.
//
// evdev_capabilities is pure. A UinputDevice belongs to UinputSink, which calls it under its
// own lock: Write is one write to /dev/uinput and does not block for long; the device is
// destroyed (and leaves the system) with the object. An event that cannot be written is
// dropped; the first such failure of a device is said on standard error, naming the device,
// and the later events are still written.
#pragma once

#include <SupportDefs.h>

#include <memory>
#include <string>
#include <vector>

#include "EvdevMapper.h"
#include "TabletLayout.h"

struct libevdev;
struct libevdev_uinput;

namespace desktop {

struct AbsAxis {
	uint16 code;
	int32 minimum, maximum, fuzz, flat, resolution;
	bool operator==(const AbsAxis&) const = default;
};

struct EvdevCapabilities {
	std::string name;
	uint16 bustype = 0, vendor = 0, product = 0, version = 0;
	std::vector<uint16> keys;
	std::vector<AbsAxis> axes;
	std::vector<uint16> relative;
	std::vector<uint16> properties;
};

// What the input device of a tablet offers, from its layout and the device's bcdDevice.
EvdevCapabilities evdev_capabilities(const TabletLayout& layout, uint16 version);

// Where a tablet's events go: the uinput device, or a test's recorder.
class EvdevOutput {
public:
	virtual ~EvdevOutput() = default;
	virtual void Write(const std::vector<EvdevEvent>& events) = 0;
	// The device node the system gave it (/dev/input/eventN), or empty.
	virtual std::string DevNode() const = 0;
};

class UinputDevice : public EvdevOutput {
public:
	// The device, or null with *reason set (no /dev/uinput, no access ...).
	static std::unique_ptr<UinputDevice> Create(const EvdevCapabilities& capabilities, std::string* reason);
	~UinputDevice() override;
	UinputDevice(const UinputDevice&) = delete;
	UinputDevice& operator=(const UinputDevice&) = delete;

	void Write(const std::vector<EvdevEvent>& events) override;
	std::string DevNode() const override;

	// Whether this process may make uinput devices; *reason says why not.
	static bool Available(std::string* reason);

private:
	UinputDevice(libevdev* device, libevdev_uinput* uinput, std::string name);

	libevdev* fDevice;
	libevdev_uinput* fUinput;
	std::string fName;
	bool fWriteFailed = false; // said once
};

} // namespace desktop
