/*
 * Implements the value behaviour of the two records: comparison, ordering, and copying with an own
 * name string for each entry_ref. Construction and assignment go through set_name, which alone
 * replaces the string.
 */
#include "Node.h"

#include <cstdlib>
#include <cstring>

node_ref::node_ref() : device(dev_t(-1)), node(ino_t(-1)) {}

node_ref::node_ref(dev_t device, ino_t node) : device(device), node(node) {}

bool node_ref::operator==(const node_ref& other) const
{
	return device == other.device && node == other.node;
}

bool node_ref::operator!=(const node_ref& other) const
{
	return !(*this == other);
}

bool node_ref::operator<(const node_ref& other) const
{
	// The device decides first and the node only breaks ties, an ordering consistent with
	// operator==.
	return device != other.device ? device < other.device : node < other.node;
}

entry_ref::entry_ref() : device(dev_t(-1)), directory(ino_t(-1)), name(nullptr) {}

entry_ref::entry_ref(dev_t device, ino_t directory, const char* name)
    : device(device), directory(directory), name(nullptr)
{
	// A constructor cannot return the status, so a failed copy shows only as a null name.
	set_name(name);
}

entry_ref::entry_ref(const entry_ref& other) : device(other.device), directory(other.directory), name(nullptr)
{
	set_name(other.name);
}

entry_ref& entry_ref::operator=(const entry_ref& other)
{
	if (this != &other) {
		device = other.device;
		directory = other.directory;
		set_name(other.name);
	}
	return *this;
}

entry_ref::~entry_ref()
{
	free(name);
}

status_t entry_ref::set_name(const char* newName)
{
	char* copy = nullptr;
	if (newName != nullptr) {
		// Copied before the old string is freed, so newName may point into name, and running out
		// of memory keeps the old name.
		copy = strdup(newName);
		if (copy == nullptr)
			return B_NO_MEMORY;
	}
	free(name);
	name = copy;
	return B_OK;
}

bool entry_ref::operator==(const entry_ref& other) const
{
	if (device != other.device || directory != other.directory)
		return false;
	// strcmp must not see a null; two null names are equal, and null differs from an empty string.
	if (name == nullptr || other.name == nullptr)
		return name == other.name;
	return strcmp(name, other.name) == 0;
}
