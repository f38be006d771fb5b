#pragma once
// Console log of background work: one line at a time on standard output.
#include <exception>
#include <functional>
#include <string>

namespace velmora::sync {

void log_line(const std::string& line);

// What kind of failure `e` is, for a log line: "SQLite error N (extended M)",
// "invalid value in payload" or "exception".
std::string error_details(const std::exception& e);

// Tests capture lines; nullptr restores standard output. Lines still go to
// standard output as well.
void set_log_sink(std::function<void(const std::string&)> sink);

// Benchmarks switch the standard output copy off; the sink still gets lines.
void set_log_stdout(bool on);

}  // namespace velmora::sync
