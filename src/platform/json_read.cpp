#include "platform/json_read.h"

namespace velmora::platform {

nlohmann::ordered_json parse_json_bounded(std::string_view text, int max_depth) {
    using Json = nlohmann::ordered_json;
    bool too_deep = false;
    // The parser itself keeps its nesting on the heap; refusing to keep any
    // value once too deep means nothing deep is ever built.
    Json::parser_callback_t keep = [&](int depth, Json::parse_event_t event, Json&) {
        if (too_deep) return false;
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= max_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    Json j = Json::parse(text.begin(), text.end(), keep, /*allow_exceptions=*/false);
    if (too_deep) return Json(Json::value_t::discarded);
    return j;
}

}  // namespace velmora::platform
