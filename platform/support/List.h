// BList: an ordered list of untyped pointers that grows in blocks.
#pragma once

#include "SupportDefs.h"

class BList {
public:
	// The list's array is a whole number of blocks of blockSize slots (at least 1); it grows
	// by doubling its blocks and shrinks by halves, so appends cost O(1) each on average.
	explicit BList(int32 blockSize = 20);
	BList(const BList&) = delete;
	BList& operator=(const BList&) = delete;
	~BList();

	// Append; false when the list cannot grow (the list is then unchanged). Tests make growth
	// fail through FaultInjection.h. Not thread-safe: one thread at a time per list.
	bool AddItem(void* item);
	// Insert at index (0 to CountItems()); false outside that range or when it cannot grow.
	bool AddItem(void* item, int32 index);
	// Remove the first occurrence of item; false when it is not in the list.
	bool RemoveItem(void* item);
	// Remove the item at index and return it; null outside the list.
	void* RemoveItem(int32 index);
	void MakeEmpty();

	// Null outside the list.
	void* ItemAt(int32 index) const;
	void* FirstItem() const;
	void* LastItem() const;
	bool HasItem(void* item) const;
	int32 IndexOf(void* item) const;
	int32 CountItems() const;
	bool IsEmpty() const;

private:
	bool _Resize(int32 count);

	void** fItems;
	int32 fItemCount;
	int32 fPhysicalSize;
	int32 fBlockSize;
};
