/*
 * Appends log lines to a file and keeps one older generation beside it. The installed sink shares
 * ownership of the file object, so it lives as long as the sink does.
 */
#include "shell/log_file.h"

#include <memory>
#include <system_error>

#include "sync/log.h"

namespace velmora::shell {

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uintmax_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {
    open();
}

void RotatingLogFile::open() {
    std::error_code ec;
    // Counts what earlier runs wrote, so the limit applies to the whole file.
    size_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    if (ec) size_ = 0;
    out_.open(path_, std::ios::app | std::ios::binary);
}

void RotatingLogFile::write_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::uintmax_t n = line.size() + 1;
    // An empty file is not rotated, so a line longer than the limit is still written.
    if (size_ > 0 && size_ + n > max_bytes_) {
        // Closed first because Windows refuses to rename a file that is open this way.
        out_.close();
        std::error_code ec;
        std::filesystem::path old = path_;
        old += ".1";
        std::filesystem::remove(old, ec);
        std::filesystem::rename(path_, old, ec);
        open();
    }
    if (!out_) return;  // a log that cannot be written must not stop the program
    out_ << line << '\n';
    out_.flush();
    size_ += n;
}

void install_file_log(const std::filesystem::path& data_dir) {
    auto file = std::make_shared<RotatingLogFile>(data_dir / "velmora.log");
    sync::set_log_sink([file](const std::string& line) { file->write_line(line); });
}

}  // namespace velmora::shell
