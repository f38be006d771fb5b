#pragma once
// Registration scans typed (by a scanner) or pasted into the VIN or plate field.
#include <optional>
#include <string>

namespace velmora::documents {

struct ScanResult {
    std::string vin;
    std::string plate;  // may be empty
    bool operator==(const ScanResult&) const = default;
};

// Digits and A-Z without I, O and Q.
bool is_vin_char(char c);

// The fixed form ("%0", VIN at 3-19, plate at 21-27) or the free form (the
// first white-space-separated token of exactly 17 VIN characters, else the
// first run of 17 VIN characters in the text without white space; then the
// first 2-8 character word of letters and digits left once the VIN is taken
// out). None when neither.
std::optional<ScanResult> parse_registration_scan(const std::string& text);

}  // namespace velmora::documents
