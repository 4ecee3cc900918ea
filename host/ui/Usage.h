// Usage: what the programs' command lines share: the version line, numbers that are
// checked as numbers, and usage errors as one line with exit status 2.
//
//   input-host: --click-speed: 'abc' is not a number of microseconds (see --help)
//
// Pure apart from usage_exit and write_answer, which write to standard output or standard
// error; no threads.
#pragma once

#include <SupportDefs.h>

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

// The exit status of a command line that cannot be used.
constexpr int kExitUsage = 2;

// "input-host 0.1" and the like: the program and the project's version.
std::string version_line(std::string_view program);

// A decimal count of microseconds, 0 to INT64_MAX, nothing else around it. False with
// *reason set ("'abc' is not a number of microseconds", "'1e99' is too large ...").
bool parse_microseconds(std::string_view text, bigtime_t* value, std::string* reason);

// A CLI11 check with parse_microseconds's reasons.
CLI::Validator microseconds_validator();

// Ends a failed parse: --help and --version print on standard output (write_answer, which
// gives the status); anything else prints "<program>: <what is wrong> (see --help)" as one
// line on standard error and gives kExitUsage. outputClosed: as write_answer takes it.
int usage_exit(const CLI::App& app, const CLI::ParseError& failure, std::string_view program,
               bool outputClosed);

// Writes text whole on standard output: the answer of --help, --version or --list (what
// names it: "the help"). The exit status: 0 once it is written, and also when the reader has
// gone (EPIPE: a closed pipe ends a run with 0 as well); else 1, with one line on standard
// error, "<program>: cannot write <what>: <reason>", or, when standard output was closed as
// the program began (outputClosed: it holds /dev/null since), "<program>: standard output is
// closed: there is nowhere to write <what>".
int write_answer(std::string_view text, std::string_view what, std::string_view program, bool outputClosed);
