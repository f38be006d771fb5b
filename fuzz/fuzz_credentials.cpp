// creds.json of any content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sync/credentials.h"

// Passes when read_creds_file returns; an escaping exception ends the run as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The process id in the name keeps parallel fuzzing processes from overwriting each other's
    // file.
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("velmora-fuzz-creds-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The stream was closed by the end of its block, so its buffered bytes are in the file.
    velmora::sync::Credentials c = velmora::sync::read_creds_file(file);
    (void)c;
    return 0;
}
