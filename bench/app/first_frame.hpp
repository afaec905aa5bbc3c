#pragma once
// Reports the first frame a Qt Quick window shows: an application-wide event filter
// notices the first QQuickWindow to receive an event and connects to its frameSwapped
// signal, which fires once the scene graph has put a frame on screen. The line
// "first-frame" is written to stdout straight from that signal (it may come from the render
// thread), unbuffered, exactly once. Installed from a Qt start-up function, so the program
// it measures runs its own main path unchanged.

#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QQuickWindow>

#include <atomic>

namespace quorvel::bench {

class FirstFrameProbe final : public QObject {
  public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        (void)event;
        if (hooked_) return false;
        auto* window = qobject_cast<QQuickWindow*>(watched);
        if (window == nullptr) return false;
        hooked_ = true;
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [] {
                static std::atomic<bool> said{false};
                if (said.exchange(true)) return;
                static const char line[] = "first-frame\n";
                (void)!::write(1, line, sizeof line - 1);
            },
            Qt::DirectConnection);
        return false;
    }

  private:
    bool hooked_ = false;
};

inline void install_first_frame_probe() {
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new FirstFrameProbe(app));
}

}  // namespace quorvel::bench
