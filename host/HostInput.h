// HostInput: input-host's side of the input kit. Records the devices the add-on registers,
// hands every enqueued message to each sink (MessageSink.h) in the order they were added,
// and answers get_click_speed.
//
// Threads: DevicesRegistered comes on the main thread (inside InitCheck); MessageEnqueued
// from the polling threads at once (it waits only where a sink does); ClickSpeed from the
// main thread and the polling threads. Add the sinks before the device starts. Modifiers is
// the default (0): the replays' M: lines set the polling threads' own modifiers.
#pragma once

#include <InputHost.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MessageSink;

class HostInput : public platform::InputHost {
public:
	struct Device {
		BInputServerDevice* device;
		std::string name;
		input_device_type type;
		void* cookie;
	};

	HostInput(bigtime_t clickSpeed, std::optional<std::string> clickSpeedFile);

	// Before the device starts.
	void AddSink(MessageSink* sink);

	status_t DevicesRegistered(BInputServerDevice* device, input_device_ref** refs) override;
	status_t DevicesUnregistered(BInputServerDevice* device, input_device_ref** refs) override;
	status_t MessageEnqueued(BInputServerDevice* device, BMessage* message) override;
	status_t ClickSpeed(bigtime_t* interval) override;

	std::vector<Device> Devices() const;

	// The interval written in a click speed file: decimal microseconds, blanks around it
	// allowed. False when the file cannot be read or holds anything else.
	static bool ReadClickSpeedFile(const std::string& path, bigtime_t* interval);

private:
	std::vector<MessageSink*> fSinks;
	const bigtime_t fClickSpeed;
	const std::optional<std::string> fClickSpeedFile;
	mutable std::mutex fLock;
	std::vector<Device> fDevices;
};
