/*
 * Turns the text of a pull answer into events with one simdjson parse, behind one root check that
 * both readers share. read_pull_answer copies the events into JSON values, while read_pull_page
 * and page_of_events keep simdjson elements that point into the document held by the same
 * PullPage. The parser is kept per thread and the parsed document belongs to the caller, so a
 * finished page outlives the next parse.
 */
#include "sync/pull_reader.h"

#include <stdexcept>

#include "sync/payload.h"

namespace velmora::sync {

namespace {

namespace dom = simdjson::dom;

// The answer's root object and its `events` (null when absent); false with
// `error` set when the answer cannot be read.
bool read_root(dom::parser& parser, dom::document& doc, std::string_view body, dom::object& root,
               std::optional<dom::array>& events, std::string& error) {
    dom::element top;
    if (parser.parse_into_document(doc, body.data(), body.size()).get(top) != simdjson::SUCCESS) {
        error = "Pull answer is not JSON";
        return false;
    }
    if (top.get_object().get(root) != simdjson::SUCCESS) {
        error = "Pull answer is not a JSON object";
        return false;
    }
    dom::element list;
    // A missing `events` and an explicit null both leave the optional unset and still succeed;
    // {"events": 5} is an error.
    if (root["events"].get(list) == simdjson::SUCCESS && !list.is_null()) {
        dom::array a;
        if (list.get_array().get(a) != simdjson::SUCCESS) {
            error = "Pull answer's events is not an array";
            return false;
        }
        events = a;
    }
    return true;
}

// Only a JSON true or false counts. A missing member, null or 1 gives nullopt, which keeps "not
// said" apart from false.
std::optional<bool> has_more_of(dom::object root) {
    bool more = false;
    if (root["has_more"].get(more) == simdjson::SUCCESS) return more;
    return std::nullopt;
}

dom::parser& thread_parser() {
    // One parser per thread: its buffers are reused from page to page.
    thread_local dom::parser parser;
    return parser;
}

}  // namespace

bool read_pull_answer(std::string_view body, PullResult& out) {
    thread_local dom::document doc;
    out.events = Json::array();
    out.has_more.reset();
    dom::object root;
    std::optional<dom::array> events;
    if (!read_root(thread_parser(), doc, body, root, events, out.error)) return false;
    if (events)
        for (dom::element ev : *events) out.events.push_back(to_json(ev));
    out.has_more = has_more_of(root);
    return true;
}

bool read_pull_page(std::string_view body, PullResult& out) {
    out.has_more.reset();
    // The page is on the heap before the parse because its elements point into page->doc. It
    // reaches out.page only on success, so a failed read leaves the former out.page as it was.
    auto page = std::make_shared<PullPage>();
    dom::object root;
    std::optional<dom::array> events;
    if (!read_root(thread_parser(), page->doc, body, root, events, out.error)) return false;
    if (events) {
        page->events.reserve(events->size());
        for (dom::element ev : *events) page->events.push_back(ev);
    }
    page->has_more = out.has_more = has_more_of(root);
    out.page = std::move(page);
    return true;
}

std::shared_ptr<PullPage> page_of_events(const Json& events) {
    if (!events.is_array()) throw std::invalid_argument("pull answer's events is not an array");
    // The values are written out and parsed again to get simdjson elements. The replace handler
    // turns invalid UTF-8 into U+FFFD, where a default dump would throw.
    const std::string text =
        events.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    auto page = std::make_shared<PullPage>();
    dom::element top;
    if (thread_parser().parse_into_document(page->doc, text.data(), text.size()).get(top) !=
        simdjson::SUCCESS)
        throw std::invalid_argument("pull answer's events cannot be read");
    for (dom::element ev : dom::array(top)) page->events.push_back(ev);
    return page;
}

}  // namespace velmora::sync
