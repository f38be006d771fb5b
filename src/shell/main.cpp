#include <cstdlib>

#include "shell/all_screens.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    velmora::shell::StartOptions opts;
#if defined(VELMORA_NO_CONSOLE)
    opts.file_log = true;
#endif
    velmora::shell::register_all_screens();
    const int rc = velmora::shell::run_program(argc, argv, opts);
    // Background threads are not waited for: they end with the process.
    std::_Exit(rc);
}
