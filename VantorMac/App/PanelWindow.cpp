#include "VantorMac/App/PanelWindow.h"

#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/PanelWindowOutsideClicks.h"
#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCloseEvent>
#include <QExposeEvent>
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

// The longest the popup's frames wait for the answer to a geometry it asked for, should the window manager
// never give one.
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

// The pixel value of `color` in the visual of `window`, a true-colour one as every X server offers today;
// none for another kind.
std::optional<uint32_t> pixelOf(xcb_connection_t* connection, xcb_window_t window, const QColor& color) {
    const std::unique_ptr<xcb_get_window_attributes_reply_t, FreeReply> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr));
    if (!attributes)
        return std::nullopt;
    for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
         xcb_screen_next(&screen)) {
        for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
             xcb_depth_next(&depth)) {
            for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
                 xcb_visualtype_next(&visual)) {
                const xcb_visualtype_t& type = *visual.data;
                if (type.visual_id != attributes->visual)
                    continue;
                if (type._class != XCB_VISUAL_CLASS_TRUE_COLOR &&
                    type._class != XCB_VISUAL_CLASS_DIRECT_COLOR)
                    return std::nullopt;
                // Each channel scaled into its mask.
                const auto channel = [](uint32_t mask, int value) -> uint32_t {
                    if (!mask)
                        return 0;
                    const int shift = qCountTrailingZeroBits(mask);
                    const uint32_t top = mask >> shift;
                    return (uint32_t(qRound(value * double(top) / 255.0)) & top) << shift;
                };
                return channel(type.red_mask, color.red()) | channel(type.green_mask, color.green()) |
                       channel(type.blue_mask, color.blue());
            }
        }
    }
    return std::nullopt;
}

// Under X11, what the server shows of the window between a change of its size and the next frame: the last
// frame, kept by the edge that stays in place, so that the panel seen meanwhile does not shift; and where the
// window grew, nothing (in a window with an alpha channel) or the panel's own colour, never what the server
// had there before (a copy of the panel's old pixels, or whatever lay beneath).
void keepLastFrameAtEdge(QQuickWindow& window, Qt::Edge edge, bool clear) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return;
    const uint32_t gravity = edge == Qt::BottomEdge ? XCB_GRAVITY_SOUTH_WEST : XCB_GRAVITY_NORTH_WEST;
    const auto id = xcb_window_t(window.winId());
    const std::optional<uint32_t> background = clear ? 0u : pixelOf(connection, id, window.color());
    if (background) {
        const uint32_t values[] = {*background, gravity};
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
            // The root item is as large as the window from now on, not as its content: for a moment the two
            // differ while the window changes size.
            root->setSize(size());
            connect(root, &QQuickItem::implicitHeightChanged, this, &PanelWindow::placeIfShown);
            connect(root, &QQuickItem::implicitWidthChanged, this, &PanelWindow::placeIfShown);
        }
        m_geometryWait.setSingleShot(true);
        m_geometryWait.setInterval(geometryWaitLimit);
        connect(&m_geometryWait, &QTimer::timeout, this, &PanelWindow::endGeometryWait);
        // A smaller window waits for a frame that shows the panel at its new size. The frame synchronised
        // after the size was decided is the one to wait for: on a render thread, the frame swapped before
        // may still show the old one.
        connect(
            this, &QQuickWindow::afterSynchronizing, this,
            [this] { m_shrinkSynced = m_shrinkTo.has_value(); }, Qt::DirectConnection);
        connect(
            this, &QQuickWindow::frameSwapped, this,
            [this] {
                if (m_shrinkSynced.exchange(false))
                    QMetaObject::invokeMethod(this, &PanelWindow::shrinkAfterFrame, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        // Where the window grows, the server shows the window's own colour until the next frame.
        connect(palette(), &PanelPalette::changed, this, [this] {
            if (isVisible())
                keepLastFrameAtEdge(*this, m_fixedEdge, shadowMargin() > 0);
        });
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
        // The panel keeps to the same edge inside a window that is for a moment taller or shorter than it.
        root->setProperty("fixedBottom", edge == Qt::BottomEdge);
    }
    requestGeometry(PanelWindowPlacement::windowGeometry(panel, margin, m_anchor, area));
}

void PanelWindow::requestGeometry(const QRect& geometry) {
    if (!isVisible()) {
        // Nothing is drawn before it shows: it maps where it is asked to be.
        m_shrinkTo.reset();
        m_reportedGeometry = geometry;
        m_askedGeometry = geometry;
        m_wantedGeometry = geometry;
        setGeometry(geometry);
        return;
    }
    m_wantedGeometry = geometry;
    // One request at a time, so that an answer is known to be that request's: the newest wish goes out once
    // the one on its way is answered.
    if (awaitingAnswer())
        return;
    // Asked for already: what the window manager gave for it stands.
    if (geometry == m_askedGeometry) {
        m_shrinkTo.reset();
        return;
    }
    if (geometry.height() < m_reportedGeometry.height()) {
        // Made smaller only once a frame has shown the panel at its new size inside the window, by the edge
        // that stays: what the window then loses is the clear room beyond the panel, not the panel.
        m_shrinkTo = geometry;
        requestUpdate();
        return;
    }
    m_shrinkTo.reset();
    sendGeometry(geometry);
}

void PanelWindow::sendGeometry(const QRect& geometry) {
    // The answer is the window's first configure notification the server makes after this mark, whatever
    // geometry it gives: a window manager may place or size the window otherwise than asked.
    if (xcb_connection_t* connection = qtX11Connection())
        m_geometryRequestMark = uint16_t(xcb_no_operation(connection).sequence);
    m_answeredSize.reset();
    m_askedGeometry = geometry;
    setGeometry(geometry);
    m_geometryWait.start();
}

void PanelWindow::shrinkAfterFrame() {
    // Asked one at a time: another wait ends with a frame, and that frame leads here again.
    if (m_shrinkTo && !awaitingAnswer() && isVisible())
        sendGeometry(*std::exchange(m_shrinkTo, std::nullopt));
}

void PanelWindow::endGeometryWait() {
    m_answeredSize.reset();
    m_geometryWait.stop();
    // The content changed its size again meanwhile: that goes out first, and the frames wait on.
    if (isVisible() && m_wantedGeometry != m_askedGeometry) {
        requestGeometry(m_wantedGeometry);
        if (awaitingAnswer())
            return;
    }
    // An exposure asks for the whole window to be drawn again, not only what changed.
    if (std::exchange(m_exposeHeld, false)) {
        m_frameHeld = false;
        QCoreApplication::postEvent(this, new QExposeEvent(QRegion(QRect(QPoint(), size()))));
    } else if (std::exchange(m_frameHeld, false) || m_shrinkTo) {
        requestUpdate();
    }
}

void PanelWindow::setGeometryWaitLimit(std::chrono::milliseconds limit) {
    m_geometryWait.setInterval(limit);
}

bool PanelWindow::hasAnsweredSize() const {
    // As the window's events told it, not QWindow::size(), which is what was asked for until then.
    const qreal ratio = devicePixelRatio();
    return m_answeredSize && QSize(qRound(m_answeredSize->width() / ratio),
                                   qRound(m_answeredSize->height() / ratio)) == m_reportedGeometry.size();
}

bool PanelWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    if (awaitingAnswer() && !m_answeredSize && eventType == "xcb_generic_event_t") {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
        // The server's word on the window's geometry (real, or the window manager's own notification when it
        // left the window as it was), made after the request: server sequence numbers wrap at 16 bits.
        if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY &&
            configure->window == xcb_window_t(winId()) &&
            int16_t(uint16_t(event->sequence - m_geometryRequestMark)) > 0) {
            m_answeredSize = QSize(configure->width, configure->height);
            // The frames go on once the window has the size the answer gives, as Qt tells it after handling
            // the notification: at once when the answer left the size as it was, else with the resize.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (hasAnsweredSize())
                        endGeometryWait();
                },
                Qt::QueuedConnection);
        }
    }
    return PanelView::nativeEvent(eventType, message, result);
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
        if (awaitingAnswer()) {
            m_frameHeld = true;
            return true;
        }
        break;
    case QEvent::Expose:
        // The server shows the window's new size before Qt hands the window its resize: a frame drawn for
        // that exposure would be of the old size. The first exposure (showing) is never held.
        if (awaitingAnswer() && isExposed()) {
            m_exposeHeld = true;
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
        if (awaitingAnswer() && (hasAnsweredSize() || m_reportedGeometry == m_askedGeometry))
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
    m_shrinkTo.reset();
    m_wantedGeometry = m_askedGeometry;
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
