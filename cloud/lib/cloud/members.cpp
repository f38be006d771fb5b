/*
 * Parses JSON text under a depth bound and turns single members of the result into text, numbers,
 * cents or checked ids. Text goes through parse_bounded first; the readers then look a key up in
 * the parsed object. Most readers give an empty text or 0 for an absent or null member, while the
 * required ones refuse it. The number readers differ in strictness: cents_of rounds a fraction,
 * whereas whole_number and whole_cents refuse it. The functions share no state, so they can be
 * called in any order and from several threads.
 */
#include "cloud/members.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "cloud/text.h"

namespace velmora::cloud {

namespace {

// These two empty types carry a refusal out of the parser's callback. They are separate so that
// parse_bounded can tell which message to give, and they don't leave it.
struct TooDeep {};
struct NulInText {};

bool holds_nul(const json& j) {
    return j.is_string() && j.get_ref<const std::string&>().find('\0') != std::string::npos;
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
// No hexadecimal, no "inf" or "nan", no leading '+' or '.'.
bool json_number_text(std::string_view t) {
    // The text is walked once with i, each part of the grammar moving it forward; digits() reports
    // whether it found at least one.
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    // After a leading zero no further digit is taken, so "007" stops at the second character and
    // fails the final length test, while "0.7" goes on to its fraction.
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        // A point or an exponent sign needs digits after it: "1." and "2e+" are refused.
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

}  // namespace

std::optional<json> parse_bounded(std::string_view text, const std::string& what) {
    // The parser itself keeps its own stack; the callback stops it as soon as
    // the bound is passed, before a deep value exists.
    auto guard = [](int depth, json::parse_event_t event, json& parsed) {
        // The outermost object or array arrives with depth 0, so the 64th level has depth 63 and
        // passes, and the 65th has depth 64 and is refused.
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        // PostgreSQL's text cannot hold a NUL (it would cut the text there)
        // while SQLite's keeps it: refused alike, in names and values.
        if ((event == json::parse_event_t::key || event == json::parse_event_t::value) &&
            holds_nul(parsed)) {
            throw NulInText{};
        }
        return true;
    };
    try {
        // With exceptions turned off, a syntax error comes back as a discarded value instead of
        // being thrown. What the callback throws still passes through to the handlers below.
        json j = json::parse(text, guard, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (const TooDeep&) {
        throw ApiError(400,
                       what + " nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    } catch (const NulInText&) {
        throw ApiError(400, what + " holds a text with a NUL character");
    }
}

std::string text_of(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // The number is written out again from its parsed value, not copied from the body: 17 gives
    // "17" and 1.50 gives "1.5".
    if (it->is_number()) return it->dump();
    return {};
}

// The order of the keys is their priority, and an empty text counts as missing: with "a" holding
// "" and "b" holding 7, asking for a, then b gives "7".
std::string first_text(const json& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        std::string v = text_of(o, k);
        if (!v.empty()) return v;
    }
    return {};
}

bool present(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && !it->is_null();
}

std::optional<double> parse_decimal(const std::string& s) {
    std::string t = trim(s);
    // The grammar is checked before strtod because strtod alone would also take "0x10", "inf" or
    // "+5".
    if (!json_number_text(t)) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // "1e999" fits the grammar but overflows to infinity, so the value must be tested as well. The
    // end pointer catches a conversion that stopped early, as it would at the point under a locale
    // with a decimal comma.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

long long whole_number(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned()) {
        auto u = it->get<unsigned long long>();
        if (u > 1000000000000000000ULL) throw ApiError(400, std::string(key) + " is too large");
        return static_cast<long long>(u);
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // The bound keeps the cast within the range of long long, outside which it would be
        // undefined. 12.0 gives 12; 12.5 falls through to the refusal at the end.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e18) {
            return static_cast<long long>(d);
        }
    } else if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        if (t.empty()) return 0;
        long long v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // The whole text must be used up and the value must fit: "-3" is taken, while "42.0",
        // "+42" and a number of thirty digits are refused.
        if (ec == std::errc() && p == t.data() + t.size()) return v;
    }
    throw ApiError(400, std::string(key) + " is not a whole number");
}

long long cents_of(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    double d = 0;
    if (it->is_number()) {
        d = it->get<double>();
    } else if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        if (t.empty()) return 0;
        auto v = parse_decimal(t);
        if (!v) throw ApiError(400, std::string(key) + " is not a number");
        d = *v;
    } else {
        throw ApiError(400, std::string(key) + " is not a number");
    }
    // Up to 10^15 a double still holds every whole cent exactly, since that is below 2^53. The
    // test also has to come before llround, whose result is unspecified for values that don't fit.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) {
        throw ApiError(400, std::string(key) + " is out of range");
    }
    // Halves go away from zero: 12.5 becomes 13 and -12.5 becomes -13.
    return std::llround(d);
}

long long whole_cents(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    const std::string refused = std::string(key) + " must be a whole number of cents";
    long long v = 0;
    if (it->is_number_integer()) {
        v = it->get<long long>();
    } else if (it->is_number_unsigned()) {
        if (it->get<unsigned long long>() > 1000000000000000ULL) {
            throw ApiError(400, std::string(key) + " is out of range");
        }
        v = static_cast<long long>(it->get<unsigned long long>());
    } else if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || std::floor(d) != d) throw ApiError(400, refused);
        if (std::fabs(d) > 1e15) throw ApiError(400, std::string(key) + " is out of range");
        v = static_cast<long long>(d);
    } else if (it->is_string()) {
        // Decimal digits, with a minus sign for a credit; "" counts as 0.
        const std::string& t = it->get_ref<const std::string&>();
        if (t.empty()) return 0;
        const std::size_t from = t[0] == '-' ? 1 : 0;
        // Sixteen digits are enough for 10^15 and few enough that stoll cannot overflow and throw
        // its own exception. A text of 9999999999999999 passes here and is refused by the range
        // test below. A lone "-" has no digits and fails, and so does " 5", because nothing is
        // trimmed.
        const bool digits = t.size() > from && t.size() - from <= 16 &&
                            t.find_first_not_of("0123456789", from) == std::string::npos;
        if (!digits) throw ApiError(400, refused);
        v = std::stoll(t);
    } else {
        throw ApiError(400, refused);
    }
    if (v > 1000000000000000LL || v < -1000000000000000LL) {
        throw ApiError(400, std::string(key) + " is out of range");
    }
    return v;
}

// Reads a flag leniently without refusing anything: 0.5 and " Yes " are true, whereas "on", null,
// objects and arrays are false.
bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = to_lower_ascii(trim(v.get<std::string>()));
        return s == "true" || s == "1" || s == "yes";
    }
    return false;
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The id is read through text_of, so a numeric id such as 17 is checked as "17". A boolean or an
// object yields the empty text and is reported as absent.
void require_id(const json& o, const char* key, const char* entity) {
    std::string v = text_of(o, key);
    if (v.empty()) throw ApiError(400, std::string(entity) + " event without " + key);
    if (!valid_id(v)) throw ApiError(400, std::string(entity) + " event with an invalid " + key);
}

void optional_id(const json& o, const char* key, const char* entity) {
    std::string v = text_of(o, key);
    if (!v.empty() && !valid_id(v)) {
        throw ApiError(400, std::string(entity) + " event with an invalid " + key);
    }
}

// A member that is null or not a string is reported as missing, but an empty string passes, so
// callers that need content must check for it. The limit applies before any trimming by the
// caller.
std::string required_string(const json& body, const char* key, std::size_t max_len) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        throw ApiError(400, std::string("missing field: ") + key);
    }
    std::string v = it->get<std::string>();
    if (v.size() > max_len) throw ApiError(400, std::string(key) + " is too long");
    return v;
}

}  // namespace velmora::cloud
