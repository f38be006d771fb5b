/*
 * Reads the members of one parsed JSON object straight from simdjson's document and turns them
 * into text, numbers or nlohmann values on request. The constructor lists the distinct names, find
 * answers from that list or scans the object when the list was too short, and the readers of
 * single members go through find. The list holds views into the parsed document, so that document
 * must outlive the Payload; own_json makes one that stands on its own.
 */
#include "sync/payload.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "store/records.h"

namespace velmora::sync {

namespace dom = simdjson::dom;

Json to_json(dom::element e) {
    switch (e.type()) {
        case dom::element_type::OBJECT: {
            Json o = Json::object();
            // Assigning by name keeps a repeated member at its first place with its last value:
            // a=1, b=2, a=3 becomes a=3, b=2.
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

const char* json_type_name(dom::element e) {
    switch (e.type()) {
        case dom::element_type::OBJECT:
            return "object";
        case dom::element_type::ARRAY:
            return "array";
        case dom::element_type::STRING:
            return "string";
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
        case dom::element_type::DOUBLE:
            return "number";
        case dom::element_type::BOOL:
            return "boolean";
        case dom::element_type::NULL_VALUE:
        default:
            return "null";
    }
}

// A repeated name overwrites the value in its slot instead of taking a new one, so an object may
// have more than kListed members and still fit, as long as its distinct names do.
Payload::Payload(dom::element obj) : el_(obj), set_(true) {
    for (dom::key_value_pair kv : dom::object(obj)) {
        std::size_t i = 0;
        while (i < count_ && listed_[i].key != kv.key) ++i;
        if (i < count_) {
            listed_[i].value = kv.value;
        } else if (count_ < kListed) {
            listed_[count_++] = Member{kv.key, kv.value};
        } else {
            // The 13th distinct name ends the listing. The list is then incomplete, and a name in
            // it may repeat later with another value, so once large_ is set the readers must go
            // back to el_.
            large_ = true;
            return;
        }
    }
}

std::optional<dom::element> Payload::find(std::string_view key) const {
    if (!set_) return std::nullopt;
    if (!large_) {
        for (std::size_t i = 0; i < count_; ++i)
            if (listed_[i].key == key) return listed_[i].value;
        return std::nullopt;
    }
    // No early exit here: a later member of the same name has to replace the earlier one, as it
    // does in the list.
    std::optional<dom::element> found;
    for (dom::key_value_pair kv : dom::object(el_))
        if (kv.key == key) found = kv.value;
    return found;
}

std::string Payload::text(std::string_view key) const {
    auto v = find(key);
    if (!v) return "";
    switch (v->type()) {
        case dom::element_type::NULL_VALUE:
            return "";
        case dom::element_type::STRING:
            return std::string(std::string_view(*v));
        case dom::element_type::INT64:
            return std::to_string(static_cast<std::int64_t>(*v));
        case dom::element_type::UINT64:
            return std::to_string(static_cast<std::uint64_t>(*v));
        case dom::element_type::BOOL:
            return static_cast<bool>(*v) ? "true" : "false";
        case dom::element_type::DOUBLE:
            // A double that exact_integer turns into an integer is written as that integer; other
            // doubles share the JSON text used for arrays and objects.
            if (auto n = exact_integer(static_cast<double>(*v))) return std::to_string(*n);
            [[fallthrough]];
        default:
            return to_json(*v).dump();
    }
}

// Absent, null and empty-string members are passed over, while 0 and false count as found, since
// text gives "0" and "false" for them.
std::string Payload::first_text(std::initializer_list<std::string_view> keys) const {
    for (std::string_view k : keys) {
        std::string v = text(k);
        if (!v.empty()) return v;
    }
    return "";
}

// An empty string counts as present here, though text gives the same result for it as for a
// missing member.
bool Payload::has(std::string_view key) const {
    auto v = find(key);
    return v && !v->is_null();
}

std::optional<double> Payload::number(std::string_view key) const {
    auto v = find(key);
    if (!v) return std::nullopt;
    switch (v->type()) {
        case dom::element_type::INT64:
            return static_cast<double>(static_cast<std::int64_t>(*v));
        case dom::element_type::UINT64:
            return static_cast<double>(static_cast<std::uint64_t>(*v));
        case dom::element_type::DOUBLE:
            return static_cast<double>(*v);
        case dom::element_type::STRING: {
            const std::string s = store::trim(std::string(std::string_view(*v)));
            if (s.empty()) return std::nullopt;
            double d = 0;
            auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
            // The whole trimmed text must be the number: "12.5" gives 12.5, "12.5 km" gives
            // nothing. from_chars also accepts "inf" and "nan", which isfinite turns away.
            if (ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(d)) return d;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// Absent, null and blank values count as 0. Anything else that cannot be read throws with the key
// and the value in the message, where number would quietly give nothing.
std::int64_t Payload::whole(std::string_view key) const {
    auto v = find(key);
    if (!v || v->is_null()) return 0;
    switch (v->type()) {
        case dom::element_type::INT64:
            return static_cast<std::int64_t>(*v);
        case dom::element_type::UINT64:
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(*v));
        case dom::element_type::DOUBLE: {
            const double d = static_cast<double>(*v);
            // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12.
            if (std::isfinite(d)) return static_cast<std::int64_t>(std::trunc(d));
            break;
        }
        case dom::element_type::STRING: {
            const std::string s = store::trim(std::string(std::string_view(*v)));
            if (s.empty()) return 0;
            std::int64_t n = 0;
            auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            // Text is stricter than a JSON number: "12.9" stops the parse at the point, so the end
            // is not reached and the call throws.
            if (ec == std::errc() && ptr == s.data() + s.size()) return n;
            break;
        }
        default:
            break;
    }
    throw std::invalid_argument(std::string(key) + " is not a whole number: " + to_json(*v).dump());
}

std::string Payload::keys() const {
    std::string out = "[";
    auto add = [&](std::string_view key) {
        if (out.size() > 1) out += ", ";
        out += '\'';
        out += key;
        out += '\'';
    };
    if (set_ && !large_) {
        for (std::size_t i = 0; i < count_; ++i) add(listed_[i].key);
    } else if (set_) {
        // The object still contains its repeats, so names already written are skipped; the result
        // has the same first-seen order as the listed case.
        std::vector<std::string_view> seen;
        for (dom::key_value_pair kv : dom::object(el_)) {
            bool again = false;
            for (std::string_view s : seen) again = again || s == kv.key;
            if (again) continue;
            seen.push_back(kv.key);
            add(kv.key);
        }
    }
    out += ']';
    return out;
}

std::string Payload::dump() const {
    if (!set_) return "{}";
    return to_json(el_).dump();
}

std::shared_ptr<const dom::document> own_json(std::string_view text) {
    // One parser per thread reuses its buffers between calls. The result is written into doc, not
    // into the parser, so a later parse leaves earlier documents intact.
    thread_local dom::parser parser;
    auto doc = std::make_shared<dom::document>();
    dom::element root;
    if (parser.parse_into_document(*doc, text.data(), text.size()).get(root) != simdjson::SUCCESS)
        return nullptr;
    return doc;
}

}  // namespace velmora::sync
