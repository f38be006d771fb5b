#pragma once
// The record an event changes, named the same way here and on every
// computer: customers by id, services by name (their ids differ between
// computers), documents by id, lines by their own id, fleet accounts by
// name. Empty when the event changes no record an own change protects.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::sync {

// `text(key)` reads a payload member as text ("" when missing).
std::string record_key(const std::string& entity, const std::string& action,
                       const std::function<std::string(const char*)>& text);
std::string record_key(const std::string& entity, const std::string& action,
                       const nlohmann::ordered_json& payload);

// The document a line event belongs to ("invoice:<id>"), or "".
std::string document_key(const std::function<std::string(const char*)>& text);

// The mark of a document's line list ("lines:<id>" for "invoice:<id>"):
// raised by a save that sent the list (`item_ids`), not by a change of the
// document's fields alone.
std::string lines_key(const std::string& document_key);

}  // namespace velmora::sync
