/*
 * Gives the shell a function that makes a new entry screen on each call, under the given parent.
 */
#include "entry/register.h"

#include "entry/estimate_entry.h"
#include "ui/screen.h"

namespace velmora::entry {

void register_entry_screen() {
    ui::register_screen("estimate_entry", [](ui::Host& app, QWidget* parent) -> ui::Screen* {
        return new EstimateEntryScreen(app, parent);
    });
}

}  // namespace velmora::entry
