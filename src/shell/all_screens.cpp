#include "shell/all_screens.h"

#include "shell/app.h"

namespace velmora::shell {

void register_all_screens() {
    // Screens register here as their libraries land; a name left out gets
    // its empty frame with the header bar.
}

}  // namespace velmora::shell
