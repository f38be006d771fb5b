#include "sync/pull_reader.h"

#include <simdjson.h>

namespace velmora::sync {

namespace {

namespace dom = simdjson::dom;

Json to_json(dom::element e) {
    switch (e.type()) {
        case dom::element_type::OBJECT: {
            Json o = Json::object();
            for (dom::key_value_pair kv : dom::object(e)) o[std::string(kv.key)] = to_json(kv.value);
            return o;
        }
        case dom::element_type::ARRAY: {
            Json a = Json::array();
            for (dom::element v : dom::array(e)) a.push_back(to_json(v));
            return a;
        }
        case dom::element_type::STRING:
            return Json(std::string(std::string_view(e)));
        case dom::element_type::INT64:
            return Json(static_cast<std::int64_t>(e));
        case dom::element_type::UINT64:
            return Json(static_cast<std::uint64_t>(e));
        case dom::element_type::DOUBLE:
            return Json(static_cast<double>(e));
        case dom::element_type::BOOL:
            return Json(static_cast<bool>(e));
        case dom::element_type::NULL_VALUE:
        default:
            return Json(nullptr);
    }
}

}  // namespace

bool read_pull_answer(std::string_view body, PullResult& out) {
    // One parser per thread: its buffers are reused from page to page.
    thread_local dom::parser parser;
    out.events = Json::array();
    out.has_more.reset();
    dom::element doc;
    if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS) {
        out.error = "Pull answer is not JSON";
        return false;
    }
    dom::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) {
        out.error = "Pull answer is not a JSON object";
        return false;
    }
    dom::element events;
    if (root["events"].get(events) == simdjson::SUCCESS && !events.is_null()) {
        dom::array list;
        if (events.get_array().get(list) != simdjson::SUCCESS) {
            out.error = "Pull answer's events is not an array";
            return false;
        }
        for (dom::element ev : list) out.events.push_back(to_json(ev));
    }
    bool more = false;
    if (root["has_more"].get(more) == simdjson::SUCCESS) out.has_more = more;
    return true;
}

}  // namespace velmora::sync
