#include "documents/scan.h"

#include <cctype>

#include "store/records.h"

namespace velmora::documents {

namespace {

bool is_word_char(char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of non-ASCII characters count as part of a word, so they neither
    // split a word nor make one a plate.
    return std::isalnum(u) || c == '_' || u >= 0x80;
}

bool is_plate_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_vin_char(char c) {
    if (c >= '0' && c <= '9') return true;
    return c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q';
}

std::optional<ScanResult> parse_registration_scan(const std::string& text) {
    std::string t = store::to_upper(store::trim(text));
    if (t.empty()) return std::nullopt;
    std::string s;
    s.reserve(t.size());
    for (char c : t)
        if (!std::isspace(static_cast<unsigned char>(c))) s.push_back(c);

    if (s.size() >= 28 && s.compare(0, 2, "%0") == 0) return ScanResult{s.substr(2, 17), s.substr(20, 7)};

    // A token that is a whole VIN wins: joining the tokens first can run a
    // plate that comes before the VIN into it.
    std::string vin;
    const std::string* source = &s;
    for (std::size_t i = 0; i < t.size();) {
        while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
        std::size_t j = i;
        while (j < t.size() && !std::isspace(static_cast<unsigned char>(t[j]))) ++j;
        bool whole = j - i == 17;
        for (std::size_t k = i; whole && k < j; ++k) whole = is_vin_char(t[k]);
        if (whole) {
            vin = t.substr(i, 17);
            source = &t;
            break;
        }
        i = j;
    }
    if (vin.empty()) {
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            run = is_vin_char(s[i]) ? run + 1 : 0;
            if (run == 17) {
                vin = s.substr(i - 16, 17);
                break;
            }
        }
    }
    if (vin.empty()) return std::nullopt;
    ScanResult r{vin, ""};

    // White space separates words like any other non-word character.
    const std::string& text_left = *source;
    std::string rest;
    for (std::size_t i = 0; i < text_left.size();) {
        if (text_left.compare(i, 17, r.vin) == 0) {
            rest.push_back(' ');
            i += 17;
        } else {
            rest.push_back(text_left[i++]);
        }
    }
    for (std::size_t i = 0; i < rest.size();) {
        if (!is_word_char(rest[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < rest.size() && is_word_char(rest[j])) ++j;
        std::size_t n = j - i;
        if (n >= 2 && n <= 8) {
            bool ok = true;
            for (std::size_t k = i; k < j; ++k) ok = ok && is_plate_char(rest[k]);
            if (ok) {
                r.plate = rest.substr(i, n);
                break;
            }
        }
        i = j;
    }
    return r;
}

}  // namespace velmora::documents
