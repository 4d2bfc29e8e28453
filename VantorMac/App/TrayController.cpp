#include "VantorMac/App/TrayController.h"

#include "VantorMac/App/PanelWindow.h"
#include "VantorMac/App/VantorModel.h"
#include "VantorMac/UI/PanelPresenter.h"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

Q_LOGGING_CATEGORY(lcShell, "dev.vantor.app.shell")

namespace VantorMac {

namespace {

// A plain monitor outline, for desktops whose icon theme has no computer icon.
QIcon drawnComputerIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0x30, 0x30, 0x30), 5);
    painter.setPen(pen);
    painter.drawRoundedRect(QRectF(6, 8, 52, 36), 5, 5);
    painter.drawLine(QPointF(32, 44), QPointF(32, 54));
    painter.drawLine(QPointF(20, 56), QPointF(44, 56));
    painter.end();
    return QIcon(pixmap);
}

QIcon trayIconImage() {
    for (const char* name : {"computer", "computer-symbolic", "video-display"}) {
        const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
        if (!icon.isNull())
            return icon;
    }
    return drawnComputerIcon();
}

// The cursor, when it lies on a screen (on some desktops it is not known and reads as the origin).
std::optional<QRect> cursorAnchor() {
    const QPoint cursor = QCursor::pos();
    if (!QGuiApplication::screenAt(cursor))
        return std::nullopt;
    return QRect(cursor, QSize(1, 1));
}

} // namespace

TrayController::TrayController(VantorModel& model, QObject* parent) : QObject(parent), m_model(model) {}

TrayController::~TrayController() {
    delete m_panel;
    delete m_trayIcon;
}

void TrayController::install(std::optional<bool> trayAvailable) {
    const bool withTray = trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    m_panel = new PanelWindow(&m_model, withTray ? PanelWindow::Mode::popup : PanelWindow::Mode::window);
    connect(m_panel->presenter(), &PanelPresenter::quitRequested, this, &TrayController::quitRequested);
    connect(m_panel, &PanelWindow::closeRequested, this, &TrayController::quitRequested);
    if (withTray) {
        createTrayIcon();
    } else {
        qCInfo(lcShell) << "no system tray: the panel opens as a window";
        showPanel();
    }
}

void TrayController::createTrayIcon() {
    m_trayIcon = new QSystemTrayIcon(trayIconImage());
    m_trayIcon->setToolTip(QStringLiteral("Vantor"));

    m_menu = std::make_unique<QMenu>();
    QAction* open = m_menu->addAction(QStringLiteral("打开面板"));
    connect(open, &QAction::triggered, this, [this] { showPanel(true); });
    m_menu->addSeparator();
    QAction* quit = m_menu->addAction(QStringLiteral("退出"));
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, &TrayController::quitRequested);
    m_trayIcon->setContextMenu(m_menu.get());

    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            togglePanel();
    });
    m_trayIcon->show();
}

void TrayController::togglePanel() {
    if (!m_panel)
        return;
    if (m_panel->isVisible()) {
        hidePanel();
        return;
    }
    // The click that took the focus away already closed the panel: this click meant "close".
    if (m_panel->hidBecauseOfFocusLossRecently())
        return;
    showPanel(true);
}

void TrayController::showPanel(bool fromPointer) {
    if (!m_panel)
        return;
    m_model.refreshSystemState();
    m_model.refreshPermissions();

    std::optional<QRect> anchor;
    if (m_trayIcon) {
        const QRect iconGeometry = m_trayIcon->geometry();
        if (iconGeometry.isValid() && !iconGeometry.isEmpty())
            anchor = iconGeometry;
        else if (fromPointer)
            anchor = cursorAnchor();
    }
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
    if (!value || !m_panel)
        return;
    // Opened by the hook, the panel stays until closed on purpose.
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
