#pragma once
// A pushed batch, read and checked as a whole before anything is stored.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmora::cloud {

using nlohmann::json;

inline constexpr std::size_t kMaxEventsPerPush = 1000;

struct Incoming {
    std::string event_id;
    std::string entity;
    std::string action;
    json payload;
};

// Writes that give a document its contents (and so its number).
bool is_document_write(const std::string& action);

// Turns a pushed item into the form every device reads back: the item id as
// `id`, the pushed cents as `price_cents` for one unit, the discount in
// dollars. An item already in that form (it has `price_cents` or
// `unit_price_cents`) is kept as it is.
void to_pulled_item(json& p);

// The events of a push body and its `device_id`; ApiError 400 (naming the
// event) for anything refused.
std::vector<Incoming> parse_batch(const json& body, std::string& device_id);

}  // namespace velmora::cloud
