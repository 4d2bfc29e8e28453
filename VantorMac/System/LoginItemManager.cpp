#include "VantorMac/System/LoginItemManager.h"

#include "VantorMac/Platform/AutostartEntry.h"

#include <QDir>

#include <exception>

namespace VantorMac {

LoginItemManager::LoginItemManager() : LoginItemManager(std::make_shared<AutostartEntry>()) {}

LoginItemManager::LoginItemManager(std::shared_ptr<AutostartService> service)
    : m_service(std::move(service)) {}

LoginItemStatus LoginItemManager::statusAfterChange(AutostartStatus status) {
    switch (status) {
    case AutostartStatus::enabled:
        return LoginItemStatus::enabled();
    case AutostartStatus::requiresApproval:
        return LoginItemStatus::requiresApproval();
    default:
        return LoginItemStatus::disabled();
    }
}

LoginItemStatus LoginItemManager::statusFromService(AutostartStatus status) {
    switch (status) {
    case AutostartStatus::notRegistered:
    case AutostartStatus::notFound:
        return LoginItemStatus::disabled();
    case AutostartStatus::enabled:
        return LoginItemStatus::enabled();
    case AutostartStatus::requiresApproval:
        return LoginItemStatus::requiresApproval();
    default:
        return LoginItemStatus::unavailable(QStringLiteral("未知的登录项状态"));
    }
}

// The entry is one small file, so the work is done in place rather than on a worker thread; the callers
// await it like any other asynchronous step.
QCoro::Task<LoginItemStatus> LoginItemManager::setEnabled(bool enabled) {
    // Hold the service for the whole call, however long the caller keeps the task.
    const std::shared_ptr<AutostartService> service = m_service;
    try {
        const std::optional<QString> error =
            enabled ? service->registerApplication() : service->unregisterApplication();
        if (error)
            co_return LoginItemStatus::unavailable(*error);
        co_return statusAfterChange(service->status());
    } catch (const std::exception& e) {
        co_return LoginItemStatus::unavailable(QString::fromUtf8(e.what()));
    }
}

QCoro::Task<LoginItemStatus> LoginItemManager::currentStatus() {
    const std::shared_ptr<AutostartService> service = m_service;
    try {
        co_return statusFromService(service->status());
    } catch (const std::exception& e) {
        co_return LoginItemStatus::unavailable(QString::fromUtf8(e.what()));
    }
}

QUrl LoginItemManager::settingsUrl() {
    const QString folder = AutostartEntry().userDirectory();
    QDir().mkpath(folder);
    return QUrl::fromLocalFile(folder);
}

} // namespace VantorMac
