#pragma once
// The document list's button bar (NEW ESTIMATE ... ADMIN BACKEND), also shown
// by the program's stand-in frame when the document list is not built.
#include <functional>

#include "ui/screen.h"

namespace velmora::backoffice {

// `on_logout` runs for LOGOUT and `on_show_all` for SHOW ALL; without them the
// button is disabled.
QWidget* make_doc_list_button_bar(ui::Host& app, QWidget* parent,
                                  std::function<void()> on_logout = {},
                                  std::function<void()> on_show_all = {});

}  // namespace velmora::backoffice
