// The bounded JSON reader: nesting up to the limit is read, deeper text is
// refused without building it.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_read.h"

using namespace velmora;

namespace {

std::string nested(int depth, char open = '[', char close = ']', const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), open) + inner +
           std::string(static_cast<std::size_t>(depth), close);
}

TEST(JsonRead, NestingUpToTheLimitIsReadDeeperIsRefused) {
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {R"({"a":[1,{"b":"x"}]})", true},
        {nested(platform::kMaxJsonDepth), true},
        {nested(platform::kMaxJsonDepth + 1), false},
        // Objects count like arrays.
        {[] {
             std::string s;
             for (int i = 0; i < platform::kMaxJsonDepth + 1; ++i) s += R"({"k":)";
             s += "1" + std::string(platform::kMaxJsonDepth + 1, '}');
             return s;
         }(),
         false},
        // Brackets inside strings are text.
        {R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])", true},
        // Deep but also not JSON.
        {nested(70000).substr(0, 70000), false},
        {"{oops", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(!platform::parse_json_bounded(c.text).is_discarded(), c.readable);
    }
    EXPECT_EQ(platform::parse_json_bounded(R"({"a":[1,{"b":"x"}]})")["a"][1]["b"], "x");
    EXPECT_EQ(platform::parse_json_bounded(nested(3), 3).dump(), "[[[1]]]");
    EXPECT_TRUE(platform::parse_json_bounded(nested(4), 3).is_discarded());
}

TEST(JsonRead, SixtyThousandLevelsAreRefusedWithoutACrash) {
    // About the size of the damaged file that crashed the program at start.
    std::string text;
    for (int i = 0; i < 60000; ++i) text += R"({"a":)";
    text += "1" + std::string(60000, '}');
    EXPECT_TRUE(platform::parse_json_bounded(text).is_discarded());
    EXPECT_TRUE(platform::parse_json_bounded(nested(60000)).is_discarded());
}

}  // namespace
