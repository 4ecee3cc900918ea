#include "ModifierTimeline.h"

#include <algorithm>

namespace platform::usbdevice {

namespace {

bool earlier(bigtime_t time, const VirtualModifiers& line)
{
	return time < line.time;
}

bool before(const VirtualModifiers& a, const VirtualModifiers& b)
{
	return a.time < b.time;
}

} // namespace

void ModifierTimeline::Add(const VirtualModifiers& modifiers)
{
	std::lock_guard<std::mutex> lock(fLock);
	// A line at or after the last one keeps the order as it is (file order among equal times).
	bool inOrder = fSorted == fLines.size() && (fLines.empty() || !(modifiers.time < fLines.back().time));
	fLines.push_back(modifiers);
	if (inOrder)
		fSorted = fLines.size();
	fEmpty.store(false, std::memory_order_release);
}

void ModifierTimeline::_Sort() const
{
	if (fSorted == fLines.size())
		return;
	// Both steps are stable: among equal times, the order of the file stays.
	auto middle = fLines.begin() + std::ptrdiff_t(fSorted);
	std::stable_sort(middle, fLines.end(), before);
	std::inplace_merge(fLines.begin(), middle, fLines.end(), before);
	fSorted = fLines.size();
}

uint32 ModifierTimeline::MaskAt(bigtime_t time) const
{
	// Most recordings have no M: line; a line added meanwhile is as if added just after.
	if (fEmpty.load(std::memory_order_acquire))
		return 0;
	std::lock_guard<std::mutex> lock(fLock);
	_Sort();
	auto after = std::upper_bound(fLines.begin(), fLines.end(), time, earlier);
	return after == fLines.begin() ? 0 : std::prev(after)->mask;
}

std::vector<VirtualModifiers> ModifierTimeline::Lines() const
{
	std::lock_guard<std::mutex> lock(fLock);
	_Sort();
	return fLines;
}

} // namespace platform::usbdevice
