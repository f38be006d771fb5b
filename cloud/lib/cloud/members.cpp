#include "cloud/members.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "cloud/text.h"

namespace velmora::cloud {

namespace {

struct TooDeep {};

}  // namespace

std::optional<json> parse_bounded(std::string_view text, const std::string& what) {
    // The parser itself keeps its own stack; the callback stops it as soon as
    // the bound is passed, before a deep value exists.
    auto guard = [](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        json j = json::parse(text, guard, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (const TooDeep&) {
        throw ApiError(400,
                       what + " nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
}

std::string text_of(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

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
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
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
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e18) {
            return static_cast<long long>(d);
        }
    } else if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        if (t.empty()) return 0;
        long long v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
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
    if (!std::isfinite(d) || std::fabs(d) > 1e15) {
        throw ApiError(400, std::string(key) + " is out of range");
    }
    return std::llround(d);
}

bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = to_lower_ascii(trim(v.get<std::string>()));
        return s == "true" || s == "1" || s == "yes";
    }
    return false;
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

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
