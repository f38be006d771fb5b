#pragma once
// A pulled event's members read in place from the parsed answer text: the
// merge rules get plain values without a JSON tree built per event. Every
// reading gives what the same reading of the event as an nlohmann value
// gives (merge_util.h), so the rules behave exactly as on such a value.
#include <simdjson.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/merge_util.h"

namespace velmora::sync {

// The value nlohmann holds for `e` (member order kept; of a repeated member
// name the last value, at the place of the first).
Json to_json(simdjson::dom::element e);

// The kind's name as nlohmann gives it ("string", "number", "array"...).
const char* json_type_name(simdjson::dom::element e);

// One JSON object's members; a default Payload is an empty object.
class Payload {
  public:
    Payload() = default;
    // `obj` must be an object.
    explicit Payload(simdjson::dom::element obj);

    // The member of that name (the last one when the name repeats).
    std::optional<simdjson::dom::element> find(std::string_view key) const;
    // member_text, first_text, has_value, as_number, whole_number, key_list
    // and dump of merge_util.h on this object.
    std::string text(std::string_view key) const;
    std::string first_text(std::initializer_list<std::string_view> keys) const;
    bool has(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::int64_t whole(std::string_view key) const;
    std::string keys() const;
    std::string dump() const;

  private:
    // The members of a small object, one per name in first-seen order: the
    // rules ask for each name several times.
    struct Member {
        std::string_view key;
        simdjson::dom::element value;
    };
    static constexpr std::size_t kListed = 12;

    simdjson::dom::element el_;
    Member listed_[kListed];
    std::uint8_t count_ = 0;
    bool set_ = false;
    bool large_ = false;  // more names than listed_ holds: read in place
};

// A parsed JSON text of its own, for values that must outlive the answer
// they came in. Null when `text` is not JSON.
std::shared_ptr<const simdjson::dom::document> own_json(std::string_view text);

}  // namespace velmora::sync
