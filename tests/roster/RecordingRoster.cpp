/*
 * Turns the roster's callbacks into a log that tests can read and wait on from other threads. Both
 * callbacks work alike: under fLock they check the device against the held list, note faults and
 * store the event; after unlocking they write to the Journal, wake waiters and run the hook. The
 * accessors return copies, so a result stays as it was while the roster goes on. The policy and
 * the wait conditions run with fLock held and must not call back into the recorder.
 */
#include "RecordingRoster.h"

#include <algorithm>

#include "Device.h"
#include "RosterFixture.h"

namespace {

// The device's node as the roster named it: its location is the path below /dev/bus/usb.
std::string device_path(USBDevice* device)
{
	const char* location = device->Location();
	return std::string("/dev/bus/usb") + (location != nullptr ? location : "");
}

} // namespace

RecordingRoster::~RecordingRoster()
{
	LockLooper();
}

status_t RecordingRoster::DeviceAdded(USBDevice* device)
{
	std::string path = device_path(device);
	std::function<void(const Event&)> hook;
	Event event{Kind::kAdded, device, path, std::this_thread::get_id(), B_OK};
	{
		std::lock_guard<std::mutex> lock(fLock);
		event.answer = fPolicy ? fPolicy(path) : fStatus;
		for (const auto& held : fHeld) {
			if (held.first == device)
				fFaults.push_back("offered twice while held: " + path);
		}
		// A refused device is not held, so a later DeviceRemoved for it counts as a fault.
		if (event.answer == B_OK)
			fHeld.emplace_back(device, path);
		fEvents.push_back(event);
		// Copied so that it can run after the lock is gone: fLock is not recursive, and a hook
		// that calls Events or SetHook would hang.
		hook = fHook;
	}
	// Comes after the event is stored, so a test woken by this entry finds the call in Events.
	Journal::Get().Add((event.answer == B_OK ? "added " : "refused ") + path);
	fChanged.notify_all();
	if (hook)
		hook(event);
	return event.answer;
}

void RecordingRoster::DeviceRemoved(USBDevice* device)
{
	std::string path = device_path(device);
	std::function<void(const Event&)> hook;
	Event event{Kind::kRemoved, device, path, std::this_thread::get_id(), B_OK};
	{
		std::lock_guard<std::mutex> lock(fLock);
		// Matched by pointer, not by path, so that a changed path shows as a fault of its own.
		auto held = std::find_if(fHeld.begin(), fHeld.end(),
		                         [&](const auto& entry) { return entry.first == device; });
		if (held == fHeld.end()) {
			fFaults.push_back("removed but not held: " + path);
		} else {
			if (held->second != path)
				fFaults.push_back("removed as " + path + ", offered as " + held->second);
			fHeld.erase(held);
		}
		fEvents.push_back(event);
		hook = fHook;
	}
	Journal::Get().Add("removed " + path);
	fChanged.notify_all();
	if (hook)
		hook(event);
}

void RecordingRoster::SetStatus(status_t status)
{
	std::lock_guard<std::mutex> lock(fLock);
	fStatus = status;
}

void RecordingRoster::SetPolicy(std::function<status_t(const std::string& path)> policy)
{
	std::lock_guard<std::mutex> lock(fLock);
	fPolicy = std::move(policy);
}

void RecordingRoster::SetHook(std::function<void(const Event&)> hook)
{
	std::lock_guard<std::mutex> lock(fLock);
	fHook = std::move(hook);
}

std::vector<RecordingRoster::Event> RecordingRoster::Events() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fEvents;
}

std::vector<RecordingRoster::Event> RecordingRoster::Events(Kind kind) const
{
	std::lock_guard<std::mutex> lock(fLock);
	std::vector<Event> result;
	for (const Event& event : fEvents) {
		if (event.kind == kind)
			result.push_back(event);
	}
	return result;
}

size_t RecordingRoster::CountEvents() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fEvents.size();
}

std::set<USBDevice*> RecordingRoster::HeldDevices() const
{
	std::lock_guard<std::mutex> lock(fLock);
	std::set<USBDevice*> result;
	for (const auto& held : fHeld)
		result.insert(held.first);
	return result;
}

std::vector<std::string> RecordingRoster::Faults() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fFaults;
}

bool RecordingRoster::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const
{
	return WaitUntil([count](const std::vector<Event>& events) { return events.size() >= count; }, timeout);
}

bool RecordingRoster::WaitUntil(const std::function<bool(const std::vector<Event>&)>& condition,
                                std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lock(fLock);
	// The condition is checked before the first sleep and once more at the timeout, so events from
	// before the call count too.
	return fChanged.wait_for(lock, timeout, [&] { return condition(fEvents); });
}
