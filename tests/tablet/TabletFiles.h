// A virtual tablet for the tablet's tests: one virtual device file plugged as node 0/1 of a
// fresh private USB directory, unplugged and removed with the object. Belongs to the test's
// thread; nothing here blocks.
#pragma once

#include <SupportDefs.h>

#include <cstdio>
#include <string>

#include "VirtualDevice.h"

class TabletFile {
public:
	explicit TabletFile(const std::string& text) : fPath(fRoot.Plug("0/1", text)) {}

	TabletFile(const TabletFile&) = delete;
	TabletFile& operator=(const TabletFile&) = delete;

	// The add-on's path of the node.
	const char* Path() const { return fPath.c_str(); }
	void Unplug() { fRoot.Unplug("0/1"); }

	// "I: 3 <vendor> <product>" with the given ids.
	static std::string Ids(uint16 vendor, uint16 product)
	{
		char line[64];
		std::snprintf(line, sizeof(line), "I: 3 %04x %04x\n", vendor, product);
		return line;
	}

private:
	TestUsbRoot fRoot;
	std::string fPath;
};
