#pragma once
// The calendar parts of a moment, without the platforms' differing names for
// the thread-safe call.
#include <ctime>

namespace velmora::platform {

std::tm utc_parts(std::time_t t);

}  // namespace velmora::platform
