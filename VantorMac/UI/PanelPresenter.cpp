/*
 * Turns the actions of the panel's controls into model calls, signals to the surrounding window,
 * or pages opened on the desktop. perform() dispatches them and hands the longer ones to helpers
 * such as goBack(), openUrl() and openPermissionSettings(). The model is held through a QPointer,
 * which becomes null when the model is destroyed, so methods check it before use. Quitting and the
 * login item settings go to a connected receiver if there is one and otherwise fall back to a
 * built-in behaviour.
 */
#include "VantorMac/UI/PanelPresenter.h"

#include "VantorMac/State/PanelModel.h"

#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace VantorMac {

using PanelLogic::Action;

// The cast yields null without a GUI application, and becameActive() is then not wired up. Having
// this as the context ends the connection together with the presenter.
PanelPresenter::PanelPresenter(QObject* parent) : QObject(parent) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) {
                Q_EMIT becameActive();
            }
        });
    }
}

void PanelPresenter::setModel(PanelModel* model) {
    m_model = model;
}

// Signals only on a real change, so a QML binding that writes the same value back does not set off
// another round.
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

void PanelPresenter::setKeyboardNavigation(bool on) {
    if (m_keyboardNavigation != on) {
        m_keyboardNavigation = on;
        Q_EMIT keyboardNavigationChanged();
    }
}

// The null check comes before the switch, so without a model even quit and openMenu do nothing
// here. The switch has no default: a new Action needs its own case or it falls through to the end
// without effect.
void PanelPresenter::perform(Action action, const QString& item) {
    PanelModel* model = m_model;
    if (!model)
        return;
    switch (action) {
    case Action::none:
        return;
    case Action::goBack:
        goBack();
        return;
    case Action::openMenu:
        Q_EMIT menuRequested();
        return;
    case Action::clearError:
        model->clearError();
        return;
    case Action::toggleLoginItem:
        model->toggleLoginItem();
        return;
    case Action::openLoginItemSettings:
        openLoginItemSettings();
        return;
    case Action::quit:
        requestQuit();
        return;
    case Action::showPermissions:
        model->selectScreen(Screen::permissions);
        return;
    case Action::showSetup:
        model->selectScreen(Screen::setup);
        return;
    case Action::restartDaemon:
        model->restartDaemon();
        return;
    case Action::stopDaemon:
        model->stopDaemon();
        return;
    case Action::askUnbind:
        Q_EMIT unbindQuestionRequested();
        return;
    case Action::confirmUnbind:
        model->confirmUnbind();
        return;
    case Action::replaceAccount:
        // The pending question is settled before pairing starts; keepAccount clears the same flag
        // and stops there.
        model->setAccountReplacementPending(false);
        model->startPairing();
        return;
    case Action::keepAccount:
        model->setAccountReplacementPending(false);
        return;
    case Action::allowPairing:
        model->requestPairing();
        return;
    case Action::regeneratePairing:
        // The current pairing is cancelled first, so the new one does not start on top of it.
        model->cancelPairing();
        model->startPairing();
        return;
    case Action::cancelPairing:
        model->cancelPairing();
        return;
    case Action::copyCode:
        model->copyCode();
        return;
    case Action::openLogs:
        model->openLogs();
        return;
    case Action::installMissingComponents:
        model->installMissingComponents();
        return;
    case Action::togglePreventSleep:
        // The setting is flipped before the sleep assertion is updated, so the update comes after
        // the new value is in place.
        model->setPreventSleep(!model->preventSleep());
        model->updateSleepAssertion();
        return;
    case Action::openCodexGuide:
        openUrl(PanelLogic::codexGuideUrl());
        return;
    case Action::openClaudeGuide:
        openUrl(PanelLogic::claudeGuideUrl());
        return;
    case Action::loginCodex:
        model->openTerminalLogin(PanelLogic::codexLoginCommand());
        return;
    case Action::loginClaude:
        model->openTerminalLogin(PanelLogic::claudeLoginCommand());
        return;
    case Action::installKivo:
        model->installComponents({InstallableComponent::kivo});
        return;
    case Action::installCommandLineTools:
        model->installComponents({InstallableComponent::commandLineTools});
        return;
    case Action::refreshPermissions:
        model->refreshPermissions();
        return;
    case Action::requestAutomationAuthorization:
        model->requestAutomationAuthorization();
        return;
    case Action::enableLoginItem:
        model->enableLoginItem();
        return;
    case Action::openPermissionSettings:
        // The only action that uses item; the other cases ignore it.
        openPermissionSettings(item);
        return;
    }
}

void PanelPresenter::refresh() {
    PanelModel* model = m_model;
    if (!model)
        return;
    model->refreshSystemState();
    if (!model->uiPreviewEnabled())
        model->refreshPermissions();
}

// Without a model this returns early and does not dismiss the panel either.
void PanelPresenter::goBack() {
    PanelModel* model = m_model;
    if (!model)
        return;
    if (const std::optional<Screen> back = screenEntry(model->screen()).back)
        model->selectScreen(*back);
    else
        dismiss();
}

void PanelPresenter::dismiss() {
    Q_EMIT dismissRequested();
}

// An empty opener restores the desktop's own handler, since openUrl() tests it before each call.
void PanelPresenter::setUrlOpener(UrlOpener opener) {
    m_urlOpener = std::move(opener);
}

void PanelPresenter::openUrl(const QString& url) {
    const QUrl target(url);
    // An empty or malformed address is dropped without a message; the error text is only for an
    // address that was tried and refused.
    if (!target.isValid() || target.isEmpty())
        return;
    const bool opened = m_urlOpener ? m_urlOpener(target) : QDesktopServices::openUrl(target);
    // Without a browser (or a handler for the address) the desktop only complains on stderr.
    if (!opened && m_model)
        m_model->setErrorMessage(QStringLiteral("无法打开链接：") + url);
}

// An item that matches no row, or a row without a settings address, opens nothing, yet the delayed
// refresh is still scheduled.
void PanelPresenter::openPermissionSettings(const QString& item) {
    if (!m_model)
        return;
    for (const PermissionItem& permission : m_model->permissions().items) {
        if (permission.id == item && permission.settingsUrl)
            openUrl(permission.settingsUrl->toString());
    }
    // The refresh runs even if the panel goes away meanwhile; only the model has to be alive.
    QTimer::singleShot(m_settingsRefreshDelayMs, QCoreApplication::instance(),
                       [target = QPointer<PanelModel>(m_model)] {
                           // The timer belongs to the application and the lambda holds no pointer
                           // to the presenter, so this still runs after the presenter is gone. The
                           // model may be destroyed during the delay, in which case target is
                           // null.
                           if (target)
                               target->refreshPermissions();
                       });
}

// Any connection to the signal counts as a receiver, even one that only observes it, and
// suppresses the fallback below.
void PanelPresenter::openLoginItemSettings() {
    if (isSignalConnected(QMetaMethod::fromSignal(&PanelPresenter::loginItemSettingsRequested))) {
        Q_EMIT loginItemSettingsRequested();
        return;
    }
    // On this desktop the login item is an autostart entry: show where it lives.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QStringLiteral("/autostart");
    // The folder may not exist yet, and the desktop needs an existing one to show; mkpath() leaves
    // a present folder as it is.
    QDir().mkpath(folder);
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// Once a receiver is connected, ending the application is its task: if it does nothing, the
// program keeps running.
void PanelPresenter::requestQuit() {
    if (isSignalConnected(QMetaMethod::fromSignal(&PanelPresenter::quitRequested))) {
        Q_EMIT quitRequested();
        return;
    }
    QCoreApplication::quit();
}

} // namespace VantorMac
