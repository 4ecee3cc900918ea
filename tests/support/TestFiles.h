// Reading the files tests compare against: fixtures, the bundled recordings, golden streams.
// Pure file system reads on the calling thread.
#pragma once

#include <string>

// The whole file, bytes as they are; "" with a gtest failure when it cannot be read.
std::string read_test_file(const std::string& path);
// tests/fixtures/<name>.
std::string fixture_path(const std::string& name);
// recordings/<name>: the bundled virtual tablets.
std::string recording_path(const std::string& name);
