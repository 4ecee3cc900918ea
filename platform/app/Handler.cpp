/*
 * Holds a strdup copy of the name, released with free, and a looper pointer that starts null.
 */
#include "Handler.h"

#include <cstdlib>
#include <cstring>

BHandler::BHandler(const char* name) : fName(name != nullptr ? strdup(name) : nullptr), fLooper(nullptr) {}

BHandler::~BHandler()
{
	free(fName);
}

void BHandler::MessageReceived(BMessage*) {}

BLooper* BHandler::Looper() const
{
	return fLooper;
}

const char* BHandler::Name() const
{
	return fName;
}
