#include "WatchItem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "Device.h"

namespace {

// The object whose address is the directory marker. Never read or written: only its
// address matters, and no USBDevice can share it.
alignas(USBDevice) unsigned char sDirectoryMarker[1];

} // namespace

USBDevice* const DIRECTORY = reinterpret_cast<USBDevice*>(sDirectoryMarker);

// strdup can fail and leave name null; the roster checks for that before it links the item.
WatchItem::WatchItem(ino_t node, const char* name, USBDevice* device)
    : node(node), name(strdup(name != nullptr ? name : "")), device(device), children(nullptr), next(nullptr),
      parent(nullptr)
{
}

WatchItem::~WatchItem()
{
	free(name);
}

void WatchItem::AddChild(WatchItem* child)
{
	child->parent = this;
	child->next = children;
	children = child;
	if (child->name == nullptr || !fNamesComplete)
		return;
	try {
		fChildNames[child->name].push_back(child);
	} catch (const std::bad_alloc&) {
		fNamesComplete = false;
		fChildNames.clear();
	}
}

WatchItem* WatchItem::FindChild(const char* childName)
{
	if (fNamesComplete) {
		auto found = fChildNames.find(childName);
		return found != fChildNames.end() && !found->second.empty() ? found->second.back() : nullptr;
	}
	for (WatchItem* child = children; child != nullptr; child = child->next) {
		if (child->name != nullptr && strcmp(child->name, childName) == 0)
			return child;
	}
	return nullptr;
}

WatchItem* WatchItem::Find(ino_t wanted)
{
	if (node == wanted)
		return this;
	for (WatchItem* child = children; child != nullptr; child = child->next) {
		if (WatchItem* found = child->Find(wanted))
			return found;
	}
	return nullptr;
}

void WatchItem::RemoveChild(WatchItem* child)
{
	if (child == nullptr || child->parent != this)
		return;
	child->parent = nullptr;
	if (children == child) {
		children = child->next;
	} else {
		for (WatchItem* sibling = children; sibling != nullptr; sibling = sibling->next) {
			if (sibling->next == child) {
				sibling->next = child->next;
				break;
			}
		}
	}
	child->next = nullptr;
	if (child->name == nullptr || !fNamesComplete)
		return;
	auto named = fChildNames.find(child->name);
	if (named == fChildNames.end())
		return;
	std::vector<WatchItem*>& same = named->second;
	auto at = std::find(same.rbegin(), same.rend(), child);
	if (at != same.rend())
		same.erase(std::next(at).base());
	if (same.empty())
		fChildNames.erase(named);
}
