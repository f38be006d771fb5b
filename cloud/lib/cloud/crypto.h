#pragma once
// Secrets of the cloud service: random tokens and ids, SHA-256, and the
// salted PBKDF2-HMAC-SHA256 password hashes kept in the companies table.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::cloud {

// `n` bytes from OpenSSL's generator as lower-case hex (2n characters).
std::string random_hex(std::size_t n);

// A random version 4 UUID in its 36-character text form.
std::string uuid4();

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Compares two texts in time that depends on their length only.
bool constant_time_equal(std::string_view a, std::string_view b);

inline constexpr int kDefaultPbkdf2Iterations = 210000;

// "pbkdf2_sha256$<iterations>$<salt hex>$<hash hex>" with a new 16-byte salt
// and a 32-byte derived key.
std::string hash_password(std::string_view password, int iterations = kDefaultPbkdf2Iterations);

// True when `password` matches `stored` (a text made by hash_password).
// A malformed `stored` never matches.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace velmora::cloud
