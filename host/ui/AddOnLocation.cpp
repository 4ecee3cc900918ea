/*
 * Picks the path of kAddOnName by testing two places in order, relative to the running program's
 * directory; when neither holds the file, the first place is still returned.
 */
#include "AddOnLocation.h"

#include <filesystem>

#ifndef WACOM_ADDON_DIR_FROM_BIN
#define WACOM_ADDON_DIR_FROM_BIN "../lib/wacom-tablet-addon/add-ons/input_server/devices"
#endif

namespace fs = std::filesystem;

namespace {

const char* const kAddOnName = "wacom_tablet.so";

} // namespace

std::string add_on_path_for(const std::string& programPath)
{
	fs::path directory = fs::path(programPath).parent_path();
	fs::path beside = directory / kAddOnName;
	std::error_code failure;
	if (fs::exists(beside, failure))
		return beside.string();
	// The ".." is folded as text: /opt/x/bin gives /opt/x/lib/..., with the macro's default value.
	fs::path installed = (directory / WACOM_ADDON_DIR_FROM_BIN / kAddOnName).lexically_normal();
	if (fs::exists(installed, failure))
		return installed.string();
	// Neither: the error that follows names the place beside the program.
	return beside.string();
}

std::string default_add_on_path()
{
	std::error_code failure;
	fs::path self = fs::read_symlink("/proc/self/exe", failure);
	if (failure)
		return kAddOnName;
	return add_on_path_for(self.string());
}
