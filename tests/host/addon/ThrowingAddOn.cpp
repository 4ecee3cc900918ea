// An add-on whose entry point or hooks throw, for input-host's tests: THROWING_ADDON_IN names
// the one that throws (instantiate_input_device, InitCheck, Start or Control); the others
// behave.
#include <InputServerDevice.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool throws_in(const char* hook)
{
	const char* in = getenv("THROWING_ADDON_IN");
	return in != nullptr && strcmp(in, hook) == 0;
}

class ThrowingDevice : public BInputServerDevice {
public:
	ThrowingDevice()
	{
		static char name[] = "Throwing Device";
		fRef = {name, B_POINTING_DEVICE, nullptr};
		fRefs[0] = &fRef;
		fRefs[1] = nullptr;
	}
	status_t InitCheck() override
	{
		if (throws_in("InitCheck"))
			throw std::runtime_error("a test failure in InitCheck");
		RegisterDevices(fRefs);
		return B_OK;
	}
	status_t Start(const char*, void*) override
	{
		if (throws_in("Start"))
			throw std::runtime_error("a test failure in Start");
		return B_OK;
	}
	status_t Control(const char*, void*, uint32, BMessage*) override
	{
		if (throws_in("Control"))
			throw std::runtime_error("a test failure in Control");
		return B_OK;
	}

private:
	input_device_ref fRef;
	input_device_ref* fRefs[2];
};

} // namespace

extern "C" BInputServerDevice* instantiate_input_device()
{
	if (throws_in("instantiate_input_device"))
		throw std::runtime_error("a test failure in instantiate_input_device");
	return new ThrowingDevice();
}
