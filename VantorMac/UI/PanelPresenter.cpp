#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/State/PanelModel.h"

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace VantorMac {

using namespace PanelLogic;

namespace {

PanelModel* panelModel(QObject* model) {
    return qobject_cast<PanelModel*>(model);
}

} // namespace

PanelPresenter::PanelPresenter(QObject* parent) : QObject(parent) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                Q_EMIT becameActive();
            }
        });
    }
}

void PanelPresenter::setReduceMotion(bool on) {
    if (m_reduceMotion != on) {
        m_reduceMotion = on;
        Q_EMIT reduceMotionChanged();
    }
}

void PanelPresenter::setSettingsRefreshDelayMs(int ms) {
    if (m_settingsRefreshDelayMs != ms) {
        m_settingsRefreshDelayMs = ms;
        Q_EMIT settingsRefreshDelayMsChanged();
    }
}

void PanelPresenter::refresh(QObject* model) const {
    PanelModel* target = panelModel(model);
    if (!target) {
        return;
    }
    target->refreshSystemState();
    if (!target->uiPreviewEnabled()) {
        target->refreshPermissions();
    }
}

void PanelPresenter::setKeyboardNavigation(bool on) {
    if (m_keyboardNavigation != on) {
        m_keyboardNavigation = on;
        Q_EMIT keyboardNavigationChanged();
    }
}

void PanelPresenter::goBack(QObject* model) {
    PanelModel* target = panelModel(model);
    if (!target)
        return;
    if (const std::optional<Screen> back = screenEntry(target->screen()).back)
        target->selectScreen(*back);
    else
        dismiss();
}

void PanelPresenter::dismiss() {
    Q_EMIT dismissRequested();
}

void PanelPresenter::chooseMenuEntry(int entry, QObject* model) const {
    PanelModel* target = panelModel(model);
    if (!target) {
        return;
    }
    switch (MenuEntry(entry)) {
    case MenuEntry::permissions:
        target->selectScreen(Screen::permissions);
        return;
    case MenuEntry::setup:
        target->selectScreen(Screen::setup);
        return;
    case MenuEntry::restartDaemon:
    case MenuEntry::startDaemon:
        target->restartDaemon();
        return;
    case MenuEntry::stopDaemon:
        target->stopDaemon();
        return;
    case MenuEntry::separator:
    case MenuEntry::unbind: // asks first: the panel's dialog calls confirmUnbind()
        return;
    }
}

void PanelPresenter::setUrlOpener(UrlOpener opener) {
    m_urlOpener = std::move(opener);
}

void PanelPresenter::openUrl(const QString& url, QObject* model) const {
    const QUrl target(url);
    if (!target.isValid() || target.isEmpty())
        return;
    const bool opened = m_urlOpener ? m_urlOpener(target) : QDesktopServices::openUrl(target);
    // Without a browser (or a handler for the address) the desktop only complains on stderr.
    if (!opened) {
        if (PanelModel* state = panelModel(model))
            state->setErrorMessage(QStringLiteral("无法打开链接：") + url);
    }
}

void PanelPresenter::openSettings(const QString& url, QObject* model) const {
    if (!url.isEmpty()) {
        openUrl(url, model);
    }
    // The refresh runs even if the panel goes away meanwhile; only the model has to be alive.
    QPointer<PanelModel> target(panelModel(model));
    QTimer::singleShot(m_settingsRefreshDelayMs, QCoreApplication::instance(), [target] {
        if (target) {
            target->refreshPermissions();
        }
    });
}

void PanelPresenter::openLoginItemSettings() {
    if (isSignalConnected(QMetaMethod::fromSignal(&PanelPresenter::loginItemSettingsRequested))) {
        Q_EMIT loginItemSettingsRequested();
        return;
    }
    // On this desktop the login item is an autostart entry: show where it lives.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QStringLiteral("/autostart");
    QDir().mkpath(folder);
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void PanelPresenter::requestQuit() {
    if (isSignalConnected(QMetaMethod::fromSignal(&PanelPresenter::quitRequested))) {
        Q_EMIT quitRequested();
        return;
    }
    QCoreApplication::quit();
}

} // namespace VantorMac
