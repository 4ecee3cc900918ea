// CapturingInputHost: a platform::InputHost for tests that keeps every message the add-on
// enqueues, in order, and answers the modifier state and the click speed with values the
// test sets.
//
// Threads: any thread may call every method; a single mutex guards the state and is never
// held while calling out. MessageEnqueued does not block beyond that mutex. WaitForMessages
// blocks the caller for at most the given real time.
#pragma once

#include <InputHost.h>
#include <Message.h>
#include <SupportDefs.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CapturingInputHost : public platform::InputHost {
public:
	struct RegisteredDevice {
		BInputServerDevice* device;
		std::string name;
		input_device_type type;
		void* cookie;
	};

	CapturingInputHost();
	~CapturingInputHost() override;

	status_t DevicesRegistered(BInputServerDevice* device, input_device_ref** refs) override;
	status_t DevicesUnregistered(BInputServerDevice* device, input_device_ref** refs) override;
	status_t MessageEnqueued(BInputServerDevice* device, BMessage* message) override;
	uint32 Modifiers() override;
	status_t ClickSpeed(bigtime_t* interval) override;

	// Answers of the host. ClickSpeed fills in interval only when status is not negative.
	void SetModifiers(uint32 modifiers);
	void SetClickSpeed(bigtime_t interval, status_t status = B_OK);
	void SetRegisterResult(status_t status);
	// Called on the enqueueing thread for each message before it is kept, with no lock held; lets a
	// test act between two messages of one call (for example move the thread's clock).
	void SetOnMessage(std::function<void(const BMessage&)> hook);

	// What the host has seen so far.
	size_t CountMessages() const;
	// Copies of the messages, in the order they arrived.
	std::vector<BMessage> Messages() const;
	// Hands over the messages kept so far and forgets them.
	std::vector<std::unique_ptr<BMessage>> TakeMessages();
	void ClearMessages();
	// Which device enqueued each message, in the same order.
	std::vector<BInputServerDevice*> Senders() const;
	std::vector<RegisteredDevice> Registered() const;
	std::vector<RegisteredDevice> Unregistered() const;
	int32 ClickSpeedCalls() const;

	// Waits until at least count messages have arrived or timeout microseconds of real time
	// have passed; true when they arrived.
	bool WaitForMessages(size_t count, bigtime_t timeout) const;

private:
	mutable std::mutex fLock;
	mutable std::condition_variable fArrived;
	std::vector<std::unique_ptr<BMessage>> fMessages;
	std::vector<BInputServerDevice*> fSenders;
	std::vector<RegisteredDevice> fRegistered;
	std::vector<RegisteredDevice> fUnregistered;
	std::function<void(const BMessage&)> fOnMessage;
	uint32 fModifiers;
	bigtime_t fClickSpeed;
	status_t fClickSpeedStatus;
	status_t fRegisterResult;
	int32 fClickSpeedCalls;
};

// Installs a host for the lifetime of the object and removes it afterwards. Create it before
// the add-on runs and let it go after everything that enqueues has stopped.
class ScopedInputHost {
public:
	explicit ScopedInputHost(platform::InputHost* host);
	~ScopedInputHost();
	ScopedInputHost(const ScopedInputHost&) = delete;
	ScopedInputHost& operator=(const ScopedInputHost&) = delete;
};
