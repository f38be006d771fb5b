/*
 * Wraps OpenSSL for random tokens, UUIDs, digests and password hashes. Random values come from
 * random_bytes, which throws when the generator fails, and binary results leave as hex through
 * to_hex. hash_password writes the iteration count and salt into its text, and verify_password
 * reads them back to repeat the derivation, so older hashes still match after the default count
 * changes. Making a hash throws on failure, while checking one returns false.
 */
#include "cloud/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace velmora::cloud {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const unsigned char* p, std::size_t n) {
    std::string out;
    out.resize(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[p[i] >> 4];
        out[2 * i + 1] = kHex[p[i] & 0x0f];
    }
    return out;
}

// Takes both letter cases. On false, out may be partly filled; an empty text succeeds with an
// empty out, so callers that need bytes must test for that.
bool from_hex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(hex[2 * i]);
        int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // For "4f", hi is 4 and lo is 15, giving 4 * 16 + 15 = 79.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

void random_bytes(unsigned char* p, std::size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) != 1) {
        throw std::runtime_error("random number generator failed");
    }
}

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Bounds the work of one derivation. Hashing and verifying share it, so no hash is made that could
// not be verified later.
constexpr int kMaxIterations = 10000000;

bool derive(std::string_view password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out, std::size_t out_len) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(),
                             static_cast<int>(out_len), out) == 1;
}

}  // namespace

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    random_bytes(buf.data(), n);
    return to_hex(buf.data(), n);
}

std::string uuid4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // The high half of byte 6 becomes the version digit 4: 0xab turns into 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10, so its first hex digit is 8, 9, a or b: 0xff turns
    // into 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex = to_hex(b, sizeof b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return to_hex(md, len);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hash_password(std::string_view password, int iterations) {
    if (iterations < 1 || iterations > kMaxIterations) {
        throw std::invalid_argument("bad PBKDF2 iteration count");
    }
    std::vector<unsigned char> salt(kSaltBytes);
    random_bytes(salt.data(), salt.size());
    unsigned char key[kKeyBytes];
    if (!derive(password, salt, iterations, key, sizeof key)) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + to_hex(salt.data(), salt.size()) +
           "$" + to_hex(key, sizeof key);
}

bool verify_password(std::string_view password, std::string_view stored) {
    constexpr std::string_view kPrefix = "pbkdf2_sha256$";
    if (stored.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = stored.substr(kPrefix.size());
    auto d1 = rest.find('$');
    if (d1 == std::string_view::npos) return false;
    auto d2 = rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    std::string_view iter_text = rest.substr(0, d1);
    std::string_view salt_hex = rest.substr(d1 + 1, d2 - d1 - 1);
    std::string_view key_hex = rest.substr(d2 + 1);

    int iterations = 0;
    auto [ptr, ec] =
        std::from_chars(iter_text.data(), iter_text.data() + iter_text.size(), iterations);
    // The whole field must be a number: "210000x" stops ptr before the end, and an empty or
    // overflowing field sets ec.
    if (ec != std::errc() || ptr != iter_text.data() + iter_text.size() || iterations < 1 ||
        iterations > kMaxIterations) {
        return false;
    }
    std::vector<unsigned char> salt, key;
    // An empty key must not get through, since comparing zero bytes finds no difference for
    // whatever password is given.
    if (!from_hex(salt_hex, salt) || !from_hex(key_hex, key) || salt.empty() || key.empty() ||
        key.size() > 64) {
        return false;
    }
    // Derives as many bytes as the stored key has, so the length comes from the text and not from
    // kKeyBytes.
    std::vector<unsigned char> got(key.size());
    if (!derive(password, salt, iterations, got.data(), got.size())) return false;
    return CRYPTO_memcmp(got.data(), key.data(), key.size()) == 0;
}

}  // namespace velmora::cloud
