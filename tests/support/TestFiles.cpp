/*
 * Reads whole files in binary mode and joins names to the WACOM_FIXTURES_DIR and WACOM_SOURCE_DIR
 * directories, without checking that the resulting paths exist.
 */
#include "TestFiles.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

std::string read_test_file(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		ADD_FAILURE() << "cannot read " << path;
		return "";
	}
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string fixture_path(const std::string& name)
{
	return std::string(WACOM_FIXTURES_DIR) + "/" + name;
}

std::string recording_path(const std::string& name)
{
	return std::string(WACOM_SOURCE_DIR) + "/recordings/" + name;
}
