#include "ModifierTimeline.h"

#include <algorithm>

namespace platform::usbdevice {

namespace {

bool earlier(bigtime_t time, const VirtualModifiers& line)
{
	return time < line.time;
}

} // namespace

void ModifierTimeline::Add(const VirtualModifiers& modifiers)
{
	std::lock_guard<std::mutex> lock(fLock);
	// After every line of the same time: file order among equal times.
	fLines.insert(std::upper_bound(fLines.begin(), fLines.end(), modifiers.time, earlier), modifiers);
	fEmpty.store(false, std::memory_order_release);
}

uint32 ModifierTimeline::MaskAt(bigtime_t time) const
{
	// Most recordings have no M: line; a line added meanwhile is as if added just after.
	if (fEmpty.load(std::memory_order_acquire))
		return 0;
	std::lock_guard<std::mutex> lock(fLock);
	auto after = std::upper_bound(fLines.begin(), fLines.end(), time, earlier);
	return after == fLines.begin() ? 0 : std::prev(after)->mask;
}

std::vector<VirtualModifiers> ModifierTimeline::Lines() const
{
	std::lock_guard<std::mutex> lock(fLock);
	return fLines;
}

} // namespace platform::usbdevice
