/*
 * Resolves a looper once, at construction, and afterwards holds only its shared port, so sending
 * never touches the looper itself.
 */
#include "Messenger.h"

#include <new>

#include "Looper.h"
#include "Message.h"
#include "MessagePort.h"

BMessenger::BMessenger() = default;

BMessenger::BMessenger(const BHandler* handler, const BLooper* looper, status_t* result)
{
	status_t status = B_OK;
	if (handler != nullptr) {
		// A non-null handler overrides the looper argument, even when it has no looper.
		looper = handler->Looper();
		if (looper == nullptr)
			status = B_BAD_HANDLER;
	} else if (looper == nullptr) {
		status = B_BAD_VALUE;
	}
	if (status == B_OK)
		fPort = looper->Port();
	if (result != nullptr)
		*result = status;
}

BMessenger::BMessenger(const BMessenger& other) = default;
BMessenger& BMessenger::operator=(const BMessenger& other) = default;
BMessenger::~BMessenger() = default;

bool BMessenger::IsValid() const
{
	// Only a snapshot: the port may close right afterwards, so SendMessage can still fail.
	return fPort && !fPort->IsClosed();
}

status_t BMessenger::SendMessage(const BMessage* message) const
{
	if (message == nullptr)
		return B_BAD_VALUE;
	if (!fPort)
		return B_BAD_PORT_ID;
	BMessage* copy = new (std::nothrow) BMessage(*message);
	if (copy == nullptr)
		return B_NO_MEMORY;
	// Post owns the copy from here, even on failure, so don't delete it.
	return fPort->Post(copy);
}

status_t BMessenger::SendMessage(uint32 what) const
{
	BMessage message(what);
	return SendMessage(&message);
}

bool BMessenger::operator==(const BMessenger& other) const
{
	// Two messengers without a port compare equal.
	return fPort == other.fPort;
}

std::shared_ptr<platform::MessagePort> BMessenger::Port() const
{
	return fPort;
}
