#pragma once
// A settings page fills the tab frame it is built into, edge to edge.
#include <QLayout>
#include <QVBoxLayout>
#include <QWidget>

namespace velmora::backoffice {

template <class Page>
Page* fill_settings_frame(QWidget* frame, Page* page) {
    QLayout* layout = frame->layout();
    if (!layout) layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    return page;
}

}  // namespace velmora::backoffice
