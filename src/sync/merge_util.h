#pragma once
// Reading pulled payload members, and text helpers the merge rules share
// (internal to the sync library and its tests).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::sync {

using Json = nlohmann::ordered_json;

// Absent or null: empty; other scalars as their text (17 -> "17").
std::string member_text(const Json& p, const char* key);
// The first of `keys` that is not empty.
std::string first_text(const Json& p, std::initializer_list<const char*> keys);
bool has_value(const Json& p, const char* key);
// A finite value with no fraction, small enough to be exact as an integer
// (JSON does not tell 9 from 9.0); nullopt otherwise.
std::optional<std::int64_t> exact_integer(double d);
// A number, or decimal text of one.
std::optional<double> as_number(const Json& v);
// Absent, null or empty: 0; a number loses its fraction; decimal text of a
// whole number. Anything else throws std::invalid_argument.
std::int64_t whole_number(const Json& p, const char* key);
// "['a', 'b']", or the JSON kind's name for a non-object.
std::string key_list(const Json& p);
// A number for the log: "5.0", "2.5".
std::string num_text(double d);

// An id's first 8 characters, for the log.
std::string first8(const std::string& s);
// "Ann Lee Smith" -> "Ann", "Lee Smith"; one word is a first name only.
void split_name(const std::string& full, std::string& first, std::string& last);

}  // namespace velmora::sync
