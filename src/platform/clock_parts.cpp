/*
 * Fills a local buffer with the UTC fields, so threads share no static result.
 */
#include "platform/clock_parts.h"

namespace velmora::platform {

std::tm utc_parts(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    return tm;
}

}  // namespace velmora::platform
