#pragma once
// Whether two paths name one file, as this system compares file names.
#include <string>
#include <string_view>

namespace velmora::platform {

// Windows finds a file whatever the case of its name; elsewhere case counts.
extern const bool kFileNamesIgnoreCase;

// What two paths of one file have in common: the path itself, its ASCII
// letters upper-cased when `fold_case`. The names the program writes are
// ASCII (letters, digits, '_') inside one folder, so ASCII is what differs.
std::string file_path_key(std::string_view path, bool fold_case);

// Both paths name one file on this system (kFileNamesIgnoreCase).
bool same_file_path(std::string_view a, std::string_view b);

}  // namespace velmora::platform
