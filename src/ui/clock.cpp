/*
 * Hands out the installed clock, which its owner must keep alive, or the system clock.
 */
#include "ui/clock.h"

namespace velmora::ui {

namespace {
Clock& system_clock() {
    static Clock c;
    return c;
}
Clock* g_clock = nullptr;
}  // namespace

Clock& clock() { return g_clock ? *g_clock : system_clock(); }
void set_clock(Clock* c) { g_clock = c; }

}  // namespace velmora::ui
