#include "VantorMac/App/PanelWindow.h"

#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/PanelWindowOutsideClicks.h"
#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QQuickItem>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <QtMath>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace VantorMac {

namespace {

// A press on the tray icon hides the popup (as a press elsewhere, or by taking the focus) before the tray
// reports the click, which comes with the press or the release.
constexpr std::chrono::milliseconds clickElsewhereDebounce{300};

// Room for the popup's shadow where a compositor shows it.
constexpr int popupShadowMargin = 18;

// The longest the popup's frames wait for a geometry it asked for; a window manager that gives another one
// answers long before.
constexpr std::chrono::milliseconds geometryWaitLimit{300};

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

// Qt's own connection to the X server; none on another platform.
xcb_connection_t* qtX11Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Whether the desktop draws the clear parts of a window as clear: always under Wayland, under X11 only
// while a compositing manager runs. Without one, a shadow would be a black frame.
bool compositorRuns() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("wayland"))
        return true;
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return false;
    const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
    for (int screen = 0; screen < screens; ++screen) {
        if (x11ScreenComposited(connection, screen))
            return true;
    }
    return false;
}

// Under X11, what the server shows of the window between a change of its size and the next frame: the last
// frame, kept by the edge that stays in place, so that the panel seen meanwhile does not shift; and, in a
// window with an alpha channel, nothing where it grew (elsewhere that part shows what lay beneath).
void keepLastFrameAtEdge(QWindow& window, Qt::Edge edge, bool clear) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return;
    const uint32_t gravity = edge == Qt::BottomEdge ? XCB_GRAVITY_SOUTH_WEST : XCB_GRAVITY_NORTH_WEST;
    const auto id = xcb_window_t(window.winId());
    if (clear) {
        const uint32_t values[] = {0, gravity}; // a clear pixel, and the gravity
        xcb_change_window_attributes(connection, id, XCB_CW_BACK_PIXEL | XCB_CW_BIT_GRAVITY, values);
    } else {
        xcb_change_window_attributes(connection, id, XCB_CW_BIT_GRAVITY, &gravity);
    }
}

QScreen* screenFor(const std::optional<QRect>& anchor) {
    if (anchor) {
        if (QScreen* screen = QGuiApplication::screenAt(anchor->center()))
            return screen;
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

PanelWindow::PanelWindow(PanelModel* model, Mode mode, QWindow* parent)
    : PanelView(model, parent), m_mode(mode) {
    if (m_mode == Mode::popup) {
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        // Like other popovers of the desktop, it floats on a shadow where one can be drawn; asked once, as
        // the window's format cannot change once it exists.
        if (compositorRuns())
            setShadowMargin(popupShadowMargin);
        m_outsideClicks = new PanelWindowOutsideClicks(*this, this);
        connect(m_outsideClicks, &PanelWindowOutsideClicks::pressedOutside, this,
                &PanelWindow::onPressedOutside);
        connect(m_outsideClicks, &PanelWindowOutsideClicks::releasedOutside, this,
                &PanelWindow::onReleasedOutside);
        m_stopListening.setSingleShot(true);
        m_stopListening.setInterval(clickElsewhereDebounce);
        // Not before the debounce is over, as a coarse timer may fire: a new press in between would go unseen
        // while the tray's click that comes with it still counts as the old click's.
        m_stopListening.setTimerType(Qt::PreciseTimer);
        connect(&m_stopListening, &QTimer::timeout, this, [this] {
            if (!isVisible() && !m_outsideClicks->isHeldOutside())
                m_outsideClicks->stop();
        });
    } else {
        setFlags(Qt::Window);
    }
    connect(this, &QWindow::activeChanged, this, &PanelWindow::onActiveChanged);
    // Esc on the first screen puts the popup away, as a click elsewhere does. A normal window stays: without
    // a tray nothing would bring it back.
    connect(presenter(), &PanelPresenter::dismissRequested, this, [this] {
        if (m_mode == Mode::popup) {
            qCInfo(lcShell) << "panel hidden: dismissed";
            hide();
        }
    });
    // The panel grows and shrinks with its content, and its screen's free area changes as the desktop's
    // panels come and go: keep it inside that area and next to its anchor. The popup sizes and places its
    // window itself, in one request, from the size the content asks for (the root item's implicit size) and
    // in the same turn as the content's change: the view's own sizing would resize the window where it stands
    // and move it only afterwards.
    if (m_mode == Mode::popup) {
        setResizeMode(QQuickView::SizeRootObjectToView);
        if (QQuickItem* root = rootObject()) {
            connect(root, &QQuickItem::implicitHeightChanged, this, &PanelWindow::placeIfShown);
            connect(root, &QQuickItem::implicitWidthChanged, this, &PanelWindow::placeIfShown);
        }
        m_geometryWait.setSingleShot(true);
        m_geometryWait.setInterval(geometryWaitLimit);
        connect(&m_geometryWait, &QTimer::timeout, this, &PanelWindow::endGeometryWait);
    }
    connect(this, &QWindow::screenChanged, this, &PanelWindow::watchScreen);
    watchScreen(screen());
}

PanelWindow::~PanelWindow() = default;

void PanelWindow::setTransient(bool transient) {
    m_transient = transient;
    if (!m_outsideClicks)
        return;
    if (m_transient && isVisible())
        m_outsideClicks->start();
    else if (!m_transient)
        m_outsideClicks->stop();
}

void PanelWindow::showAnchored(const std::optional<QRect>& anchor) {
    m_anchor = anchor;
    // Laid out now, not with the first frame: the window maps at the size of what it shows.
    layOutContent();
    if (m_mode == Mode::popup)
        place();
    show();
    raise();
    requestActivate();
}

bool PanelWindow::hidByClickElsewhereRecently() {
    return (m_outsideClicks && m_outsideClicks->isHeldOutside()) || hidForClickElsewhereJustNow();
}

bool PanelWindow::hidForClickElsewhereJustNow() const {
    return m_clickElsewhereHide.isValid() && m_clickElsewhereHide.elapsed() < clickElsewhereDebounce.count();
}

PanelWindowPlacement::ScreenArea PanelWindow::screenArea(QScreen& screen) const {
    return {screen.geometry(), screen.availableGeometry()};
}

void PanelWindow::watchScreen(QScreen* screen) {
    disconnect(m_screenGeometry);
    disconnect(m_screenAvailableGeometry);
    if (screen) {
        m_screenGeometry = connect(screen, &QScreen::geometryChanged, this, &PanelWindow::placeIfShown);
        m_screenAvailableGeometry =
            connect(screen, &QScreen::availableGeometryChanged, this, &PanelWindow::placeIfShown);
    }
    placeIfShown();
}

void PanelWindow::placeIfShown() {
    if (m_mode == Mode::popup && isVisible())
        place();
}

void PanelWindow::place() {
    // Capping the panel resizes the window, which asks for a place again: the outer call places it.
    if (m_placing)
        return;
    const QScopedValueRollback placing(m_placing, true);
    QScreen* screen = screenFor(m_anchor);
    if (!screen)
        return;
    if (screen != this->screen())
        setScreen(screen);
    const PanelWindowPlacement::ScreenArea area = screenArea(*screen);
    const int margin = shadowMargin();
    // Capped to the room on its anchor's side, a tall panel opens beside its tray icon, not over it.
    setPanelHeightLimit(PanelWindowPlacement::maximumPanelHeight(m_anchor, area, margin));
    QQuickItem* root = rootObject();
    if (!root)
        return;
    const QSize panel =
        QSize(qCeil(root->implicitWidth()), qCeil(root->implicitHeight())) - QSize(2 * margin, 2 * margin);
    const Qt::Edge edge = PanelWindowPlacement::fixedEdge(m_anchor, area);
    if (edge != m_fixedEdge || !isVisible()) {
        m_fixedEdge = edge;
        keepLastFrameAtEdge(*this, edge, margin > 0);
    }
    requestGeometry(PanelWindowPlacement::windowGeometry(panel, margin, m_anchor, area));
}

void PanelWindow::requestGeometry(const QRect& geometry) {
    if (!isVisible()) {
        // Nothing is drawn before it shows: it maps where it is asked to be.
        m_reportedGeometry = geometry;
        setGeometry(geometry);
        return;
    }
    if (geometry == m_awaitedGeometry.value_or(m_reportedGeometry))
        return;
    setGeometry(geometry);
    m_awaitedGeometry = geometry;
    m_geometryWait.start();
}

void PanelWindow::endGeometryWait() {
    m_awaitedGeometry.reset();
    m_geometryWait.stop();
    if (std::exchange(m_frameHeld, false))
        requestUpdate();
}

bool PanelWindow::event(QEvent* event) {
    if (m_mode != Mode::popup)
        return PanelView::event(event);
    switch (event->type()) {
    case QEvent::UpdateRequest:
        // The frame due shows the content as laid out now: a new size reaches the window first (through
        // place()), and the frame waits until the window has it.
        if (isVisible())
            layOutContent();
        if (m_awaitedGeometry) {
            m_frameHeld = true;
            return true;
        }
        break;
    case QEvent::Move:
    case QEvent::Resize: {
        // What the window system reports it did, not what was asked of it last.
        if (event->type() == QEvent::Move)
            m_reportedGeometry.moveTopLeft(static_cast<QMoveEvent*>(event)->pos());
        else
            m_reportedGeometry.setSize(static_cast<QResizeEvent*>(event)->size());
        const bool handled = PanelView::event(event);
        if (m_awaitedGeometry && m_reportedGeometry == *m_awaitedGeometry)
            endGeometryWait();
        return handled;
    }
    default:
        break;
    }
    return PanelView::event(event);
}

void PanelWindow::showEvent(QShowEvent* event) {
    PanelView::showEvent(event);
    m_activeSinceShown = false;
    m_clickElsewhereHide.invalidate();
    m_stopListening.stop();
    if (m_outsideClicks && m_transient)
        m_outsideClicks->start();
}

void PanelWindow::hideEvent(QHideEvent* event) {
    endGeometryWait();
    // Hidden for a click elsewhere, it listens on for the click's release and the press after it.
    if (m_outsideClicks && !hidForClickElsewhereJustNow())
        m_outsideClicks->stop();
    PanelView::hideEvent(event);
}

void PanelWindow::hideForClickElsewhere(const char* reason, bool focusLost) {
    if (m_mode != Mode::popup || !m_transient || !isVisible())
        return;
    qCInfo(lcShell) << "panel hidden:" << reason;
    // The focus went before the press that moved it was seen: that press is the one that hid the popup.
    if (focusLost && m_outsideClicks)
        m_outsideClicks->adoptButtonsDown();
    m_clickElsewhereHide.start();
    hide();
    if (m_outsideClicks && !m_outsideClicks->isHeldOutside())
        m_stopListening.start();
}

void PanelWindow::onPressedOutside() {
    if (isVisible()) {
        hideForClickElsewhere("a press elsewhere", false);
        return;
    }
    // A new click after the one that hid the popup: the tray's click that comes with it opens it again.
    m_clickElsewhereHide.invalidate();
    m_stopListening.stop();
    m_outsideClicks->stop();
}

void PanelWindow::onReleasedOutside() {
    m_clickElsewhereHide.start();
    if (!isVisible())
        m_stopListening.start();
}

void PanelWindow::onActiveChanged() {
    if (isActive()) {
        m_activeSinceShown = true;
        return;
    }
    // Only a focus this showing had can be lost. Shown again right after a hide, the window can still count
    // as Qt's focus window when the X server's late word on the earlier showing's focus arrives: that is no
    // user's doing, and the window asks for the focus it was shown to take.
    if (m_activeSinceShown)
        hideForClickElsewhere("focus lost", true);
    else if (m_mode == Mode::popup && isVisible()) {
        qCInfo(lcShell) << "panel focus: lost before this showing had it, asked for again";
        requestActivate();
    }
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
