// The keyboard modifier state over time that a virtual device file's M: lines give: from a
// line's time on, the host reports its mask. At a time the state is that of the line with the
// latest time at or before it, the later one in the file among equal times; 0 before any.
//
// Lines come mostly in time order; one that comes earlier than the last is put in its place when
// the timeline is next asked (the late lines sorted and merged at once), so a file of lines in
// any order costs n log n to read, not n squared.
//
// Threads: Add and MaskAt may be called from any thread at once (one mutex, held briefly);
// neither blocks otherwise.
#pragma once

#include <SupportDefs.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::usbdevice {

struct VirtualModifiers {
	bigtime_t time = 0;
	uint32 mask = 0;
};

class ModifierTimeline {
public:
	// Lines in file order.
	void Add(const VirtualModifiers& modifiers);
	uint32 MaskAt(bigtime_t time) const;
	// Every line so far, in time order (file order among equal times).
	std::vector<VirtualModifiers> Lines() const;

private:
	// Puts the lines after fSorted in their place; called with fLock held.
	void _Sort() const;

	mutable std::mutex fLock;
	mutable std::vector<VirtualModifiers> fLines; // [0, fSorted) in time order, the rest in file order
	mutable size_t fSorted = 0;
	std::atomic<bool> fEmpty{true}; // no line yet: MaskAt answers 0 without the lock
};

} // namespace platform::usbdevice
