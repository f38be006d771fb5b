#pragma once
// Reading a pull answer's text: one fast pass over the bytes. The merge
// reads the events in place (PullPage); read_pull_answer gives them as JSON
// values for callers that want those.
#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/client.h"

namespace velmora::sync {

// One answer, parsed once; its events point into `doc`, so a page stays
// where it was made.
struct PullPage {
    PullPage() = default;
    PullPage(const PullPage&) = delete;
    PullPage& operator=(const PullPage&) = delete;

    simdjson::dom::document doc;
    std::vector<simdjson::dom::element> events;
    std::optional<bool> has_more;
};

// Fills out.events (an array, also when the answer has no `events`) and
// out.has_more from `body`. False with out.error set when the text is not
// JSON, not an object, or its `events` is not an array.
bool read_pull_answer(std::string_view body, PullResult& out);

// The same reading into out.page, without JSON values per event.
bool read_pull_page(std::string_view body, PullResult& out);

// A page of the events of a JSON array (an answer's `events` as a value).
std::shared_ptr<PullPage> page_of_events(const Json& events);

}  // namespace velmora::sync
