/*
 * Finds a VIN and, if possible, a plate in the text of a registration scan. The text is uppercased
 * and freed of whitespace, then tried as a fixed layout starting with "%0"; otherwise the first 17
 * VIN characters in a row are taken and the plate is sought in the remainder. Without a VIN the
 * result is nullopt; without a plate that field is empty.
 */
#include "entry/scan.h"

#include <cctype>

#include "store/records.h"

namespace velmora::entry {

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

    // The VIN is at 2 to 18, position 19 is skipped, and the plate is at 20 to 26.
    if (s.size() >= 28 && s.compare(0, 2, "%0") == 0) return ScanResult{s.substr(2, 17), s.substr(20, 7)};

    std::size_t run = 0, start = std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        run = is_vin_char(s[i]) ? run + 1 : 0;
        if (run == 17) {
            // The run ends at i: with i = 20 it began at 4.
            start = i - 16;
            break;
        }
    }
    if (start == std::string::npos) return std::nullopt;
    ScanResult r{s.substr(start, 17), ""};

    std::string rest;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, 17, r.vin) == 0) {
            // The space keeps the text before and after the VIN from joining into one word.
            rest.push_back(' ');
            i += 17;
        } else {
            rest.push_back(s[i++]);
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
        // The first word of fitting length made only of A-Z and 0-9 wins.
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

}  // namespace velmora::entry
