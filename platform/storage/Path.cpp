/*
 * Holds a path as one heap string plus a status. Both SetTo overloads and Append end in the SetTo
 * that takes a string, which trims trailing slashes, joins the leaf and checks the length. Each
 * SetTo drops the old path first, so a failure leaves fName null and the reason in fStatus.
 */
#include "Path.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "Entry.h"
#include "StorageDefs.h"

BPath::BPath() : fName(nullptr), fStatus(B_NO_INIT) {}

BPath::BPath(const BEntry* entry) : fName(nullptr), fStatus(B_NO_INIT)
{
	SetTo(entry);
}

BPath::BPath(const char* path, const char* leaf, bool normalize) : fName(nullptr), fStatus(B_NO_INIT)
{
	SetTo(path, leaf, normalize);
}

BPath::BPath(const BPath& other) : fName(nullptr), fStatus(B_NO_INIT)
{
	*this = other;
}

BPath& BPath::operator=(const BPath& other)
{
	if (this == &other)
		return *this;
	Unset();
	if (other.fName != nullptr) {
		fName = strdup(other.fName);
		fStatus = fName != nullptr ? B_OK : B_NO_MEMORY;
	} else {
		// A source without a path passes on its status, so its error survives the copy.
		fStatus = other.fStatus;
	}
	return *this;
}

BPath::~BPath()
{
	free(fName);
}

status_t BPath::InitCheck() const
{
	return fStatus;
}

status_t BPath::SetTo(const BEntry* entry)
{
	Unset();
	if (entry == nullptr)
		return fStatus = B_BAD_VALUE;
	if (entry->InitCheck() != B_OK)
		return fStatus = entry->InitCheck();
	return SetTo(entry->Path());
}

status_t BPath::SetTo(const char* path, const char* leaf, bool)
{
	Unset();
	if (path == nullptr || path[0] == '\0')
		return fStatus = B_BAD_VALUE;
	if (leaf != nullptr && leaf[0] == '/')
		return fStatus = B_BAD_VALUE;
	std::string name(path);
	// The size test keeps a lone "/" intact. "/boot/" with leaf "home/" becomes "/boot", then
	// "/boot/home".
	while (name.size() > 1 && name.back() == '/')
		name.pop_back();
	if (leaf != nullptr && leaf[0] != '\0') {
		if (name.back() != '/')
			name += '/';
		name += leaf;
		while (name.size() > 1 && name.back() == '/')
			name.pop_back();
	}
	if (name.size() >= size_t(B_PATH_NAME_LENGTH))
		return fStatus = B_NAME_TOO_LONG;
	fName = strdup(name.c_str());
	return fStatus = fName != nullptr ? B_OK : B_NO_MEMORY;
}

void BPath::Unset()
{
	free(fName);
	fName = nullptr;
	fStatus = B_NO_INIT;
}

status_t BPath::Append(const char* path)
{
	if (fName == nullptr)
		return B_NO_INIT;
	if (path == nullptr || path[0] == '/')
		return B_BAD_VALUE;
	// SetTo frees fName before reading its arguments, hence this copy.
	std::string current(fName);
	return SetTo(current.c_str(), path);
}

const char* BPath::Path() const
{
	return fName;
}

// The result points into fName and dies with the next change. "/boot/home" gives "home".
const char* BPath::Leaf() const
{
	if (fName == nullptr)
		return nullptr;
	if (strcmp(fName, "/") == 0)
		return "";
	const char* slash = strrchr(fName, '/');
	return slash != nullptr ? slash + 1 : fName;
}
