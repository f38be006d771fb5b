/*
 * Writes log lines to standard output and to an optional sink, and names the kind of an exception
 * for such lines. One mutex guards the output switch and the sink, so lines from several threads
 * do not mix.
 */
#include "sync/log.h"

#include <SQLiteCpp/Exception.h>

#include <cstdio>
#include <stdexcept>
#include <mutex>

namespace velmora::sync {
namespace {
std::mutex& log_mu() {
    static std::mutex m;
    return m;
}
bool to_stdout = true;
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}
}  // namespace

void log_line(const std::string& line) {
    std::lock_guard<std::mutex> g(log_mu());
    if (to_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // The sink runs with the lock held, so it must not call log_line or either setter.
    if (sink()) sink()(line);
}

void set_log_stdout(bool on) {
    std::lock_guard<std::mutex> g(log_mu());
    to_stdout = on;
}

void set_log_sink(std::function<void(const std::string&)> s) {
    std::lock_guard<std::mutex> g(log_mu());
    sink() = std::move(s);
}

std::string error_details(const std::exception& e) {
    // The exception's own message is left out of the result.
    if (auto* s = dynamic_cast<const SQLite::Exception*>(&e))
        return std::string("SQLite error ") + std::to_string(s->getErrorCode()) + " (extended " +
               std::to_string(s->getExtendedErrorCode()) + ")";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid value in payload";
    return "exception";
}

}  // namespace velmora::sync
