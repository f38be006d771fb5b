#pragma once
// Console log of background work: one line at a time on standard output.
#include <functional>
#include <string>

namespace velmora::sync {

void log_line(const std::string& line);

// Tests capture lines; nullptr restores standard output. Lines still go to
// standard output as well.
void set_log_sink(std::function<void(const std::string&)> sink);

// Benchmarks switch the standard output copy off; the sink still gets lines.
void set_log_stdout(bool on);

}  // namespace velmora::sync
