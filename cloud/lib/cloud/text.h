#pragma once
// Small text rules of the cloud service: timestamps, the characters allowed in
// names and ids, percent-decoding of path segments.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::cloud {

// UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_utc(std::chrono::system_clock::time_point t);
std::string now_iso();
// The current UTC month as "YYYY-MM".
std::string current_month();

std::string trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);

// A company's sign-in name: 1 to 64 characters of letters, digits and . _ - @ +
bool valid_username(std::string_view s);
// Record ids (documents, customers, vehicles, events) and device ids:
// 1 to 128 characters of letters, digits and . _ - :
bool valid_id(std::string_view s);
// Entity and action names: 1 to 32 characters of a-z, 0-9 and _
bool valid_name(std::string_view s);

// Decodes %XX escapes of one path segment; nullopt for a malformed escape.
// '+' stays '+' (it means a plus sign in a path).
std::optional<std::string> percent_decode(std::string_view s);

// A whole number >= 0 written in decimal digits only (at most 18 of them).
std::optional<long long> parse_non_negative(std::string_view s);

// A printable one-line form of `s` for the request log, at most `max` bytes.
std::string printable(std::string_view s, std::size_t max = 200);

}  // namespace velmora::cloud
