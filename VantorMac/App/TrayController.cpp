#include "VantorMac/App/TrayController.h"

#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/VantorModel.h"
#include "VantorMac/Platform/DesktopSession.h"
#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/Popup/PanelWindowPlacement.h"
#include "VantorMac/Tray/DBusMenu.h"
#include "VantorMac/Tray/StatusNotifierItem.h"
#include "VantorMac/Tray/TrayPresence.h"
#include "VantorMac/UI/DesktopAppearance.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <utility>

namespace VantorMac {

namespace {

// The symbolic computer: one colour, which the host paints in its bar's own text colour, as the other tray
// icons are. None where this desktop's theme has no symbolic one: the host then draws our own monitor.
QString trayIconName() {
    const QString symbolic = QStringLiteral("computer-symbolic");
    return QIcon::hasThemeIcon(symbolic) ? symbolic : QString();
}

// A plain monitor outline in one colour, for hosts without the symbolic icon.
QImage drawnComputerIcon(int size, const QColor& color) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 64.0, size / 64.0);
    QPen pen(color, 5);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(6, 8, 52, 36), 5, 5);
    painter.drawLine(QPointF(32, 44), QPointF(32, 54));
    painter.drawLine(QPointF(20, 56), QPointF(44, 56));
    painter.end();
    return image;
}

// The cursor, when it lies on a screen (on some desktops it is not known and reads as the origin).
std::optional<QRect> cursorAnchor() {
    const QPoint cursor = QCursor::pos();
    if (!QGuiApplication::screenAt(cursor))
        return std::nullopt;
    return QRect(cursor, QSize(1, 1));
}

// Where each screen is, in Qt's order.
QList<QRect> screenGeometries() {
    QList<QRect> geometries;
    for (const QScreen* screen : QGuiApplication::screens())
        geometries.append(screen->geometry());
    return geometries;
}

} // namespace

TrayController::TrayController(VantorModel& model, QObject* parent)
    : TrayController(model, QDBusConnection::sessionBus(), parent) {}

TrayController::TrayController(VantorModel& model, QDBusConnection bus, QObject* parent)
    : QObject(parent), m_model(model), m_bus(std::move(bus)),
      m_appearance(DesktopAppearance::ofDesktop(m_bus)) {
    m_trayWaitTimer.setSingleShot(true);
    // A wait of seconds that is never cut short: a coarse timer may end it a twentieth early.
    m_trayWaitTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_trayWaitTimer, &QTimer::timeout, this, &TrayController::endTrayWait);
}

TrayController::~TrayController() {
    delete m_panel;
    delete m_trayIcon;
}

void TrayController::install(std::optional<bool> trayAvailable,
                             std::optional<std::chrono::milliseconds> trayWait) {
    if (trayAvailable) {
        createPanel(*trayAvailable ? PanelWindow::Mode::popup : PanelWindow::Mode::window);
        if (*trayAvailable) {
            createTrayIcon();
        } else {
            qCInfo(lcShell) << "no system tray: the panel opens as a window";
            showPanel();
        }
        reportStart(*trayAvailable ? nullptr : m_panel);
        return;
    }
    m_trayWait = trayWait;
    m_presence = new TrayPresence(m_bus, this);
    connect(m_presence, &TrayPresence::answered, this, &TrayController::followTray);
    // Without a bus it knows at once.
    if (const std::optional<bool> available = m_presence->available())
        followTray(*available);
}

void TrayController::followTray(bool available) {
    const bool before = std::exchange(m_trayThere, available);
    if (m_trayIcon) {
        // The icon stays, and the panel its popup: the item announces itself to every watcher that takes the
        // name, and a watcher that stays keeps it for its next host. A tray gone for good leaves the app to
        // be reached by starting it again.
        if (available != before)
            qCInfo(lcShell) << (available ? "the system tray is back: the icon is in it"
                                          : "the system tray went: the icon shows again with the next one");
        return;
    }
    if (available)
        moveToTray();
    else if (!m_panel)
        startTrayWait();
}

void TrayController::moveToTray() {
    if (m_trayIcon)
        return;
    m_trayWaitTimer.stop();
    if (m_panel) {
        qCInfo(lcShell) << "a system tray came: the panel moves to its icon";
        remakePanel(PanelWindow::Mode::popup);
    } else {
        createPanel(PanelWindow::Mode::popup);
    }
    createTrayIcon();
    reportStart(nullptr);
    if (std::exchange(m_showWhenMade, false))
        showPanel();
}

void TrayController::startTrayWait() {
    if (std::exchange(m_trayWaitStarted, true))
        return;
    if (m_showWhenMade)
        endTrayWait();
    else if (m_trayWait)
        waitForTray(*m_trayWait);
    else
        waitForTrayBySession();
}

QCoro::Task<void> TrayController::waitForTrayBySession() {
    QPointer<TrayController> self(this);
    const std::optional<std::chrono::milliseconds> age =
        co_await desktopSessionAge(QDBusConnection::systemBus());
    if (self)
        self->waitForTray(trayWait(age));
}

std::chrono::milliseconds TrayController::trayWait(std::optional<std::chrono::milliseconds> sessionAge) {
    if (!sessionAge || *sessionAge >= trayWaitAfterLogin)
        return std::chrono::milliseconds(0);
    return trayWaitAfterLogin - *sessionAge;
}

void TrayController::waitForTray(std::chrono::milliseconds wait) {
    if (m_trayWaitOver || m_panel)
        return;
    if (wait.count() <= 0) {
        endTrayWait();
        return;
    }
    qCInfo(lcShell).noquote()
        << QStringLiteral("no system tray yet: waiting %1 s for one").arg(wait.count() / 1000.0);
    // Nothing shows meanwhile.
    reportStart(nullptr);
    m_trayWaitTimer.start(wait);
}

void TrayController::endTrayWait() {
    m_trayWaitTimer.stop();
    m_trayWaitOver = true;
    if (m_panel)
        return;
    qCInfo(lcShell) << "no system tray: the panel opens as a window";
    createPanel(PanelWindow::Mode::window);
    m_showWhenMade = false;
    showPanel();
    reportStart(m_panel);
}

void TrayController::reportStart(PanelWindow* window) {
    if (!std::exchange(m_startReported, true))
        Q_EMIT startShown(window);
}

void TrayController::createPanel(PanelWindow::Mode mode) {
    m_panelMode = mode;
    m_panel = new PanelWindow(&m_model, mode);
    if (m_keepOpen)
        m_panel->setTransient(false);
    connect(m_panel->presenter(), &PanelPresenter::quitRequested, this, &TrayController::quitRequested);
    connect(m_panel, &PanelWindow::closeRequested, this, &TrayController::quitRequested);
    // Later, not while the window that asks is still busy with what made it ask.
    connect(m_panel, &PanelWindow::lookOutdated, this, &TrayController::remakePanelIfOutdated,
            Qt::QueuedConnection);
    if (m_trayIcon)
        connect(m_panel->palette(), &PanelPalette::changed, this, &TrayController::drawTrayIcon);
}

void TrayController::remakePanel(PanelWindow::Mode mode) {
    PanelWindow::Handover handover = m_panel->handOver();
    // A window giving way to the popup: the popup opens where the user clicks the icon, not in a corner no
    // one chose.
    if (mode != m_panelMode)
        handover.shown = false;
    // Gone before the next one draws: Qt's render loop may draw every window with one graphics context,
    // made for the first window's format, and let go of it only with the last window.
    delete m_panel;
    createPanel(mode);
    m_panel->takeOver(handover);
}

void TrayController::remakePanelIfOutdated() {
    if (!m_panel || m_panel->showsAsTheDesktopDoes())
        return;
    qCInfo(lcShell) << "panel window made anew for the desktop as it is now";
    remakePanel(m_panelMode);
}

void TrayController::drawTrayIcon() {
    // The drawn monitor has no bar colour to follow: it takes the desktop's scheme instead, light strokes
    // for a dark desktop and dark ones for a light desktop.
    const QColor color = m_panel->palette()->dark() ? QColor(0xe6, 0xe6, 0xe6) : QColor(0x30, 0x30, 0x30);
    QList<QImage> images;
    for (int size : {22, 32, 48, 64})
        images.append(drawnComputerIcon(size, color));
    m_trayIcon->setIcon(trayIconName(), images);
}

void TrayController::createTrayIcon() {
    m_trayIcon = new StatusNotifierItem(m_bus, QStringLiteral("Vantor"));
    m_trayIcon->setToolTip(QStringLiteral("Vantor"));
    drawTrayIcon();
    connect(m_panel->palette(), &PanelPalette::changed, this, &TrayController::drawTrayIcon);

    DBusMenu* menu = m_trayIcon->menu();
    menu->addAction(QStringLiteral("打开面板"), [this] { showPanel(true); });
    menu->addSeparator();
    // No key shortcut beside it: the tray's menu has no focus of its own, and Ctrl+Q works in the panel only.
    menu->addAction(QStringLiteral("退出"), [this] { Q_EMIT quitRequested(); });

    connect(m_trayIcon, &StatusNotifierItem::activated, this, &TrayController::toggleFromClick);
    m_trayIcon->show();
}

void TrayController::togglePanel() {
    toggleFromClick(std::nullopt);
}

void TrayController::toggleFromClick(std::optional<QPoint> position) {
    if (!m_panel)
        return;
    if (m_panel->isVisible()) {
        qCInfo(lcShell) << "panel hidden: tray icon clicked";
        hidePanel();
        return;
    }
    // The press of this click already closed the panel, as a press beside it: this click meant "close".
    if (m_panel->hidByClickElsewhereRecently()) {
        qCInfo(lcShell) << "tray click left alone: its press already hid the panel";
        return;
    }
    const std::optional<QRect> anchor =
        position && QGuiApplication::screenAt(*position) ? QRect(*position, QSize(1, 1)) : pointerAnchor();
    if (anchor) {
        m_iconAnchor = anchor;
        m_screensAtIconClick = screenGeometries();
    }
    showPanelAnchored(anchor);
}

void TrayController::showPanel(bool fromPointer) {
    showPanelAnchored(fromPointer ? pointerAnchor() : std::nullopt);
}

std::optional<QRect> TrayController::pointerAnchor() const {
    if (!m_trayIcon)
        return std::nullopt;
    const std::optional<QRect> cursor = cursorAnchor();
    if (!cursor)
        return m_iconAnchor;
    QScreen* screen = QGuiApplication::screenAt(cursor->topLeft());
    const PanelWindowPlacement::ScreenArea area = m_panel->screenArea(*screen);
    const QRect onPanel = PanelWindowPlacement::anchorOnPanel(*cursor, area);
    if (onPanel == *cursor)
        return cursor;
    if (m_iconAnchor && m_screensAtIconClick == screenGeometries() &&
        QGuiApplication::screenAt(m_iconAnchor->center()) == screen)
        return m_iconAnchor;
    return onPanel;
}

void TrayController::showPanelAnchored(const std::optional<QRect>& anchor) {
    if (!m_panel) {
        // Before the bus said whether there is a tray, or while the app waits for one: the panel shows as
        // soon as it is made, and made now where the wait has begun.
        m_showWhenMade = true;
        if (m_trayWaitStarted)
            endTrayWait();
        return;
    }
    m_model.refreshSystemState();
    m_model.refreshPermissions();
    // A compositor may have started or gone unseen since the popup was made.
    if (!m_panel->isVisible())
        remakePanelIfOutdated();
    m_panel->showAnchored(anchor);
    qCInfo(lcShell).noquote() << "panel shown, screen" << m_model.screenName();
    Q_EMIT panelShown(m_model.screenName());
}

void TrayController::hidePanel() {
    if (m_panel)
        m_panel->hide();
}

std::optional<QString> TrayController::qaHookValue(const EnvironmentMap& environment,
                                                   bool hasIsolatedKivoHome) {
    const QString value = environment.value(QStringLiteral("VANTOR_QA_PANEL"));
    if (!hasIsolatedKivoHome || value.isEmpty())
        return std::nullopt;
    return value;
}

void TrayController::applyQAHookIfRequested(const EnvironmentMap& environment, const QString& userHomePath) {
    const std::optional<QString> value =
        qaHookValue(environment, VantorModel::hasIsolatedKivoHome(environment, userHomePath));
    if (!value)
        return;
    // Opened by the hook, the panel stays until closed on purpose.
    m_keepOpen = true;
    if (m_panel)
        m_panel->setTransient(false);
    QPointer<TrayController> self(this);
    QTimer::singleShot(qaHookDelay, this, [self, hook = *value] {
        if (!self)
            return;
        self->m_model.applyQAHook(hook);
        self->showPanel();
    });
}

} // namespace VantorMac
