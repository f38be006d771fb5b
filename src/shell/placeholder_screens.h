#pragma once
// Frames for screens whose own builders are not registered: the header bar,
// and for the document list its button bar, so every screen can be reached.
#include <functional>
#include <string>

#include "shell/screen.h"

class QPushButton;

namespace velmora::shell {

// A screen frame with nothing but its header bar and a way home.
class EmptyScreen : public Screen {
public:
    EmptyScreen(App& app, const std::string& name, QWidget* parent = nullptr);
};

// The document list's frame: header, an empty list area and the button bar.
class DocListFrame : public Screen {
public:
    explicit DocListFrame(App& app, QWidget* parent = nullptr);
    void on_show(const QVariantMap& kwargs) override;
    void refresh() override {}  // no rows to reload in the frame
};

// The document list's button bar (NEW ESTIMATE ... ADMIN BACKEND), for the
// document list screen to reuse. `on_logout` runs for LOGOUT; without it the
// button is disabled.
QWidget* make_doc_list_button_bar(App& app, QWidget* parent,
                                  std::function<void()> on_logout = {},
                                  std::function<void()> on_show_all = {});

}  // namespace velmora::shell
