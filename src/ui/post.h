#pragma once
// Posting work from any thread to the interface thread. Background threads
// never touch widgets: they post a function instead.
#include <functional>

namespace velmora::ui {

// Queues fn on the interface thread (a queued invocation on the application
// object); returns false when there is no application to post to.
bool post_to_ui(std::function<void()> fn);

// True on the interface thread (the application object's thread).
bool on_ui_thread();

}  // namespace velmora::ui
