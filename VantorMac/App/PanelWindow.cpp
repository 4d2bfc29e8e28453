#include "VantorMac/App/PanelWindow.h"

#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace VantorMac {

namespace {

// A click on the tray icon takes the focus (hiding the popup) before the click itself arrives.
constexpr std::chrono::milliseconds focusLossDebounce{300};

QScreen* screenFor(const std::optional<QRect>& anchor) {
    if (anchor) {
        if (QScreen* screen = QGuiApplication::screenAt(anchor->center()))
            return screen;
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

PanelWindow::PanelWindow(QObject* model, Mode mode, QWindow* parent)
    : PanelView(model, parent), m_mode(mode) {
    if (m_mode == Mode::popup)
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    else
        setFlags(Qt::Window);
    connect(this, &QWindow::activeChanged, this, &PanelWindow::onActiveChanged);
    // Esc on the first screen puts the popup away, as a click elsewhere does. A normal window stays: without
    // a tray nothing would bring it back.
    connect(presenter(), &PanelPresenter::dismissRequested, this, [this] {
        if (m_mode == Mode::popup)
            hide();
    });
    // The panel grows and shrinks with its content; keep it inside the screen and next to its anchor.
    connect(this, &QWindow::heightChanged, this, [this] {
        if (m_mode == Mode::popup && isVisible())
            place();
    });
}

void PanelWindow::showAnchored(const std::optional<QRect>& anchor) {
    m_anchor = anchor;
    if (m_mode == Mode::popup)
        place();
    show();
    raise();
    requestActivate();
}

bool PanelWindow::hidBecauseOfFocusLossRecently() const {
    return m_focusLossHide.isValid() && m_focusLossHide.elapsed() < focusLossDebounce.count();
}

void PanelWindow::place() {
    QScreen* screen = screenFor(m_anchor);
    if (!screen)
        return;
    if (screen != this->screen())
        setScreen(screen);
    const PanelWindowPlacement::ScreenArea area{screen->geometry(), screen->availableGeometry()};
    // Capped to the room on its anchor's side, a tall panel opens beside its tray icon, not over it.
    setAvailableScreenHeight(PanelWindowPlacement::freeHeight(m_anchor, area));
    setPosition(PanelWindowPlacement::topLeft(size(), m_anchor, area));
}

void PanelWindow::onActiveChanged() {
    if (m_mode != Mode::popup || !m_transient || isActive() || !isVisible())
        return;
    m_focusLossHide.start();
    hide();
}

void PanelWindow::closeEvent(QCloseEvent* event) {
    if (m_mode == Mode::window) {
        // Without a tray this window is the whole app: closing it quits, through the orderly stop.
        event->ignore();
        Q_EMIT closeRequested();
        return;
    }
    PanelView::closeEvent(event);
}

} // namespace VantorMac
