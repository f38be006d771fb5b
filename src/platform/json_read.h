#pragma once
// Reading JSON that the program did not just write itself: files, settings
// rows, answers of outside services. Nesting is bounded, so a hostile or
// damaged text can never drive the recursive copies and comparisons of the
// JSON library into a stack overflow.
#include <nlohmann/json.hpp>
#include <string_view>

namespace velmora::platform {

// Far deeper than anything the program stores or receives.
inline constexpr int kMaxJsonDepth = 64;

// The parsed value, or a discarded value (is_discarded()) when the text is
// not JSON or nests more than max_depth arrays and objects.
nlohmann::ordered_json parse_json_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace velmora::platform
