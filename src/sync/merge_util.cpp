// Helpers the merge rules share: reading payload members, names, derived
// ids and the kinds of failure.
#include "sync/merge_util.h"

#include <SQLiteCpp/Exception.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "store/records.h"
#include "sync/merge.h"

namespace velmora::sync {

using store::trim;

// ---- reading payload members -------------------------------------------

std::optional<std::int64_t> exact_integer(double d) {
    // The bound lies below 2^53, where a double still holds each whole number exactly, and it
    // keeps the cast in range. 9.0 gives 9; 2.5, 1e15 and NaN give nothing.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15)
        return static_cast<std::int64_t>(d);
    return std::nullopt;
}

std::string member_text(const Json& p, const char* key) {
    if (!p.is_object()) return "";
    auto it = p.find(key);
    if (it == p.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Without this step dump() would turn 17.0 into "17.0", and the same id sent as 17 and as 17.0
    // would make two different texts.
    if (it->is_number_float()) {
        if (auto n = exact_integer(it->get<double>())) return std::to_string(*n);
    }
    return it->dump();
}

std::string first_text(const Json& p, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        // An empty string counts like an absent member, so a blank first key does not hide a
        // filled later one.
        std::string v = member_text(p, k);
        if (!v.empty()) return v;
    }
    return "";
}

bool has_value(const Json& p, const char* key) {
    if (!p.is_object()) return false;
    auto it = p.find(key);
    return it != p.end() && !it->is_null();
}

std::optional<double> as_number(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        double d = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // The whole text must be consumed: "12.5" is a number, "12.5kg" is not. The finite check
        // also turns away "inf" and "nan", which from_chars accepts.
        if (ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

std::int64_t whole_number(const Json& p, const char* key) {
    if (!has_value(p, key)) return 0;
    const Json& v = p.at(key);
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Rounds toward zero: 2.7 gives 2 and -2.7 gives -2.
        if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        if (s.empty()) return 0;
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // Text is stricter than a JSON number: parsing "12.0" stops at the point, so it ends in
        // the throw below, while the number 12.0 gives 12.
        if (ec == std::errc() && ptr == s.data() + s.size()) return n;
    }
    throw std::invalid_argument(std::string(key) + " is not a whole number: " + v.dump());
}

std::string key_list(const Json& p) {
    if (!p.is_object()) return p.type_name();
    std::string out = "[";
    bool first = true;
    for (auto it = p.begin(); it != p.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += it.key();
        out += '\'';
    }
    out += ']';
    return out;
}

std::string num_text(double d) {
    if (auto n = exact_integer(d)) {
        // The text "%.1f" gives, without printf's cost on every item.
        char buf[32];
        char* p = buf;
        // The sign is written apart from the digits because -0.0 becomes the integer 0 and would
        // lose it. For -5.0 the minus goes first, then 5, then ".0".
        if (std::signbit(d)) *p++ = '-';
        // The two bytes held back are for the ".0" added after the digits.
        auto [end, ec] = std::to_chars(p, buf + sizeof buf - 2, *n < 0 ? -*n : *n);
        *end++ = '.';
        *end++ = '0';
        return std::string(buf, end);
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same double,
    // such as "2.5".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

// ---- names, derived ids and failures -----------------------------------

std::string first8(const std::string& s) {
    return s.substr(0, 8);
}

void split_name(const std::string& full, std::string& first, std::string& last) {
    std::string t = trim(full);
    auto sp = t.find(' ');
    if (sp == std::string::npos) {
        first = t;
        last.clear();
    } else {
        first = t.substr(0, sp);
        last = t.substr(sp + 1);
    }
}

// Builds a version 5 UUID from the SHA-1 of the namespace bytes followed by the name. The same
// name gives the same id on every computer and every run, which lets a repeated event find its own
// row. Changing these bytes, or the prefixes callers put in the name, would give stored records
// new ids.
std::string name_uuid(const std::string& name) {
    // Fixed namespace of this program's derived ids.
    static const unsigned char ns[16] = {0x3c, 0x6e, 0x2a, 0x51, 0x8d, 0x0f, 0x4b, 0x6a,
                                         0x9e, 0x27, 0x55, 0x1c, 0xa4, 0x93, 0x70, 0xd2};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, ns, sizeof ns);
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    // Sets the UUID's version in the high half of byte 6 and its variant in the top two bits of
    // byte 8: 0xa7 becomes 0x57, and 0xff becomes 0xbf.
    md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x50);
    md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // SHA-1 yields 20 bytes; a UUID takes the first 16.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

bool is_database_failure(const std::exception& e) {
    // Part of the event is already written in this case, so it must count as a failure of the
    // transaction, not of one event.
    if (dynamic_cast<const PartlyApplied*>(&e)) return true;
    auto* s = dynamic_cast<const SQLite::Exception*>(&e);
    if (!s) return false;
    // The low byte is the primary code. A unique violation may arrive as the extended code 2067,
    // which is 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
    switch (s->getErrorCode() & 0xFF) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
            // These codes come from the values being written, so the event can be refused by
            // itself. Others, such as a busy database or a full disk, would hit the next event
            // too.
            return false;
        default:
            return true;
    }
}

// Entities not named here, such as "service", give a null pointer, so test the result before
// building a string from it.
const char* merge_failure_prefix(const std::string& entity) {
    if (entity == "customer") return "[Sync] customer merge FAILED: ";
    if (entity == "invoice") return "[Sync] invoice merge FAILED: ";
    if (entity == "invoice_item") return "[Sync] invoice_item merge FAILED: ";
    if (entity == "account") return "[Sync] account merge FAILED: ";
    if (entity == "account_payment") return "[Sync] account_payment merge FAILED: ";
    return nullptr;
}

}  // namespace velmora::sync
