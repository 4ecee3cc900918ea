// The host's side of the input kit: what stands behind RegisterDevices, EnqueueMessage,
// modifiers() and get_click_speed(). input-host and the tests install one.
#pragma once

#include <InputServerDevice.h>
#include <SupportDefs.h>

namespace platform {

class InputHost {
public:
	virtual ~InputHost() = default;

	// From RegisterDevices / UnregisterDevices; refs is null-terminated and only valid during
	// the call. The return value is handed back to the caller.
	virtual status_t DevicesRegistered(BInputServerDevice* device, input_device_ref** refs) = 0;
	virtual status_t DevicesUnregistered(BInputServerDevice* device, input_device_ref** refs);
	// Takes ownership of message. Called from several threads at once, with no lock held.
	virtual status_t MessageEnqueued(BInputServerDevice* device, BMessage* message) = 0;
	virtual uint32 Modifiers();                       // default 0
	virtual status_t ClickSpeed(bigtime_t* interval); // default 500000, B_OK
};

// Installs the host (null: none; messages are then deleted). Not thread-safe against calls
// in flight: install before the add-on runs, remove after it has stopped.
void set_input_host(InputHost* host);
InputHost* input_host();

// The calling thread's replay modifiers, which modifiers() prefers while set.
void set_thread_modifiers(uint32 modifiers);
void clear_thread_modifiers();

} // namespace platform
