#pragma once

#include <SupportDefs.h>

class BLooper;
class BMessage;

class BHandler {
public:
	explicit BHandler(const char* name = nullptr);
	virtual ~BHandler();
	BHandler(const BHandler&) = delete;
	BHandler& operator=(const BHandler&) = delete;

	// The default does nothing with the message (the looper deletes it afterwards).
	virtual void MessageReceived(BMessage* message);

	BLooper* Looper() const;
	const char* Name() const;

private:
	friend class BLooper;
	char* fName;
	BLooper* fLooper;
};
