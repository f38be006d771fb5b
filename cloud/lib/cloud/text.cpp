/*
 * Formats times and checks, converts and cleans short strings for the rest of the service. The
 * functions keep no state and work byte by byte, so lengths are bytes and not characters. Bad
 * input is reported through false or nullopt, not by an exception.
 */
#include "cloud/text.h"

#include <cctype>
#include <ctime>

namespace velmora::cloud {

std::string iso_utc(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // gmtime_r fills the caller's tm; gmtime would share one static buffer between the request
    // threads.
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string now_iso() {
    return iso_utc(std::chrono::system_clock::now());
}

std::string current_month() {
    // The first seven characters of "2031-04-09T10:00:00Z" are "2031-04".
    return now_iso().substr(0, 7);
}

// Text of blanks alone gives an empty string. The casts matter: isspace is undefined for a
// negative char, which bytes above 0x7f can be.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

namespace {
// Compares ranges itself, so the process locale cannot widen the set of allowed characters.
bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

bool valid_username(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        if (!(alnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '+')) return false;
    }
    return true;
}

bool valid_id(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        if (!(alnum(c) || c == '.' || c == '_' || c == '-' || c == ':')) return false;
    }
    return true;
}

bool valid_name(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::optional<std::string> percent_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must be there: in "ab%4" the '%' is at 2 and 2 + 2 reaches the size 4, so it
        // is malformed, while "%41" passes and gives 'A'.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex(s[i + 1]);
        int lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The result can be any byte, a slash or a NUL included, so check the decoded text and not
        // the raw segment.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::optional<long long> parse_non_negative(std::string_view s) {
    // Eighteen nines still fit in a long long, so the loop below cannot overflow; some 19-digit
    // numbers would. Leading zeros pass: "007" is 7.
    if (s.empty() || s.size() > 18) return std::nullopt;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::string printable(std::string_view s, std::size_t max) {
    std::string out;
    for (char c : s.substr(0, max)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u >= 0x7f) ? '?' : c;
    }
    if (s.size() > max) out += "...";
    return out;
}

}  // namespace velmora::cloud
