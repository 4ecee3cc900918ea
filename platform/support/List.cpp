#include "List.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "FaultInjection.h"

namespace platform {

namespace {
// Growths still allowed before they start failing; negative: no failure injected.
std::atomic<int32> sGrowthsBeforeFailure{-1};
} // namespace

void fail_list_growth_after(int32 successfulGrowths)
{
	sGrowthsBeforeFailure.store(successfulGrowths < 0 ? -1 : successfulGrowths);
}

void clear_list_growth_failure()
{
	sGrowthsBeforeFailure.store(-1);
}

bool list_growth_allowed()
{
	int32 left = sGrowthsBeforeFailure.load();
	while (left > 0) {
		if (sGrowthsBeforeFailure.compare_exchange_weak(left, left - 1))
			return true;
	}
	return left < 0;
}

} // namespace platform

BList::BList(int32 blockSize)
    : fItems(nullptr), fItemCount(0), fPhysicalSize(0), fBlockSize(blockSize < 1 ? 1 : blockSize)
{
}

BList::~BList()
{
	free(fItems);
}

// Makes room for count items, always in whole blocks. A list that must grow takes at least
// twice the blocks it had, so that appending n items one by one copies O(n) slots in all rather
// than O(n^2) (a list of block size 1 holding thousands of tablets would otherwise move its whole
// array on every append); a list shrinks to twice what it needs once it uses a quarter of its
// blocks or less, so that adding and removing at a boundary never reallocates each time. False
// only when growing fails (the list is then unchanged).
bool BList::_Resize(int32 count)
{
	const int64 most = INT32_MAX / int32(sizeof(void*));
	int64 needed = std::max<int64>(1, (int64(count) + fBlockSize - 1) / fBlockSize);
	int64 have = fPhysicalSize / fBlockSize;
	int64 blocks = have;
	if (needed > have)
		blocks = std::max(needed, 2 * have);
	else if (have > 1 && 4 * needed <= have)
		blocks = 2 * needed;
	if (blocks * fBlockSize > most)
		blocks = needed; // no room to double: just what is needed
	int64 wanted = blocks * fBlockSize;
	if (wanted > most)
		return false;
	if (wanted == fPhysicalSize)
		return true;
	if (wanted > fPhysicalSize && !platform::list_growth_allowed())
		return false;
	void** items = static_cast<void**>(realloc(fItems, size_t(wanted) * sizeof(void*)));
	if (items == nullptr)
		return wanted < fPhysicalSize; // a failed shrink keeps the larger array
	fItems = items;
	fPhysicalSize = int32(wanted);
	return true;
}

bool BList::AddItem(void* item)
{
	return AddItem(item, fItemCount);
}

bool BList::AddItem(void* item, int32 index)
{
	if (index < 0 || index > fItemCount)
		return false;
	if (fItemCount == INT32_MAX)
		return false;
	if (fItemCount + 1 > fPhysicalSize && !_Resize(fItemCount + 1))
		return false;
	if (index < fItemCount)
		memmove(fItems + index + 1, fItems + index, size_t(fItemCount - index) * sizeof(void*));
	fItems[index] = item;
	fItemCount++;
	return true;
}

bool BList::RemoveItem(void* item)
{
	int32 index = IndexOf(item);
	if (index < 0)
		return false;
	RemoveItem(index);
	return true;
}

void* BList::RemoveItem(int32 index)
{
	if (index < 0 || index >= fItemCount)
		return nullptr;
	void* item = fItems[index];
	memmove(fItems + index, fItems + index + 1, size_t(fItemCount - index - 1) * sizeof(void*));
	fItemCount--;
	_Resize(fItemCount);
	return item;
}

void BList::MakeEmpty()
{
	free(fItems);
	fItems = nullptr;
	fItemCount = 0;
	fPhysicalSize = 0;
}

void* BList::ItemAt(int32 index) const
{
	if (index < 0 || index >= fItemCount)
		return nullptr;
	return fItems[index];
}

void* BList::FirstItem() const
{
	return ItemAt(0);
}

void* BList::LastItem() const
{
	return ItemAt(fItemCount - 1);
}

bool BList::HasItem(void* item) const
{
	return IndexOf(item) >= 0;
}

int32 BList::IndexOf(void* item) const
{
	for (int32 i = 0; i < fItemCount; i++) {
		if (fItems[i] == item)
			return i;
	}
	return -1;
}

int32 BList::CountItems() const
{
	return fItemCount;
}

bool BList::IsEmpty() const
{
	return fItemCount == 0;
}
