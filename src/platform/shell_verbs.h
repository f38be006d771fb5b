#pragma once
// Handing a file to the desktop: the shell's "print" and "open" verbs.
#include <string>

namespace velmora::platform {

// Asks the shell to print the file with its registered program. False when
// the request failed; there is no such verb on Linux desktops, so there it
// is always false and nothing happens.
bool shell_print(const std::string& utf8_path);

// Opens the file with the desktop's default program. False when refused.
bool shell_open(const std::string& utf8_path);

// Where SumatraPDF lives when it is not on the search path (empty where
// there is no such place).
std::string sumatra_fixed_location();

}  // namespace velmora::platform
