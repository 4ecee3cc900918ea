// BPath: an absolute path and its leaf, as the add-on sees it (BeOS paths).
#pragma once

#include <SupportDefs.h>

class BEntry;

class BPath {
public:
	BPath();
	explicit BPath(const BEntry* entry);
	// path, optionally followed by leaf ("a/b" + "c" gives "a/b/c"). normalize is accepted and
	// ignored: the path is kept as given, less a trailing slash.
	explicit BPath(const char* path, const char* leaf = nullptr, bool normalize = false);
	BPath(const BPath& other);
	BPath& operator=(const BPath& other);
	~BPath();

	status_t InitCheck() const;
	status_t SetTo(const BEntry* entry);
	status_t SetTo(const char* path, const char* leaf = nullptr, bool normalize = false);
	void Unset();
	status_t Append(const char* path);

	// Null while not initialised.
	const char* Path() const;
	// The last component ("" for "/"); null while not initialised.
	const char* Leaf() const;

private:
	char* fName;
	status_t fStatus;
};
