// RecordingRoster: a USBRoster for tests. It records every DeviceAdded and DeviceRemoved call
// (device, path, thread), answers a settable status, and lets a test wait, boundedly, for
// the calls it expects.
//
// Threads: the callbacks run on whatever thread the roster uses (the caller of Start or Stop,
// or the looper's thread), with the looper locked; the accessors may be called from any
// thread. The recorder's own mutex is never held while a hook runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Roster.h"

class RecordingRoster : public USBRoster {
public:
	enum class Kind { kAdded, kRemoved };

	struct Event {
		Kind kind;
		USBDevice* device;
		std::string path;
		std::thread::id thread;
		status_t answer; // what DeviceAdded answered (B_OK for removals)
	};

	RecordingRoster() = default;
	// Locks the looper (when running) and keeps the lock, so that no callback reaches this
	// part of the object while it goes; the base then dismantles the roster.
	~RecordingRoster() override;

	status_t DeviceAdded(USBDevice* device) override;
	void DeviceRemoved(USBDevice* device) override;

	// The answer of every later DeviceAdded (B_OK at first).
	void SetStatus(status_t status);
	// An answer chosen by the device's path; overrides SetStatus while set.
	void SetPolicy(std::function<status_t(const std::string& path)> policy);
	// Runs inside each callback, after the call is recorded (looper locked, recorder unlocked).
	void SetHook(std::function<void(const Event&)> hook);

	std::vector<Event> Events() const;
	std::vector<Event> Events(Kind kind) const;
	size_t CountEvents() const;
	// Devices accepted and not yet withdrawn.
	std::set<USBDevice*> HeldDevices() const;
	// Faults seen inside the callbacks: a removal of a device not held, a second offer of a
	// held device, a removal whose path differs from its offer.
	std::vector<std::string> Faults() const;

	// Bounded waits: true once the condition holds, false after the timeout.
	bool WaitForEvents(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
	bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& condition,
	               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

	using USBRoster::LockLooper;
	using USBRoster::UnlockLooper;

private:
	mutable std::mutex fLock;
	mutable std::condition_variable fChanged;
	std::vector<Event> fEvents;
	std::vector<std::pair<USBDevice*, std::string>> fHeld;
	std::vector<std::string> fFaults;
	status_t fStatus = B_OK;
	std::function<status_t(const std::string&)> fPolicy;
	std::function<void(const Event&)> fHook;
};
