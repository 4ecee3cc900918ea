/*
 * Passes a device add-on's calls on to one process-wide host, held in an atomic pointer.
 * Registrations and messages go to the host installed at the moment of the call, while the two
 * global queries fall back to fixed defaults when there is none. A thread can carry its own
 * modifiers, which are answered before the host is asked. The base hooks just report success, so a
 * device overrides those it needs.
 */
#include "InputServerDevice.h"

#include <atomic>

#include "InputHost.h"
#include "InterfaceDefs.h"
#include "Message.h"

namespace {
std::atomic<platform::InputHost*> sHost{nullptr};
// A separate flag, because 0 is itself a valid replay state: with 0 set, modifiers() returns 0
// without asking the host.
thread_local bool tModifiersSet = false;
thread_local uint32 tModifiers = 0;
} // namespace

namespace platform {

status_t InputHost::DevicesUnregistered(BInputServerDevice*, input_device_ref**)
{
	return B_OK;
}

uint32 InputHost::Modifiers()
{
	return 0;
}

status_t InputHost::ClickSpeed(bigtime_t* interval)
{
	*interval = 500000;
	return B_OK;
}

void set_input_host(InputHost* host)
{
	sHost.store(host);
}

InputHost* input_host()
{
	return sHost.load();
}

void set_thread_modifiers(uint32 modifiers)
{
	tModifiers = modifiers;
	tModifiersSet = true;
}

void clear_thread_modifiers()
{
	tModifiersSet = false;
	tModifiers = 0;
}

} // namespace platform

BInputServerDevice::BInputServerDevice() : _reserved{} {}

BInputServerDevice::~BInputServerDevice() = default;

status_t BInputServerDevice::InitCheck()
{
	return B_OK;
}

status_t BInputServerDevice::SystemShuttingDown()
{
	return B_OK;
}

status_t BInputServerDevice::Start(const char*, void*)
{
	return B_OK;
}

status_t BInputServerDevice::Stop(const char*, void*)
{
	return B_OK;
}

status_t BInputServerDevice::Control(const char*, void*, uint32, BMessage*)
{
	return B_OK;
}

status_t BInputServerDevice::RegisterDevices(input_device_ref** devices)
{
	if (devices == nullptr)
		return B_BAD_VALUE;
	// Loaded once, so the null test and the call use the same pointer even if the host is replaced
	// in between.
	platform::InputHost* host = sHost.load();
	if (host == nullptr)
		return B_NO_INIT;
	return host->DevicesRegistered(this, devices);
}

status_t BInputServerDevice::UnregisterDevices(input_device_ref** devices)
{
	if (devices == nullptr)
		return B_BAD_VALUE;
	platform::InputHost* host = sHost.load();
	if (host == nullptr)
		return B_NO_INIT;
	return host->DevicesUnregistered(this, devices);
}

status_t BInputServerDevice::EnqueueMessage(BMessage* message)
{
	if (message == nullptr)
		return B_BAD_VALUE;
	platform::InputHost* host = sHost.load();
	if (host == nullptr) {
		// Ownership passed to this call, so the message has to be freed here too.
		delete message;
		return B_NO_INIT;
	}
	return host->MessageEnqueued(this, message);
}

void BInputServerDevice::_ReservedInputServerDevice1() {}
void BInputServerDevice::_ReservedInputServerDevice2() {}
void BInputServerDevice::_ReservedInputServerDevice3() {}
void BInputServerDevice::_ReservedInputServerDevice4() {}

uint32 modifiers()
{
	if (tModifiersSet)
		return tModifiers;
	platform::InputHost* host = sHost.load();
	return host != nullptr ? host->Modifiers() : 0;
}

status_t get_click_speed(bigtime_t* interval)
{
	if (interval == nullptr)
		return B_BAD_VALUE;
	platform::InputHost* host = sHost.load();
	if (host == nullptr) {
		*interval = 500000;
		return B_OK;
	}
	// The host writes to a local, so a failing one leaves *interval unchanged even if it stored
	// something.
	bigtime_t value = 0;
	status_t status = host->ClickSpeed(&value);
	if (status >= 0)
		*interval = value;
	return status;
}
