// AddOnLocation: where input-host finds the add-on when --add-on does not say: beside the
// program (a build tree), else in the add-on directory of an installation, found from where
// the program itself lies (so an installation in any root works).
//
// Pure apart from reading /proc/self/exe and testing for files; no threads.
#pragma once

#include <string>

// The path to load.
std::string default_add_on_path();
// The same for a program at programPath (tests).
std::string add_on_path_for(const std::string& programPath);
