/*
 * Input kit calls end here: registrations change a locked device list, messages run through the
 * sinks on the calling thread, and click speed comes from a fixed value or a file. fLock guards
 * only the device list. The sink list is read without it, so it must not change once messages
 * arrive.
 */
#include "HostInput.h"

#include <Message.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "MessageSink.h"

HostInput::HostInput(bigtime_t clickSpeed, std::optional<std::string> clickSpeedFile)
    : fClickSpeed(clickSpeed), fClickSpeedFile(std::move(clickSpeedFile))
{
}

void HostInput::AddSink(MessageSink* sink)
{
	fSinks.push_back(sink);
}

status_t HostInput::DevicesRegistered(BInputServerDevice* device, input_device_ref** refs)
{
	std::lock_guard<std::mutex> lock(fLock);
	for (input_device_ref** ref = refs; ref != nullptr && *ref != nullptr; ref++)
		fDevices.push_back(
		    {device, (*ref)->name != nullptr ? (*ref)->name : "", (*ref)->type, (*ref)->cookie});
	return B_OK;
}

status_t HostInput::DevicesUnregistered(BInputServerDevice* device, input_device_ref** refs)
{
	std::lock_guard<std::mutex> lock(fLock);
	for (input_device_ref** ref = refs; ref != nullptr && *ref != nullptr; ref++) {
		// Cookie and device together identify an entry; the name plays no part.
		std::erase_if(fDevices, [&](const Device& known) {
			return known.device == device && known.cookie == (*ref)->cookie;
		});
	}
	return B_OK;
}

status_t HostInput::MessageEnqueued(BInputServerDevice*, BMessage* message)
{
	// Takes ownership at once, so the message is freed on every return; a sink that needs it later
	// must copy it.
	std::unique_ptr<BMessage> owned(message);
	if (owned == nullptr)
		return B_BAD_VALUE;
	for (MessageSink* sink : fSinks)
		sink->Consume(*owned);
	return B_OK;
}

status_t HostInput::ClickSpeed(bigtime_t* interval)
{
	if (interval == nullptr)
		return B_BAD_VALUE;
	if (!fClickSpeedFile) {
		*interval = fClickSpeed;
		return B_OK;
	}
	// The file is read anew on each call, so an edit shows at the next query; on failure *interval
	// stays untouched.
	bigtime_t value;
	if (!ReadClickSpeedFile(*fClickSpeedFile, &value))
		return B_ERROR;
	*interval = value;
	return B_OK;
}

std::vector<HostInput::Device> HostInput::Devices() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fDevices;
}

bool HostInput::ReadClickSpeedFile(const std::string& path, bigtime_t* interval)
{
	std::ifstream file(path);
	if (!file)
		return false;
	std::stringstream contents;
	contents << file.rdbuf();
	if (file.bad())
		return false;
	std::string text = contents.str();
	const char* blanks = " \t\r\n";
	size_t begin = text.find_first_not_of(blanks);
	if (begin == std::string::npos)
		return false;
	size_t end = text.find_last_not_of(blanks) + 1;
	bigtime_t value = 0;
	std::from_chars_result result = std::from_chars(text.data() + begin, text.data() + end, value);
	// "250 ms" stops the parse at the inner blank, short of the end, and is refused; so are
	// overflow and negatives.
	if (result.ec != std::errc() || result.ptr != text.data() + end || value < 0)
		return false;
	*interval = value;
	return true;
}
