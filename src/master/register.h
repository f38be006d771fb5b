#pragma once
// Registers the master dashboard with the shell's screen registry.

namespace velmora::master {

// "master": the operator's dashboard.
void register_master_screen();

}  // namespace velmora::master
