#include "VantorMac/Popup/PanelWindow.h"

#include "VantorMac/Popup/PanelWindowDocks.h"
#include "VantorMac/Popup/PanelWindowKeyboard.h"
#include "VantorMac/Popup/PanelWindowOutsideClicks.h"
#include "VantorMac/Popup/PanelWindowPlacement.h"
#include "VantorMac/Popup/PanelWindowStacking.h"
#include "VantorMac/Popup/PopupLogging.h"
#include "VantorMac/State/PanelModel.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCloseEvent>
#include <QExposeEvent>
#include <QGuiApplication>
#include <QMoveEvent>
#include <QQuickItem>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QScreen>
#include <QtMath>

#include <algorithm>
#include <memory>

namespace VantorMac {

namespace {

// A press on the tray icon hides the popup (as a press elsewhere, or by taking the focus) before the tray
// reports the click, which comes with the press or the release.
constexpr std::chrono::milliseconds clickElsewhereDebounce{300};

// Room for the popup's shadow where a compositor shows it.
constexpr int popupShadowMargin = 18;

// The longest an opening is drawn unseen after its first frame: waiting for the model's first readings of the
// components and the permissions, which decide what the status screen shows (a user who clicks the icon as
// the app starts comes before them), and drawing the screen to prepare first. Its first frame, the slowest
// (the graphics are set up, the shaders compiled), is drawn before.
constexpr std::chrono::milliseconds unseenLimit{1000};

QScreen* screenFor(const std::optional<QRect>& anchor) {
    if (anchor) {
        if (QScreen* screen = QGuiApplication::screenAt(anchor->center()))
            return screen;
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

PanelWindow::PanelWindow(PanelModel* model, Mode mode, QWindow* parent)
    : PanelView(model, parent), m_mode(mode), m_model(model), m_gate(*this) {
    if (m_mode == Mode::popup) {
        // As the desktop's menus and the bar's own popups: a window no manager frames, places or stacks. A
        // utility window, as compositors that apply rules by a window's type see it (a popup menu's rules
        // may make it translucent, a normal window's dim it without the focus); without frame where no X11
        // manager is bypassed (Wayland). Staying on top means nothing to a window no manager stacks: the
        // popup keeps itself above (PanelWindowStacking).
        setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        // Like other popovers of the desktop, it floats on a shadow where one can be drawn.
        m_composited = PanelX11::compositorRuns();
        if (m_composited)
            setShadowMargin(popupShadowMargin);
        m_stacking = new PanelWindowStacking(*this, this);
        m_keyboard = new PanelWindowKeyboard(*this, this);
        connect(m_keyboard, &PanelWindowKeyboard::lost, this,
                [this] { hideForClickElsewhere("another window took the keyboard", true); });
        m_docks = new PanelWindowDocks(*this, this);
        // A bar that comes, goes or moves while the popup shows, where no manager publishes what it leaves.
        connect(m_docks, &PanelWindowDocks::changed, this, &PanelWindow::placeIfShown);
        m_outsideClicks = new PanelWindowOutsideClicks(*this, this);
        // A move of the keyboard may be the window manager's answer to a press beside the popup, which puts
        // the popup away: such a move waits for the press to be judged.
        m_keyboard->setPresses({[this] { return m_outsideClicks->listens(); },
                                [this] {
                                    return m_outsideClicks->pressUnjudged();
                                }});
        connect(m_outsideClicks, &PanelWindowOutsideClicks::pressesJudged, m_keyboard,
                &PanelWindowKeyboard::pressesJudged);
        connect(m_outsideClicks, &PanelWindowOutsideClicks::pressedOutside, this,
                &PanelWindow::onPressedOutside);
        connect(m_outsideClicks, &PanelWindowOutsideClicks::releasedOutside, this,
                &PanelWindow::onReleasedOutside);
        m_unseenLimit.setSingleShot(true);
        m_unseenLimit.setInterval(unseenLimit);
        connect(&m_unseenLimit, &QTimer::timeout, this, [this] {
            // A screen being prepared is drawn to its end first, in its frame or two, though no longer than
            // once more the limit: cut short, its first showing, asked for at once, would bear its cost.
            if (m_unseen == Unseen::preparing && !std::exchange(m_unseenLimitExtended, true)) {
                m_unseenLimit.start();
                return;
            }
            showDrawn();
        });
        connect(m_model, &PanelModel::firstReadingsCame, this, &PanelWindow::advanceUnseen);
        connect(this, &PanelView::frameSynchronized, this, &PanelWindow::unseenFrameSynchronized);
        connect(
            this, &QQuickWindow::frameSwapped, this,
            [this] {
                if (m_unseen != Unseen::no) {
                    if (!m_unseenLimit.isActive())
                        m_unseenLimit.start();
                    m_unseenFrameDrawn = true;
                    advanceUnseen();
                }
            },
            Qt::QueuedConnection);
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
            qCInfo(lcPopup) << "panel hidden: dismissed";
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
        const QQuickItem* card = nullptr;
        if (QQuickItem* root = rootObject()) {
            // The root item is as large as the window from now on, not as its content: for a moment the two
            // differ while the window changes size.
            root->setSize(size());
            connect(root, &QQuickItem::implicitHeightChanged, this, &PanelWindow::placeIfShown);
            connect(root, &QQuickItem::implicitWidthChanged, this, &PanelWindow::placeIfShown);
            card = root->findChild<QQuickItem*>(QStringLiteral("vantor.card"));
        }
        connect(&m_gate, &PanelFrameGate::waitRanOut, this,
                [](const char* forWhat, std::chrono::milliseconds limit) {
                    qCInfo(lcPopup).noquote() << "panel frames: waited" << limit.count() << "ms for"
                                              << forWhat << "in vain; drawing on";
                });
        const PanelWindowShape::Layout& layout = *this;
        m_shape = std::make_unique<PanelWindowShape>(*this, layout, m_gate, card, m_composited);
        PanelWindowShape* shape = m_shape.get();
        // What each frame drew, for the part of the window that shows to follow it once it is on the screen.
        // With a render thread, the GUI thread runs on between a frame's synchronisation and its swap: what
        // the content is by then may not be what that frame drew.
        connect(this, &QQuickWindow::afterSynchronizing, shape, &PanelWindowShape::frameSynchronized,
                Qt::DirectConnection);
        connect(this, &QQuickWindow::afterRendering, shape, &PanelWindowShape::frameRendered,
                Qt::DirectConnection);
        // Should a frame end without a swap, the server is released all the same, and the frames that waited
        // for it go on.
        connect(this, &QQuickWindow::afterFrameEnd, shape, &PanelWindowShape::frameEnded,
                Qt::DirectConnection);
        connect(this, &QQuickWindow::frameSwapped, shape, &PanelWindowShape::frameSwapped,
                Qt::DirectConnection);
        // The window system's answers to the geometries asked for, and a compositor that comes or goes.
        if (PanelX11::connection()) {
            m_windowWatch = std::make_unique<PanelX11::WindowWatch>(
                *this, PanelX11::WindowWatch::Handlers{
                           [this](uint16_t sequence, QSize size) { m_gate.configured(sequence, size); },
                           [this](bool composited) {
                               setComposited(composited);
                           }});
        }
        // The keyboard goes back before the window unmaps: once it has, the server has sent the focus
        // elsewhere already.
        m_visibility = connect(this, &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible)
                m_keyboard->giveBack();
        });
    }
    connect(this, &QWindow::screenChanged, this, &PanelWindow::watchScreen);
    watchScreen(screen());
}

PanelWindow::~PanelWindow() {
    // The window system's window goes only in QWindow's destructor, which hides it and may say it lost the
    // focus: by then this class is gone, and must not hear of it.
    if (isVisible() && m_keyboard)
        m_keyboard->giveBack();
    disconnect(m_visibility);
    disconnect(this, &QWindow::activeChanged, this, &PanelWindow::onActiveChanged);
    disconnect(this, &QWindow::screenChanged, this, &PanelWindow::watchScreen);
}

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
    showAnchored(anchor, false);
}

void PanelWindow::showAnchored(const std::optional<QRect>& anchor, bool asBefore) {
    m_anchor = anchor;
    // Where the anchor lies on its screen, for the screen that changes while the popup shows.
    QScreen* anchorScreen = anchor ? QGuiApplication::screenAt(anchor->center()) : nullptr;
    m_anchorScreen = anchorScreen;
    m_anchorScreenGeometry = anchorScreen ? anchorScreen->geometry() : QRect();
    // Until the model has read what the status screen shows, and the first time, an opening is drawn unseen,
    // so that what shows first is the whole card, not one that grows as the readings come, and a screen asked
    // for as soon as it shows is as quick as later.
    const bool opening = !isVisible();
    if (opening && m_mode == Mode::popup && PanelX11::connection() &&
        (m_model->awaitsFirstReadings() || (!asBefore && !m_openedBefore && hasScreensToPrepare()))) {
        m_unseen = Unseen::drawing;
        m_unseenFrameDrawn = false;
        m_unseenLimitExtended = false;
    }
    if (opening)
        m_openedBefore = true;
    // Laid out now, not with the first frame: the window maps at the size of what it shows.
    layOutContent();
    if (m_mode == Mode::popup)
        place();
    // Who has the keyboard before the popup takes it, to have it back.
    if (opening && m_keyboard)
        m_keyboard->prepare();
    show();
    raise();
    if (m_mode != Mode::popup || !PanelX11::connection())
        requestActivate();
    if (!opening || m_mode != Mode::popup || !PanelX11::connection())
        return;
    // Nothing of the window shows, so the window system tells of no exposure: it is drawn all the same.
    if (m_unseen != Unseen::no)
        redraw(true);
    else
        openedByUser();
}

void PanelWindow::advanceUnseen() {
    if (m_unseen != Unseen::drawing || !m_unseenFrameDrawn || m_model->awaitsFirstReadings() ||
        m_showAfterFrame)
        return;
    if (prepareFirstScreen()) {
        m_unseen = Unseen::preparing;
        return;
    }
    // A frame on its way may have been drawn before the readings came: what shows comes with the next one.
    m_showAfterFrame = synchronizedFrames();
    requestUpdate();
}

void PanelWindow::unseenFrameSynchronized() {
    if (m_showAfterFrame && synchronizedFrames() > *m_showAfterFrame) {
        showDrawn();
        return;
    }
    if (m_unseen != Unseen::preparing)
        return;
    // Once a frame no longer draws the screen prepared, what shows comes with the frames from now on; until
    // then, one more is drawn.
    if (screensBusy())
        requestUpdate();
    else
        showDrawn();
}

void PanelWindow::showDrawn() {
    m_unseenLimit.stop();
    m_showAfterFrame.reset();
    if (std::exchange(m_unseen, Unseen::no) == Unseen::no || !isVisible())
        return;
    // The card as laid out now shows, grown before the frame that draws it, as when it grows while shown: the
    // window system tells of the part that shows now. It takes the keyboard as it shows.
    layOutContent();
    place();
    if (isExposed() && m_keyboard && m_keyboard->takePending())
        m_keyboard->take();
    // What it drew unseen never went to the screen: the whole window is drawn again, before any other frame.
    QExposeEvent exposed(QRegion(QRect(QPoint(), size())));
    QCoreApplication::sendEvent(this, &exposed);
    openedByUser();
}

bool PanelWindow::showsAsTheDesktopDoes() const {
    // One that showed nothing more as the compositor changed is made anew even if it has changed back since.
    return m_mode != Mode::popup || !PanelX11::connection() ||
           (!m_blanked && PanelX11::compositorRuns() == m_composited);
}

PanelWindow::Handover PanelWindow::handOver() {
    Handover handover{isVisible(), m_anchor, m_transient, m_keyboard ? m_keyboard->handOver() : std::nullopt};
    hide();
    return handover;
}

void PanelWindow::takeOver(const Handover& handover) {
    setTransient(handover.transient);
    if (!handover.shown)
        return;
    if (m_keyboard)
        m_keyboard->adopt(handover.keyboardBefore);
    // It shows again at once, where the window before it showed.
    showAnchored(handover.anchor, true);
}

void PanelWindow::setComposited(bool composited) {
    if (m_mode != Mode::popup || composited == m_composited)
        return;
    qCInfo(lcPopup) << "panel window: a compositor" << (composited ? "runs" : "no longer runs");
    // What the window shows is drawn for the other look: clear beyond the card shows black once no
    // compositor runs. Nothing of it shows until it is made anew.
    if (isVisible()) {
        m_shape->blank();
        m_blanked = true;
    }
    Q_EMIT lookOutdated();
}

bool PanelWindow::hidByClickElsewhereRecently() {
    return (m_outsideClicks && m_outsideClicks->isHeldOutside()) || hidForClickElsewhereJustNow();
}

bool PanelWindow::hidForClickElsewhereJustNow() const {
    return m_clickElsewhereHide.isValid() && m_clickElsewhereHide.elapsed() < clickElsewhereDebounce.count();
}

PanelWindowPlacement::ScreenArea PanelWindow::screenArea(QScreen& screen) const {
    QRect available = screen.availableGeometry();
    if (m_docks) {
        // Of several screens, the free area the manager publishes is one rectangle for them all, which Qt
        // takes for a screen only once it changed (for none before): each screen's is what the docks leave.
        if (const std::optional<QRect> free = m_docks->freeArea(screen))
            available = screen.virtualSiblings().size() > 1 ? *free : available & *free;
    }
    return {screen.geometry(), available};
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
    // The anchor's screen changed place or size since it was given: the tray icon went along with the bar it
    // is in, which stands on the screen's edges.
    if (m_anchor && m_anchorScreen && m_anchorScreen->geometry() != m_anchorScreenGeometry) {
        m_anchor = PanelWindowPlacement::anchorOnChangedScreen(*m_anchor, m_anchorScreenGeometry,
                                                               m_anchorScreen->geometry());
        m_anchorScreenGeometry = m_anchorScreen->geometry();
    }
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
        PanelX11::keepLastFrameAtEdge(*this, edge);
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
        setGeometry(room);
        m_gate.setWindowSize(room.size(), devicePixelRatio());
        m_gate.showExactly(m_unseen != Unseen::no ? QRect() : cardInWindow());
        return;
    }
    // One request at a time, so that an answer is known to be that request's, and nothing new shows while
    // the frames wait: the newest wish is taken up once the wait is over.
    if (m_gate.waiting())
        return;
    // The room moved or changed size (the free area, the anchor): the window goes there. Where it is already,
    // or where the last request for it is on its way, nothing goes out.
    if (room != m_reportedGeometry && room != m_askedGeometry) {
        sendGeometry(room);
        return;
    }
    // Drawn unseen, nothing shows yet. Where the card grows, it shows before the frame that draws it; where
    // it shrinks, with or after a frame that drew it smaller (PanelWindowShape).
    if (m_unseen == Unseen::no)
        m_shape->showAtLeast(cardInWindow());
}

QRect PanelWindow::cardInWindow() const {
    // As the panel lays it out: where it was placed, as tall as the window at most, inside the window.
    const QSize window = m_reportedGeometry.size();
    const int height = std::min(m_card.height(), window.height());
    return {0, std::clamp(m_card.y(), 0, window.height() - height), window.width(), height};
}

void PanelWindow::reshape(const std::optional<QRect>& part) {
    m_shape->reshape(part);
}

void PanelWindow::resume() {
    if (isVisible())
        place();
}

void PanelWindow::redraw(bool whole) {
    if (whole)
        QCoreApplication::postEvent(this, new QExposeEvent(QRegion(QRect(QPoint(), size()))));
    else
        requestUpdate();
}

void PanelWindow::sendGeometry(const QRect& geometry) {
    m_askedGeometry = geometry;
    // Where the window is already, nothing goes out (Qt sends nothing for the window's own geometry), and no
    // answer would come.
    if (geometry == this->geometry())
        return;
    // The answer is the window's first configure notification the server makes after this mark: no manager
    // stands between the window and the server, so it comes at once.
    const uint16_t mark = PanelX11::mark();
    setGeometry(geometry);
    PanelX11::flush();
    m_gate.geometryAsked(mark);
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
        if (m_gate.holdFrame())
            return true;
        break;
    case QEvent::Expose:
        // Mapped: now the window can take the keyboard, or, drawn unseen, as it shows.
        if (isExposed() && m_unseen == Unseen::no && m_keyboard && m_keyboard->takePending())
            m_keyboard->take();
        // The server shows the window's new size before Qt hands the window its resize: a frame drawn for
        // that exposure would be of the old size. The first exposure (showing) is never held.
        if (isExposed() && m_gate.holdExposure())
            return true;
        break;
    case QEvent::Move:
    case QEvent::Resize: {
        // What the window system reports it did, not what was asked of it last.
        if (event->type() == QEvent::Move) {
            m_reportedGeometry.moveTopLeft(static_cast<QMoveEvent*>(event)->pos());
        } else {
            m_reportedGeometry.setSize(static_cast<QResizeEvent*>(event)->size());
            m_gate.setWindowSize(m_reportedGeometry.size(), devicePixelRatio());
        }
        const bool handled = PanelView::event(event);
        m_gate.geometryReported(m_reportedGeometry == m_askedGeometry);
        return handled;
    }
    default:
        break;
    }
    return PanelView::event(event);
}

void PanelWindow::showEvent(QShowEvent* event) {
    // Before the window maps: until its first frame is up, the screen stays as it was.
    if (m_mode == Mode::popup) {
        PanelX11::markAsPopup(*this, m_composited);
        PanelX11::paintUndrawnParts(*this, shadowMargin() > 0);
        m_gate.setShown(true);
    }
    PanelView::showEvent(event);
    m_activeSinceShown = false;
    m_clickElsewhereHide.invalidate();
    m_stopListening.stop();
    if (m_outsideClicks && m_transient)
        m_outsideClicks->start();
    if (m_stacking)
        m_stacking->start();
}

void PanelWindow::hideEvent(QHideEvent* event) {
    m_unseen = Unseen::no;
    m_showAfterFrame.reset();
    m_unseenLimit.stop();
    m_gate.setShown(false);
    if (m_stacking)
        m_stacking->stop();
    if (m_keyboard)
        m_keyboard->stop();
    // Hidden, the window may draw no frame that would release the server; it is shaped afresh as it shows
    // again.
    if (m_shape)
        m_shape->hidden();
    // Hidden for a click elsewhere, it listens on for the click's release and the press after it.
    if (m_outsideClicks && !hidForClickElsewhereJustNow())
        m_outsideClicks->stop();
    PanelView::hideEvent(event);
}

void PanelWindow::hideForClickElsewhere(const char* reason, bool focusLost,
                                        std::optional<uint32_t> pressTime) {
    if (m_mode != Mode::popup || !m_transient || !isVisible())
        return;
    qCInfo(lcPopup) << "panel hidden:" << reason;
    // The focus went before the press that moved it was seen: that press is the one that hid the popup.
    if (focusLost && m_outsideClicks)
        m_outsideClicks->adoptButtonsDown();
    m_clickElsewhereHide.start();
    // The manager's answer to the press wins over the hand-back (the press's time stamps it where the popup
    // read no time of its own).
    if (m_keyboard)
        m_keyboard->giveBack(pressTime);
    hide();
    if (m_outsideClicks && !m_outsideClicks->isHeldOutside())
        m_stopListening.start();
}

void PanelWindow::onPressedOutside(uint32_t time) {
    if (isVisible()) {
        hideForClickElsewhere("a press elsewhere", false, time);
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
    // Where the keyboard's moves are followed, they decide; else only a focus this showing had can be lost.
    if (m_mode == Mode::popup && m_keyboard && m_keyboard->watches())
        return;
    if (m_activeSinceShown)
        hideForClickElsewhere("focus lost", true);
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
