#include "entry/register.h"

#include "entry/estimate_entry.h"
#include "shell/app.h"

namespace velmora::entry {

void register_entry_screen() {
    shell::register_screen("estimate_entry", [](shell::App& app, QWidget* parent) -> shell::Screen* {
        return new EstimateEntryScreen(app, parent);
    });
}

}  // namespace velmora::entry
