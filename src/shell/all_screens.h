#pragma once
// Registers the builders of every screen library linked into the program.

namespace velmora::shell {

void register_all_screens();

}  // namespace velmora::shell
