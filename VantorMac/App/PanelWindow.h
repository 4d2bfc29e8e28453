#pragma once

#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelView.h"

#include <QElapsedTimer>
#include <QRect>

#include <optional>

namespace VantorMac {

// The window that hosts the panel. As a popup it is frameless, sits above other windows next to its anchor,
// inside the free area of its screen with its shadow, and stays there while its content grows or the screen
// changes; it hides when it loses focus, unless made non-transient, as the test hook does. As a normal window
// (no tray to anchor it) it has a frame and asks to quit when the user closes it.
class PanelWindow : public PanelView {
    Q_OBJECT

public:
    enum class Mode { popup, window };

    PanelWindow(QObject* model, Mode mode, QWindow* parent = nullptr);
    ~PanelWindow() override;

    Mode mode() const { return m_mode; }
    bool isTransient() const { return m_transient; }
    void setTransient(bool transient) { m_transient = transient; }

    // Shows the popup next to `anchor` (tray icon or cursor), or in a corner when there is none. A normal
    // window ignores the anchor and opens where the window manager puts it.
    void showAnchored(const std::optional<QRect>& anchor);

    // Whether the popup went away on a focus loss just now: the click on the tray icon that took the focus
    // should then not open it again.
    bool hidBecauseOfFocusLossRecently() const;

Q_SIGNALS:
    // The user closed the normal window.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The screen's whole and free area the popup is placed in; a test may give its own.
    virtual PanelWindowPlacement::ScreenArea screenArea(QScreen& screen) const;

private:
    void place();
    void placeIfShown();
    void watchScreen(QScreen* screen);
    void onActiveChanged();

    Mode m_mode;
    bool m_transient = true;
    bool m_placing = false;
    std::optional<QRect> m_anchor;
    QMetaObject::Connection m_screenGeometry;
    QMetaObject::Connection m_screenAvailableGeometry;
    QElapsedTimer m_focusLossHide;
};

} // namespace VantorMac
