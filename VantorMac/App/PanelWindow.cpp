#include "VantorMac/App/PanelWindow.h"

#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace VantorMac {

namespace {

// A click on the tray icon takes the focus (hiding the popup) before the click itself arrives.
constexpr std::chrono::milliseconds focusLossDebounce{300};

// Room for the popup's shadow where a compositor shows it.
constexpr int popupShadowMargin = 18;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

// An X11 compositing manager owns the selection _NET_WM_CM_S<screen> of the screen it composites.
bool x11ScreenComposited(xcb_connection_t* connection, int screen) {
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    const std::unique_ptr<xcb_intern_atom_reply_t, FreeReply> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, quint16(name.size()), name.constData()), nullptr));
    // Asked only if it exists: no atom, nobody ever claimed the selection.
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, FreeReply> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr));
    return owner && owner->owner != XCB_NONE;
}

// Whether the desktop draws the clear parts of a window as clear: always under Wayland, under X11 only
// while a compositing manager runs. Without one, a shadow would be a black frame.
bool compositorRuns() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("wayland"))
        return true;
    if (platform != QLatin1String("xcb"))
        return false;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
    for (int screen = 0; screen < screens; ++screen) {
        if (x11ScreenComposited(connection, screen))
            return true;
    }
    return false;
}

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
    if (m_mode == Mode::popup) {
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // Like other popovers of the desktop, it floats on a shadow where one can be drawn; asked once, as
        // the window's format cannot change once it exists.
        if (compositorRuns())
            setShadowMargin(popupShadowMargin);
    } else {
        setFlags(Qt::Window);
    }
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
    // Placed by the panel itself; its shadow reaches past it.
    const int margin = this->shadowMargin();
    const QSize panel = size() - QSize(2 * margin, 2 * margin);
    setPosition(PanelWindowPlacement::topLeft(panel, m_anchor, area) - QPoint(margin, margin));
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
