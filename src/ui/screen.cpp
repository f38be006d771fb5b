/*
 * Keeps screen builders by name in one map created on first use; registering a name again replaces
 * its builder, and lookups return a copy.
 */
#include "ui/screen.h"

#include <map>

namespace velmora::ui {

namespace {

std::map<std::string, ScreenFactory>& registry() {
    static std::map<std::string, ScreenFactory> r;
    return r;
}

}  // namespace

void register_screen(const std::string& name, ScreenFactory factory) {
    registry()[name] = std::move(factory);
}

void clear_screen_registry() {
    registry().clear();
}

ScreenFactory screen_factory(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? ScreenFactory() : it->second;
}

}  // namespace velmora::ui
