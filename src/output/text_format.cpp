/*
 * Turns amounts, UTF-8 text and file paths into the forms used for PDF output. Text is decoded to
 * code points before it is wrapped or encoded, so widths count characters and not bytes; it then
 * leaves as UTF-8 rows or as one byte per character. The functions keep no state and may be called
 * in any order. Malformed UTF-8 is replaced while decoding and does not raise an error.
 */
#include "output/text_format.h"

#include <cmath>
#include <cstdio>

namespace velmora::output {

namespace {

// Takes digits only. A comma goes in wherever the digits left are a multiple of three: 1234567 has
// 6 left at index 1 and 3 left at index 4, giving 1,234,567. The i > 0 test keeps 123456 from
// starting with a comma.
std::string group_thousands(const std::string& digits) {
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Two decimals with grouped whole part; negative amounts keep their "-".
std::string grouped_amount(double amount) {
    // NaN and infinity print without a decimal point, and the append from dot below would then
    // throw.
    if (!std::isfinite(amount)) amount = 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", amount);
    std::string s(buf);
    std::string sign;
    // The sign must come off before grouping, or -123456.00 would come out as -,123,456.00.
    if (!s.empty() && s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const auto dot = s.find('.');
    std::string out = sign;
    out.append(group_thousands(s.substr(0, dot)));
    out.append(s, dot, std::string::npos);
    return out;
}

bool is_space(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
           c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    // Latin-1 letters and everything above: good enough to tell a
    // hyphenated word from "-5" or "A-1".
    return c != 0xd7 && c != 0xf7 && c >= 0xc0;
}

// Breaking chunks: runs of blanks, and words split after inner hyphens
// ("WELL-KNOWN" gives "WELL-" and "KNOWN").
std::vector<std::u32string> chunks_of(const std::u32string& t) {
    std::vector<std::u32string> out;
    std::size_t i = 0;
    while (i < t.size()) {
        std::size_t j = i;
        if (t[i] == U' ') {
            while (j < t.size() && t[j] == U' ') ++j;
        } else {
            // A break needs two letters before the hyphen and one after it, so A-1 and X-RAY stay
            // whole. The length test keeps t[j - 3] inside this chunk.
            while (j < t.size() && t[j] != U' ') {
                ++j;
                // t[j-1] is the character just taken.
                if (t[j - 1] == U'-' && j >= i + 3 && is_letter(t[j - 2]) && is_letter(t[j - 3]) &&
                    j < t.size() && is_letter(t[j])) {
                    break;
                }
            }
        }
        // j has moved past i in either branch, so chunks are never empty and wrap_text can look at
        // their first character.
        out.push_back(t.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

// Built by appending: GCC 12 warns wrongly (-Wrestrict) on "$" + string.
std::string format_money(double amount) {
    std::string out("$");
    out.append(grouped_amount(amount));
    return out;
}

std::string format_discount(double amount) {
    std::string out("-$");
    out.append(grouped_amount(std::fabs(amount)));
    return out;
}

std::u32string utf8_to_u32(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto n = s.size();
    while (i < n) {
        // The lead byte gives the length and the top bits, and each continuation byte adds six
        // more: 0xc3 0xa9 is 3 << 6 | 0x29, which is 0xe9.
        const auto c = static_cast<unsigned char>(s[i]);
        int len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            out.push_back(0xfffd);
            ++i;
            continue;
        }
        bool ok = i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3f);
        }
        // Smallest value allowed for each sequence length, so overlong forms such as 0xc0 0x80 for
        // zero are refused.
        static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            out.push_back(0xfffd);
            // Only the lead byte is skipped, so a valid character after a cut-off sequence
            // survives: 0xc3 0x41 gives U+FFFD and A.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string u32_to_utf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string to_winansi(const std::string& utf8) {
    // Code page 1252 at 0x80..0x9f; 0 where the code is unused.
    static constexpr char16_t kHigh[32] = {
        0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017d, 0,      0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
        0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};
    std::string out;
    out.reserve(utf8.size());
    for (char32_t c : utf8_to_u32(utf8)) {
        if (c == U'\t' || c == U'\n' || c == U'\r') {
            out += ' ';
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else if (c >= 0xa0 && c <= 0xff) {
            out += static_cast<char>(c);
        } else {
            char byte = '?';
            for (int k = 0; k < 32; ++k) {
                // A match at index k is byte 0x80 + k: 0x2019 sits at 18 and becomes 0x92. The
                // test for 0 keeps a NUL character from matching an unused slot, so it turns into
                // a question mark.
                if (kHigh[k] != 0 && kHigh[k] == c) byte = static_cast<char>(0x80 + k);
            }
            out += byte;
        }
    }
    return out;
}

std::vector<std::string> wrap_text(const std::string& utf8, std::size_t width) {
    // With width 0 no chunk would ever fit or be split, and the loop would not end.
    if (width == 0) width = 1;
    std::u32string t = utf8_to_u32(utf8);
    for (auto& c : t) {
        if (is_space(c)) c = U' ';
    }
    auto chunks = chunks_of(t);
    std::vector<std::string> rows;
    std::size_t next = 0;
    while (next < chunks.size()) {
        std::vector<std::u32string> line;
        std::size_t len = 0;
        if (!rows.empty() && chunks[next][0] == U' ') ++next;  // no blanks opening a later row
        while (next < chunks.size() && len + chunks[next].size() <= width) {
            len += chunks[next].size();
            line.push_back(chunks[next++]);
        }
        if (next < chunks.size() && chunks[next].size() > width) {
            // Split an over-long word, at its last hyphen that fits if any.
            auto& chunk = chunks[next];
            // Fills the rest of the current row: at width 10, INV ABCDEFGHIJKLM leaves room for 6
            // after the blank, so the rows are INV ABCDEF and GHIJKLM.
            const std::size_t room = width - len;
            if (room > 0) {
                std::size_t end = room;
                // Searching from room - 1 makes the hyphen itself fit: 12-3456789 at width 5
                // starts with 12-. A hyphen with nothing but hyphens before it is no break point.
                const auto hyphen = chunk.rfind(U'-', room - 1);
                if (hyphen != std::u32string::npos && hyphen > 0 &&
                    chunk.find_first_not_of(U'-') < hyphen) {
                    end = hyphen + 1;
                }
                line.push_back(chunk.substr(0, end));
                len += end;
                chunk.erase(0, end);
            }
        }
        if (!line.empty() && line.back()[0] == U' ') {
            len -= line.back().size();
            line.pop_back();
        }
        // An empty or all-blank text leaves no row at all.
        if (!line.empty()) {
            std::u32string row;
            for (auto& part : line) row += part;
            rows.push_back(u32_to_utf8(row));
        }
    }
    return rows;
}

std::filesystem::path utf8_path(const std::string& utf8) {
    // char8_t text is read as UTF-8 on every platform, whereas a plain string would go through the
    // code page on Windows.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// Strips ASCII whitespace only; unlike is_space it leaves no-break spaces. Bytes of multibyte
// UTF-8 characters are 0x80 or above, so none is cut.
std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace velmora::output
