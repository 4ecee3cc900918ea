// BMessenger: a handle that sends messages to a looper. Copies target the same looper and
// stay safe to use after it is gone (sending then fails with B_BAD_PORT_ID).
#pragma once

#include <SupportDefs.h>

#include <memory>

class BHandler;
class BLooper;
class BMessage;

namespace platform {
class MessagePort;
}

class BMessenger {
public:
	BMessenger();
	// Targets the looper of the handler (the handler itself when it is a looper), or the
	// given looper when handler is null. result: B_OK, or B_BAD_VALUE / B_BAD_HANDLER.
	BMessenger(const BHandler* handler, const BLooper* looper = nullptr, status_t* result = nullptr);
	BMessenger(const BMessenger& other);
	BMessenger& operator=(const BMessenger& other);
	~BMessenger();

	bool IsValid() const;
	// Copies the message to the target's port; waits while the port is full.
	status_t SendMessage(const BMessage* message) const;
	status_t SendMessage(uint32 what) const;

	bool operator==(const BMessenger& other) const;

	// The target's port, for the platform's own senders (null when invalid).
	std::shared_ptr<platform::MessagePort> Port() const;

private:
	std::shared_ptr<platform::MessagePort> fPort;
};
