#pragma once

#include <QObject>

#include <memory>

class QWindow;

namespace VantorMac {

// Keeps the popup above the windows a window manager handles, for as long as it listens. No manager stacks a
// window that bypasses it: a window the manager raises or maps later goes above the popup. So, on a
// connection of its own to the display Qt uses, it hears of every change in the stacking of the screen's
// top-level windows, and raises the popup again when a window of the manager's lies above it: to just above
// the highest such window, not to the top. Windows that bypass the manager as the popup does (other
// applications' menus and tool tips, a screen locker) are left above it.
//
// Should a window be raised above it again and again (another program that insists on being on top), it
// gives up after a few raises a second, until it listens again.
//
// Failure policy: where it cannot listen (not X11, a connection that fails or breaks) it does nothing.
class PanelWindowStacking : public QObject {
    Q_OBJECT

public:
    // `window` must outlive the watch.
    explicit PanelWindowStacking(QWindow& window, QObject* parent = nullptr);
    ~PanelWindowStacking() override;

    // Listens from now until stop(); the window must exist. Raises it at once where it is not on top.
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
