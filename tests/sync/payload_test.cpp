// Reading a pulled payload in place gives what reading it as a JSON value
// gives, for every kind of member.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sync/merge_util.h"
#include "sync/payload.h"

using namespace velmora;
using sync::Json;

namespace {

// The whole-number reading or the failure's text.
template <class F>
std::string outcome(F&& f) {
    // Only std::invalid_argument turns into text; another exception type escapes and fails the
    // test. The prefix keeps a refusal from ever comparing equal to a number, and keeping e.what()
    // makes both readers agree on the message too.
    try {
        return std::to_string(f());
    } catch (const std::invalid_argument& e) {
        return std::string("throws: ") + e.what();
    }
}

// Compared as text so that an absent number has a form of its own, and so that two NaN readings
// match, which they would not as doubles.
std::string shown(const std::optional<double>& d) {
    return d ? sync::num_text(*d) : "none";
}

TEST(Payload, ReadsEveryMemberAsItsJsonValueReads) {
    std::string many = "{";
    // Gives k0 to k14, then k3 and k14 come a second time: seventeen members under fifteen names,
    // with k14 ending as null.
    for (int i = 0; i < 15; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    many += R"("k3":"again","k14":null})";
    const std::vector<std::string> objects = {
        R"({})",
        R"({"s":"text","e":"","w":"  42 ","x":"12abc","u":"\u00e9\"q\\","n":null})",
        R"({"i":17,"neg":-5,"big":18446744073709551615,"min":-9223372036854775808})",
        R"({"d":3.0,"f":2.5,"h":1e20,"z":-0.0,"t":0.1,"m":-7.9})",
        R"({"b":true,"c":false,"o":{"x":[1,"a",null]},"a":[1.5,{"k":"v"}],"eo":{},"ea":[]})",
        R"({"ds":" 2.50 ","di":"-3","dx":"1e3","dn":"nan","dinf":"inf"})",
        R"({"a":1,"b":2,"a":"x","b":null})",
        many,
    };
    for (const std::string& text : objects) {
        SCOPED_TRACE(text);
        auto doc = sync::own_json(text);
        ASSERT_TRUE(doc);
        // The payload is built on the root of doc, so doc has to stay in scope while p is used.
        const sync::Payload p(doc->root());
        const Json j = sync::to_json(doc->root());
        EXPECT_EQ(p.keys(), sync::key_list(j));
        EXPECT_EQ(p.dump(), j.dump());
        // Neither name occurs in any of the objects, so each object is also asked for members it
        // lacks.
        std::vector<std::string> names = {"missing", ""};
        for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
        for (const std::string& k : names) {
            SCOPED_TRACE(k);
            EXPECT_EQ(p.text(k), sync::member_text(j, k.c_str()));
            EXPECT_EQ(p.has(k), sync::has_value(j, k.c_str()));
            // The guard is needed because at() throws for a name that is absent.
            if (sync::has_value(j, k.c_str())) {
                EXPECT_EQ(shown(p.number(k)), shown(sync::as_number(j.at(k))));
            }
            // A value that is no whole number may be refused; both sides must then refuse with the
            // same words.
            EXPECT_EQ(outcome([&] { return p.whole(k); }),
                      outcome([&] { return sync::whole_number(j, k.c_str()); }));
        }
        // In the second object "missing" is absent and "n" is null, while "s" holds text.
        EXPECT_EQ(p.first_text({"missing", "n", "s", "i"}),
                  sync::first_text(j, {"missing", "n", "s", "i"}));
    }
    // Nothing given: an empty object.
    const sync::Payload none;
    EXPECT_EQ(none.keys(), "[]");
    EXPECT_EQ(none.dump(), "{}");
    EXPECT_EQ(none.text("a"), "");
    EXPECT_FALSE(none.has("a"));
    EXPECT_EQ(none.whole("a"), 0);
}

TEST(Payload, ARepeatedNameReadsItsLastValueInItsFirstPlace) {
    auto doc = sync::own_json(R"({"a":1,"b":"x","a":"last","c":true})");
    ASSERT_TRUE(doc);
    const sync::Payload p(doc->root());
    EXPECT_EQ(p.text("a"), "last");
    EXPECT_EQ(p.keys(), "['a', 'b', 'c']");
    EXPECT_EQ(p.dump(), R"({"a":"last","b":"x","c":true})");
    // Text that ends inside an object gives no document at all, not a partial one.
    EXPECT_FALSE(sync::own_json("{\"a\":"));
}

}  // namespace
