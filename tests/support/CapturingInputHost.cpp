/*
 * Records what input devices register, unregister and enqueue, and answers modifier and click
 * speed queries with values a test sets. Calls may come from other threads while the test looks
 * on, so one mutex covers the shared state and the getters return copies. An arriving message
 * passes the test's hook first, is then stored beside its sender, and finally wakes
 * WaitForMessages.
 */
#include "CapturingInputHost.h"

#include <chrono>

CapturingInputHost::CapturingInputHost()
    : fModifiers(0), fClickSpeed(500000), fClickSpeedStatus(B_OK), fRegisterResult(B_OK), fClickSpeedCalls(0)
{
}

CapturingInputHost::~CapturingInputHost() = default;

namespace {

void append_refs(std::vector<CapturingInputHost::RegisteredDevice>& list, BInputServerDevice* device,
                 input_device_ref** refs)
{
	if (refs == nullptr)
		return;
	// The list ends at a null entry. The name is copied into a string, null becoming empty, so a
	// record does not depend on the ref's own text staying alive.
	for (int32 i = 0; refs[i] != nullptr; i++) {
		list.push_back(
		    {device, refs[i]->name != nullptr ? refs[i]->name : "", refs[i]->type, refs[i]->cookie});
	}
}

} // namespace

status_t CapturingInputHost::DevicesRegistered(BInputServerDevice* device, input_device_ref** refs)
{
	std::lock_guard<std::mutex> lock(fLock);
	append_refs(fRegistered, device, refs);
	// The refs are recorded even when this result is an error, so a test can see what a refused
	// registration offered.
	return fRegisterResult;
}

status_t CapturingInputHost::DevicesUnregistered(BInputServerDevice* device, input_device_ref** refs)
{
	std::lock_guard<std::mutex> lock(fLock);
	append_refs(fUnregistered, device, refs);
	return B_OK;
}

status_t CapturingInputHost::MessageEnqueued(BInputServerDevice* device, BMessage* message)
{
	std::function<void(const BMessage&)> hook;
	{
		std::lock_guard<std::mutex> lock(fLock);
		// Copying the hook lets it run with the lock released, so it can call SetModifiers and the
		// like without deadlock.
		hook = fOnMessage;
	}
	if (hook && message != nullptr)
		hook(*message);
	{
		std::lock_guard<std::mutex> lock(fLock);
		// The host takes ownership of the message. Adding message and sender under one lock keeps
		// equal indexes in both lists paired.
		fMessages.emplace_back(message);
		fSenders.push_back(device);
	}
	fArrived.notify_all();
	return B_OK;
}

uint32 CapturingInputHost::Modifiers()
{
	std::lock_guard<std::mutex> lock(fLock);
	return fModifiers;
}

status_t CapturingInputHost::ClickSpeed(bigtime_t* interval)
{
	std::lock_guard<std::mutex> lock(fLock);
	fClickSpeedCalls++;
	if (fClickSpeedStatus >= B_OK && interval != nullptr)
		*interval = fClickSpeed;
	return fClickSpeedStatus;
}

void CapturingInputHost::SetModifiers(uint32 modifiers)
{
	std::lock_guard<std::mutex> lock(fLock);
	fModifiers = modifiers;
}

void CapturingInputHost::SetClickSpeed(bigtime_t interval, status_t status)
{
	std::lock_guard<std::mutex> lock(fLock);
	fClickSpeed = interval;
	fClickSpeedStatus = status;
}

void CapturingInputHost::SetOnMessage(std::function<void(const BMessage&)> hook)
{
	std::lock_guard<std::mutex> lock(fLock);
	fOnMessage = std::move(hook);
}

void CapturingInputHost::SetRegisterResult(status_t status)
{
	std::lock_guard<std::mutex> lock(fLock);
	fRegisterResult = status;
}

size_t CapturingInputHost::CountMessages() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fMessages.size();
}

std::vector<BMessage> CapturingInputHost::Messages() const
{
	std::lock_guard<std::mutex> lock(fLock);
	std::vector<BMessage> copies;
	copies.reserve(fMessages.size());
	for (const std::unique_ptr<BMessage>& message : fMessages)
		copies.push_back(*message);
	return copies;
}

std::vector<std::unique_ptr<BMessage>> CapturingInputHost::TakeMessages()
{
	std::lock_guard<std::mutex> lock(fLock);
	std::vector<std::unique_ptr<BMessage>> taken;
	// Swapping hands over ownership without copying any message. The senders are dropped too, so
	// call Senders first if they matter.
	taken.swap(fMessages);
	fSenders.clear();
	return taken;
}

void CapturingInputHost::ClearMessages()
{
	std::lock_guard<std::mutex> lock(fLock);
	fMessages.clear();
	fSenders.clear();
}

std::vector<BInputServerDevice*> CapturingInputHost::Senders() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fSenders;
}

std::vector<CapturingInputHost::RegisteredDevice> CapturingInputHost::Registered() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fRegistered;
}

std::vector<CapturingInputHost::RegisteredDevice> CapturingInputHost::Unregistered() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fUnregistered;
}

int32 CapturingInputHost::ClickSpeedCalls() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fClickSpeedCalls;
}

bool CapturingInputHost::WaitForMessages(size_t count, bigtime_t timeout) const
{
	std::unique_lock<std::mutex> lock(fLock);
	// This counts messages kept now, not all ever received: after TakeMessages, waiting for 2
	// needs two new ones.
	return fArrived.wait_for(lock, std::chrono::microseconds(timeout),
	                         [&] { return fMessages.size() >= count; });
}

ScopedInputHost::ScopedInputHost(platform::InputHost* host)
{
	platform::set_input_host(host);
}

ScopedInputHost::~ScopedInputHost()
{
	// Installs null rather than an earlier host, so after a nested scope ends no host is
	// installed.
	platform::set_input_host(nullptr);
}
