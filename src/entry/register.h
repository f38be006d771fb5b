#pragma once
// Registers the builder of the screen "estimate_entry" with the shell.
namespace velmora::entry {

void register_entry_screen();

}  // namespace velmora::entry
