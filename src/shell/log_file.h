#pragma once
// The console log copied into a file, for builds that run without a console.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace velmora::shell {

// Appends lines to `path`; when the file would grow past max_bytes it is
// renamed to path + ".1" (replacing an older one) and a new file begun.
class RotatingLogFile {
public:
    explicit RotatingLogFile(std::filesystem::path path,
                             std::uintmax_t max_bytes = 4u * 1024u * 1024u);
    void write_line(const std::string& line);  // any thread
    const std::filesystem::path& path() const { return path_; }

private:
    void open();
    std::filesystem::path path_;
    std::uintmax_t max_bytes_;
    std::mutex mu_;
    std::ofstream out_;
    std::uintmax_t size_ = 0;
};

// Sends every log line of the sync core to velmora.log in the data folder as
// well as to standard output.
void install_file_log(const std::filesystem::path& data_dir);

}  // namespace velmora::shell
