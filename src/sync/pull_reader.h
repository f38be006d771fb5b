#pragma once
// Reading a pull answer's text: one fast pass over the bytes, each event's
// payload handed on as a small JSON object of its own.
#include <string>
#include <string_view>

#include "sync/client.h"

namespace velmora::sync {

// Fills out.events (an array, also when the answer has no `events`) and
// out.has_more from `body`. False with out.error set when the text is not
// JSON, not an object, or its `events` is not an array.
bool read_pull_answer(std::string_view body, PullResult& out);

}  // namespace velmora::sync
