/*
 * Compares paths as text through a key, without touching the disk, so "a/../b" and "b" count as
 * different.
 */
#include "platform/file_paths.h"

namespace velmora::platform {

#ifdef _WIN32
const bool kFileNamesIgnoreCase = true;
#else
const bool kFileNamesIgnoreCase = false;
#endif

std::string file_path_key(std::string_view path, bool fold_case) {
    std::string key(path);
    if (!fold_case) return key;
    // Bytes outside a to z, multi-byte UTF-8 included, pass through unchanged.
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

bool same_file_path(std::string_view a, std::string_view b) {
    return file_path_key(a, kFileNamesIgnoreCase) == file_path_key(b, kFileNamesIgnoreCase);
}

}  // namespace velmora::platform
