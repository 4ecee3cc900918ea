/*
 * Builds a temporary tree with a USB root and a staging directory side by side, and optionally
 * points the path map at that root. Plug writes the contents to staging, links the finished file
 * into the root and drops the staging name; Unplug removes the remaining link. Callers get the
 * /dev/bus/usb path, while file operations use the host path.
 */
#include "VirtualDevice.h"

#include <PathMap.h>
#include <ftw.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
	return ::remove(path);
}

bool make_directories(const std::string& path)
{
	// Makes each prefix in turn, starting past the leading slash: "/tmp/a" makes "/tmp", then
	// "/tmp/a". With no slash left, substr takes the whole path and the loop ends.
	for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
		std::string part = path.substr(0, slash);
		if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
			return false;
		if (slash == std::string::npos)
			return true;
	}
}

bool write_file(const std::string& path, const std::string& contents)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << contents;
	// Closing flushes the buffer, so a late write error shows up in the check below.
	out.close();
	return !out.fail();
}

} // namespace

TestUsbRoot::TestUsbRoot(bool makeRoot) : fMadeRoot(makeRoot)
{
	const char* tmp = std::getenv("TMPDIR");
	std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/vusb-XXXXXX";
	std::string buffer = pattern;
	if (::mkdtemp(buffer.data()) == nullptr) {
		ADD_FAILURE() << "cannot make a temporary directory: " << std::generic_category().message(errno);
		return;
	}
	fBase = buffer;
	fRoot = fBase + "/usb";
	fStaging = fBase + "/staging";
	if (::mkdir(fRoot.c_str(), 0755) != 0 || ::mkdir(fStaging.c_str(), 0755) != 0)
		ADD_FAILURE() << "cannot make " << fRoot << ": " << std::generic_category().message(errno);
	if (fMadeRoot) {
		fPreviousRoot = platform::usb_root();
		platform::set_usb_root(fRoot.c_str());
	}
}

TestUsbRoot::~TestUsbRoot()
{
	// The previous root is restored before the tree is deleted, so the path map does not point at
	// a removed directory.
	if (fMadeRoot)
		platform::set_usb_root(fPreviousRoot.c_str());
	if (!fBase.empty())
		::nftw(fBase.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TestUsbRoot::BePath(const std::string& node)
{
	return "/dev/bus/usb/" + node;
}

std::string TestUsbRoot::HostPath(const std::string& node) const
{
	return fRoot + "/" + node;
}

bool TestUsbRoot::MakeDirectory(const std::string& relative)
{
	if (!make_directories(fRoot + "/" + relative)) {
		ADD_FAILURE() << "cannot make " << fRoot << "/" << relative << ": "
		              << std::generic_category().message(errno);
		return false;
	}
	return true;
}

std::string TestUsbRoot::Plug(const std::string& node, const std::string& contents)
{
	std::string staged = fStaging + "/device-" + std::to_string(++fCounter);
	if (!write_file(staged, contents)) {
		ADD_FAILURE() << "cannot write " << staged;
		return "";
	}
	std::string target = HostPath(node);
	size_t slash = target.rfind('/');
	// For a node without a slash, such as "1", the last slash sits right after fRoot, which
	// already exists, so no directory is made.
	if (slash != std::string::npos && slash > fRoot.size() && !make_directories(target.substr(0, slash))) {
		ADD_FAILURE() << "cannot make the directory of " << target << ": "
		              << std::generic_category().message(errno);
		return "";
	}
	// link fails if the node already exists, so plugging into an occupied node is an error and
	// leaves the present file alone.
	bool linked = ::link(staged.c_str(), target.c_str()) == 0;
	// Saved before unlink, which may overwrite errno. Removing the staging name leaves the node as
	// the only link, so Unplug brings the count to 0.
	int error = errno;
	::unlink(staged.c_str());
	if (!linked) {
		ADD_FAILURE() << "cannot link " << target << ": " << std::generic_category().message(error);
		return "";
	}
	return BePath(node);
}

std::string TestUsbRoot::PlugFile(const std::string& node, const std::string& file)
{
	return Plug(node, read_test_file(file));
}

bool TestUsbRoot::Unplug(const std::string& node)
{
	return ::unlink(HostPath(node).c_str()) == 0;
}
