#pragma once
// The program's start-up sequence, kept out of main() so the GUI tests run
// the same code.
#include <QString>

namespace velmora::shell {

struct StartOptions {
    // Copy the console log into velmora.log in the data folder (builds that
    // have no console).
    bool file_log = false;
};

// logo.ico beside the program's own files.
QString _icon_path();

// Start-up step 2: checks that an existing local.db is a readable database
// (without writing to it), then creates and migrates it. On failure shows
// an error box naming the file and the error, leaves the file as it was
// (it may hold changes not yet sent) and returns false: the program ends.
bool prepare_local_database();

// Data folder, database, sign-in, main window, event loop. Returns the exit
// code; the caller ends the process with it.
int run_program(int argc, char** argv, const StartOptions& opts = {});

}  // namespace velmora::shell
