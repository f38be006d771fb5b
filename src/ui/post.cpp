#include "ui/post.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace velmora::ui {

bool post_to_ui(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !fn) return false;
    // Queued on the application object: it lives on the interface thread, so
    // the function runs there on the next pass of the event loop.
    return QMetaObject::invokeMethod(
        app, [f = std::move(fn)]() { f(); }, Qt::QueuedConnection);
}

bool on_ui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace velmora::ui
