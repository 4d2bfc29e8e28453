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

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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
// frame, kept by the edge that stays in place, so that the panel seen meanwhile does not shift.
void keepLastFrameAtEdge(QQuickWindow& window, Qt::Edge edge) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return;
    const uint32_t gravity = edge == Qt::BottomEdge ? XCB_GRAVITY_SOUTH_WEST : XCB_GRAVITY_NORTH_WEST;
    xcb_change_window_attributes(connection, xcb_window_t(window.winId()), XCB_CW_BIT_GRAVITY, &gravity);
}

// Under X11, what the server shows where the window has nothing drawn: in a window with an alpha channel,
// nothing. In an opaque one, nothing either until the first frame of a showing is up (`drawn`), so that the
// first change the screen shows is the whole panel; after it, where the window grows or shows more of
// itself, the panel's own colour until the next frame, never what the server had there (a copy of old
// pixels, or whatever lay beneath).
void paintUndrawnParts(QQuickWindow& window, bool clear, bool drawn) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return;
    const auto id = xcb_window_t(window.winId());
    const std::optional<uint32_t> pixel = clear ? 0u : pixelOf(connection, id, window.color());
    if (pixel && (clear || drawn))
        xcb_change_window_attributes(connection, id, XCB_CW_BACK_PIXEL, &*pixel);
    else {
        const uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(connection, id, XCB_CW_BACK_PIXMAP, &none);
    }
}

// Hands the X events of Qt's connection to `handle` before Qt handles them: also those about windows that
// are not Qt's, such as the frame a window manager puts a window in.
class XEventWatch final : public QAbstractNativeEventFilter {
public:
    explicit XEventWatch(std::function<void(const xcb_generic_event_t&)> handle)
        : m_handle(std::move(handle)) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType == "xcb_generic_event_t")
            m_handle(*static_cast<const xcb_generic_event_t*>(message));
        return false;
    }

private:
    std::function<void(const xcb_generic_event_t&)> m_handle;
};

// The code of the shape extension's notification on `connection`; 0 without the extension.
uint8_t shapeNotifyCode(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    return shape && shape->present ? uint8_t(shape->first_event + XCB_SHAPE_NOTIFY) : 0;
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
            m_cardItem = root->findChild<QQuickItem*>(QStringLiteral("vantor.card"));
        }
        for (QTimer* wait : {&m_geometryWait, &m_frameShapeWait}) {
            wait->setSingleShot(true);
            wait->setInterval(geometryWaitLimit);
            connect(wait, &QTimer::timeout, this, [this, wait] {
                qCInfo(lcShell).noquote()
                    << "panel frames: the window manager"
                    << (wait == &m_geometryWait ? "gave no geometry" : "shaped no frame") << "within"
                    << wait->interval() << "ms; drawing on";
                endWait();
            });
        }
        // What each frame drew, for the part of the window that shows to follow it once it is on the screen.
        // With a render thread, the GUI thread runs on between a frame's synchronisation and its swap: what
        // the content is by then may not be what that frame drew.
        connect(
            this, &QQuickWindow::afterSynchronizing, this,
            [this] {
                if (const QQuickItem* root = rootObject(); root && m_cardItem) {
                    m_syncedCard = m_cardItem->mapRectToScene(m_cardItem->boundingRect()).toAlignedRect();
                    m_syncedWindow = QSize(qRound(root->width()), qRound(root->height()));
                }
            },
            Qt::DirectConnection);
        connect(
            this, &QQuickWindow::frameSwapped, this,
            [this] {
                QMetaObject::invokeMethod(
                    this, [this, card = m_syncedCard, window = m_syncedWindow] { frameShown(card, window); },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        // Where a window manager puts the window, and how it shapes the frame it puts it in.
        if (xcb_connection_t* connection = qtX11Connection()) {
            const uint8_t shapeNotify = shapeNotifyCode(connection);
            m_frameWatch =
                std::make_unique<XEventWatch>([this, shapeNotify](const xcb_generic_event_t& event) {
                    const uint8_t type = event.response_type & 0x7f;
                    if (type == XCB_REPARENT_NOTIFY) {
                        const auto& reparent = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
                        if (handle() && reparent.window == xcb_window_t(winId()))
                            onReparented(reparent.parent, QPoint(reparent.x, reparent.y));
                    } else if (shapeNotify && type == shapeNotify) {
                        const auto& shape = reinterpret_cast<const xcb_shape_notify_event_t&>(event);
                        if (m_frame && shape.affected_window == m_frame &&
                            shape.shape_kind == XCB_SHAPE_SK_BOUNDING)
                            onFrameShaped(shape.shaped ? std::optional<QRect>(
                                                             QRect(shape.extents_x, shape.extents_y,
                                                                   shape.extents_width, shape.extents_height))
                                                       : std::nullopt);
                    }
                });
            qApp->installNativeEventFilter(m_frameWatch.get());
        }
        connect(palette(), &PanelPalette::changed, this, [this] {
            if (isVisible())
                paintUndrawnParts(*this, shadowMargin() > 0, m_drawnSinceShown);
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

QRect PanelWindow::shownGeometry() const {
    return m_mode == Mode::popup ? shownPart().translated(geometry().topLeft()) : geometry();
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
    // Capping the panel resizes its content, which asks for a place again: the outer call places it.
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
    const int tallest = PanelWindowPlacement::maximumPanelHeight(m_anchor, area, margin);
    setPanelHeightLimit(tallest);
    QQuickItem* root = rootObject();
    if (!root)
        return;
    const QSize panel =
        QSize(qCeil(root->implicitWidth()), qCeil(root->implicitHeight())) - QSize(2 * margin, 2 * margin);
    const Qt::Edge edge = PanelWindowPlacement::fixedEdge(m_anchor, area);
    if (edge != m_fixedEdge || !isVisible()) {
        m_fixedEdge = edge;
        keepLastFrameAtEdge(*this, edge);
        // During a change of screens both pages keep to the edge next to the anchor.
        root->setProperty("fixedBottom", edge == Qt::BottomEdge);
    }
    // The window takes the room of a panel as tall as it may be, and the card goes where a panel of the
    // content's size goes, inside it.
    const QRect room = PanelWindowPlacement::windowGeometry(
        QSize(panel.width(), std::max(tallest, panel.height())), margin, m_anchor, area);
    const QRect card = PanelWindowPlacement::windowGeometry(panel, margin, m_anchor, area);
    placeCard(room, card.translated(-room.topLeft()));
}

void PanelWindow::placeCard(const QRect& room, const QRect& card) {
    m_card = card;
    if (QQuickItem* root = rootObject())
        root->setProperty("cardY", card.y());
    if (!isVisible()) {
        // Nothing is drawn before it shows: it maps where it is asked to be, showing the card alone.
        m_reportedGeometry = room;
        m_askedGeometry = room;
        m_wantedGeometry = room;
        setGeometry(room);
        showPart(cardInWindow());
        return;
    }
    m_wantedGeometry = room;
    // One request at a time, so that an answer is known to be that request's, and nothing new shows while
    // the frames wait: the newest wish is taken up once the wait is over.
    if (waiting())
        return;
    // The room moved or changed size (the free area, the anchor): what the window manager gave for the room
    // asked for before stands.
    if (room != m_reportedGeometry && room != m_askedGeometry) {
        sendGeometry(room);
        return;
    }
    // Where the card grows, it shows before the frame that draws it; where it shrinks, after a frame drew it
    // smaller (frameShown).
    const QRect shown = shownPart();
    const QRect wanted = cardInWindow();
    if (!shown.contains(wanted))
        showPart(shown.united(wanted));
}

QRect PanelWindow::cardInWindow() const {
    // As the panel lays it out: where it was placed, as tall as the window at most, inside the window.
    const QSize window = m_reportedGeometry.size();
    const int height = std::min(m_card.height(), window.height());
    return {0, std::clamp(m_card.y(), 0, window.height() - height), window.width(), height};
}

void PanelWindow::showPart(const QRect& part) {
    const QRect whole(QPoint(), m_reportedGeometry.size());
    const std::optional<QRect> shown =
        part.contains(whole) ? std::nullopt : std::optional<QRect>(part & whole);
    if (shown == m_shownPart)
        return;
    const bool grows = !shownPart().contains(shown.value_or(whole));
    m_shownPart = shown;
    applyShownPart();
    // A window manager shapes the frame it put the window in after the window: until it did, what the
    // window draws where it grew would be lost, and a frame drawn meanwhile would show partly.
    if (grows && isVisible() && !frameShows(shownPart()))
        m_frameShapeWait.start();
}

void PanelWindow::applyShownPart() {
    // The window's shape on the screen, which also bounds where it takes the pointer: a press beside the
    // panel reaches what is beneath it.
    setMask(m_shownPart ? QRegion(*m_shownPart) : QRegion());
    // Sent now: with the frames waiting, nothing else may send Qt's requests for a while, and a window
    // manager shapes its frame only once it has learnt of the new shape.
    if (xcb_connection_t* connection = qtX11Connection())
        xcb_flush(connection);
}

void PanelWindow::frameShown(const QRect& card, QSize window) {
    if (!isVisible())
        return;
    if (!std::exchange(m_drawnSinceShown, true))
        paintUndrawnParts(*this, shadowMargin() > 0, true);
    // A frame drawn for a window of another size is not what the window shows now.
    if (waiting() || window != m_reportedGeometry.size())
        return;
    // What shows keeps the card this frame drew and the card as it is now: a frame that draws it follows, and
    // where it is larger, what shows grew before it.
    const QRect keep = card.united(cardInWindow());
    const QRect shown = shownPart();
    if (shown.contains(keep) && keep != shown)
        showPart(keep);
}

bool PanelWindow::frameShows(const QRect& part) const {
    if (!m_frame || !m_frameShape)
        return true;
    // The frame's shape is in the window system's pixels.
    const qreal ratio = devicePixelRatio();
    const QRect native(qRound(part.x() * ratio), qRound(part.y() * ratio), qRound(part.width() * ratio),
                       qRound(part.height() * ratio));
    return m_frameShape->contains(native.translated(m_frameOffset));
}

void PanelWindow::onReparented(uint32_t parent, QPoint offset) {
    xcb_connection_t* connection = qtX11Connection();
    if (!connection)
        return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    m_frame = parent == root ? 0 : parent;
    m_frameOffset = offset;
    m_frameShape.reset();
    if (!m_frame || !shapeNotifyCode(connection))
        return;
    // Told of each change of the frame's shape from now on, and asked what it is now.
    xcb_shape_select_input(connection, m_frame, 1);
    const std::unique_ptr<xcb_shape_query_extents_reply_t, FreeReply> extents(
        xcb_shape_query_extents_reply(connection, xcb_shape_query_extents(connection, m_frame), nullptr));
    if (extents && extents->bounding_shaped)
        m_frameShape = QRect(extents->bounding_shape_extents_x, extents->bounding_shape_extents_y,
                             extents->bounding_shape_extents_width, extents->bounding_shape_extents_height);
}

void PanelWindow::onFrameShaped(std::optional<QRect> extents) {
    m_frameShape = extents;
    if (m_frameShapeWait.isActive() && frameShows(shownPart())) {
        m_frameShapeWait.stop();
        endWait();
    }
}

void PanelWindow::sendGeometry(const QRect& geometry) {
    m_askedGeometry = geometry;
    m_answeredSize.reset();
    // Where the window is already, nothing goes out (Qt sends nothing for the window's own geometry), and no
    // answer would come.
    if (geometry == this->geometry())
        return;
    // The answer is the window's first configure notification the server makes after this mark, whatever
    // geometry it gives: a window manager may place or size the window otherwise than asked.
    xcb_connection_t* connection = qtX11Connection();
    if (connection)
        m_geometryRequestMark = uint16_t(xcb_no_operation(connection).sequence);
    setGeometry(geometry);
    if (connection)
        xcb_flush(connection);
    m_geometryWait.start();
}

void PanelWindow::endWait() {
    if (!m_geometryWait.isActive())
        m_answeredSize.reset();
    if (waiting() || !isVisible())
        return;
    // What changed meanwhile is taken up first, and the frames may wait on.
    place();
    if (waiting())
        return;
    // An exposure asks for the whole window to be drawn again, not only what changed.
    if (std::exchange(m_exposeHeld, false)) {
        m_frameHeld = false;
        QCoreApplication::postEvent(this, new QExposeEvent(QRegion(QRect(QPoint(), size()))));
    } else if (std::exchange(m_frameHeld, false)) {
        requestUpdate();
    }
}

void PanelWindow::setGeometryWaitLimit(std::chrono::milliseconds limit) {
    m_geometryWait.setInterval(limit);
    m_frameShapeWait.setInterval(limit);
}

bool PanelWindow::hasAnsweredSize() const {
    // As the window's events told it, not QWindow::size(), which is what was asked for until then.
    const qreal ratio = devicePixelRatio();
    return m_answeredSize && QSize(qRound(m_answeredSize->width() / ratio),
                                   qRound(m_answeredSize->height() / ratio)) == m_reportedGeometry.size();
}

bool PanelWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    if (m_geometryWait.isActive() && !m_answeredSize && eventType == "xcb_generic_event_t") {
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
                    if (m_geometryWait.isActive() && hasAnsweredSize()) {
                        m_geometryWait.stop();
                        endWait();
                    }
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
        if (waiting()) {
            m_frameHeld = true;
            return true;
        }
        break;
    case QEvent::Expose:
        // The server shows the window's new size before Qt hands the window its resize: a frame drawn for
        // that exposure would be of the old size. The first exposure (showing) is never held.
        if (waiting() && isExposed()) {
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
        // What shows stays inside the window, should it change size.
        if (event->type() == QEvent::Resize && m_shownPart)
            showPart(*m_shownPart);
        const bool handled = PanelView::event(event);
        if (m_geometryWait.isActive() && (hasAnsweredSize() || m_reportedGeometry == m_askedGeometry)) {
            m_geometryWait.stop();
            endWait();
        }
        return handled;
    }
    default:
        break;
    }
    return PanelView::event(event);
}

void PanelWindow::showEvent(QShowEvent* event) {
    // Before the window maps: until its first frame is up, the screen stays as it was.
    m_drawnSinceShown = false;
    if (m_mode == Mode::popup)
        paintUndrawnParts(*this, shadowMargin() > 0, false);
    PanelView::showEvent(event);
    m_activeSinceShown = false;
    m_clickElsewhereHide.invalidate();
    m_stopListening.stop();
    if (m_outsideClicks && m_transient)
        m_outsideClicks->start();
}

void PanelWindow::hideEvent(QHideEvent* event) {
    // Hidden, it waits for nothing: it is placed afresh when it shows again.
    m_wantedGeometry = m_askedGeometry;
    m_geometryWait.stop();
    m_frameShapeWait.stop();
    m_answeredSize.reset();
    m_frameHeld = false;
    m_exposeHeld = false;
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
