#pragma once
// Reading the members of request bodies and pushed payloads: text, whole
// numbers, amounts in cents, ids. Anything refused throws ApiError 400.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/api_error.h"

namespace velmora::cloud {

using nlohmann::json;

// How deeply a request body (or a payload sent as text) may nest objects
// and arrays. Real payloads nest three or four levels; a bound keeps a
// hostile body from exhausting the stack of the code that copies, writes
// or frees the parsed value.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text` as JSON; nullopt when it is not JSON. Throws ApiError 400
// naming the bound when it nests deeper than kMaxJsonDepth.
std::optional<json> parse_bounded(std::string_view text, const std::string& what);

// The largest invoice number a document may carry (the desktop's own bound
// for whole numbers).
inline constexpr long long kMaxInvoiceNumber = 1000000000000000LL;

// A member as text: strings as they are, numbers in their JSON form, anything
// else (absent, null, objects, arrays, booleans) as the empty text.
std::string text_of(const json& o, const char* key);
// The first of `keys` with a non-empty text.
std::string first_text(const json& o, std::initializer_list<const char*> keys);
bool present(const json& o, const char* key);

// Text holding a number as JSON writes it (around it, spaces are allowed):
// no hexadecimal, no "inf" or "nan".
std::optional<double> parse_decimal(const std::string& s);
// A whole number member: absent, null or "" count as 0; an integer, a number
// without fraction or the decimal text of a whole number is taken; anything
// else is refused.
long long whole_number(const json& o, const char* key);
// An amount in cents: numbers are rounded to the nearest cent, decimal text
// is accepted, absent or null count as 0.
long long cents_of(const json& o, const char* key);
// A document's amount in cents, stored and listed as pushed: a whole number
// (a JSON integer, a number without fraction, or decimal digits with an
// optional minus sign as text) of at most 10^15; absent, null or "" count
// as 0. A fraction or any other text is refused rather than rounded, so
// the amount pulled back is the one listed.
long long whole_cents(const json& o, const char* key);
bool truthy(const json& v);
std::string upper(std::string s);

// An id member that must be there / may be absent; both must be valid ids.
void require_id(const json& o, const char* key, const char* entity);
void optional_id(const json& o, const char* key, const char* entity);
// A string member of an operator's request body, at most `max_len` bytes.
std::string required_string(const json& body, const char* key, std::size_t max_len);

}  // namespace velmora::cloud
