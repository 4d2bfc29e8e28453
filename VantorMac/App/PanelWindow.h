#pragma once

#include "VantorMac/UI/PanelView.h"

#include <QElapsedTimer>
#include <QRect>

#include <optional>

namespace VantorMac {

// The window that hosts the panel. As a popup it is frameless, sits above other windows at a given place and
// hides when it loses focus (unless made non-transient, as the test hook does); as a normal window (no
// tray to anchor it) it has a frame and asks to quit when the user closes it.
class PanelWindow : public PanelView {
    Q_OBJECT

public:
    enum class Mode { popup, window };

    PanelWindow(QObject* model, Mode mode, QWindow* parent = nullptr);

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

private:
    void place();
    void onActiveChanged();

    Mode m_mode;
    bool m_transient = true;
    std::optional<QRect> m_anchor;
    QElapsedTimer m_focusLossHide;
};

} // namespace VantorMac
