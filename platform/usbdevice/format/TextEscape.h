// Text that came from outside (a recording's bytes, a file name) as it may be shown on a
// terminal: printable ASCII and well-formed UTF-8 stay as they are; every other byte (NUL and
// the other control characters, DEL, bytes of broken UTF-8) becomes \xNN. Text that is
// escaped already stays as it is (a backslash is printable), so escaping twice is harmless.
//
// Not part of the kit's interface: for the stand-in's own sources, the host and the tests.
// Any thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string escape_text(std::string_view text);

} // namespace platform
