#pragma once
// Text rules of the PDFs: money, WinAnsi encoding for the base fonts, and
// row wrapping.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::output {

// "$1,234.50"; the sign follows the dollar sign: "$-5.00".
std::string format_money(double amount);
// A discount: "-$" and the positive amount.
std::string format_discount(double amount);

// UTF-8 to code points; a malformed byte becomes U+FFFD.
std::u32string utf8_to_u32(const std::string& s);
std::string u32_to_utf8(const std::u32string& s);

// Bytes in WinAnsiEncoding (code page 1252) for Helvetica. Characters the
// encoding cannot carry become "?", so the reader sees that something was
// there; line breaks and tabs become blanks.
std::string to_winansi(const std::string& utf8);

// Greedy wrapping into rows of at most `width` characters: every whitespace
// character counts as one blank, breaks fall at blanks and after the hyphen
// of a hyphenated word, longer words are split, blanks at the ends of rows
// are dropped (except at the very start of the text).
std::vector<std::string> wrap_text(const std::string& utf8, std::size_t width);

// Paths from and to UTF-8 text (the database stores UTF-8).
std::filesystem::path utf8_path(const std::string& utf8);
std::string path_utf8(const std::filesystem::path& p);

// Outer whitespace removed.
std::string trimmed(const std::string& s);

}  // namespace velmora::output
