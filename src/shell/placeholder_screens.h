#pragma once
// Frames for screens whose own builders are not registered: the header bar,
// and for the document list its button bar, so every screen can be reached.
#include <functional>
#include <string>

#include "ui/screen.h"

class QPushButton;

namespace velmora::shell {

class App;

// A screen frame with nothing but its header bar and a way home.
class EmptyScreen : public ui::Screen {
public:
    EmptyScreen(App& app, const std::string& name, QWidget* parent = nullptr);
};

// The document list's frame: header, an empty list area and the button bar.
class DocListFrame : public ui::Screen {
public:
    explicit DocListFrame(App& app, QWidget* parent = nullptr);
    void on_show(const QVariantMap& kwargs) override;
    void refresh() override {}  // no rows to reload in the frame
};

}  // namespace velmora::shell
