// Virtual tablets for the tablet's tests: each is a virtual device file written to a fresh
// temporary directory, removed with the object. Unplug removes the file's last link.
#pragma once

#include <SupportDefs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

class TabletFile {
public:
	explicit TabletFile(const std::string& text)
	{
		char pattern[] = "/tmp/tablet-test-XXXXXX";
		const char* directory = mkdtemp(pattern);
		fDirectory = directory != nullptr ? directory : "";
		fPath = fDirectory + "/device.vusb";
		std::ofstream out(fPath);
		out << text;
	}

	~TabletFile()
	{
		Unplug();
		rmdir(fDirectory.c_str());
	}

	TabletFile(const TabletFile&) = delete;
	TabletFile& operator=(const TabletFile&) = delete;

	const char* Path() const { return fPath.c_str(); }
	void Unplug() { unlink(fPath.c_str()); }

	// "I: 3 <vendor> <product>" with the given ids.
	static std::string Ids(uint16 vendor, uint16 product)
	{
		char line[64];
		std::snprintf(line, sizeof(line), "I: 3 %04x %04x\n", vendor, product);
		return line;
	}

private:
	std::string fDirectory;
	std::string fPath;
};
