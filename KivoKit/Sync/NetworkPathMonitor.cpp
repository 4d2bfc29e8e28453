#include "KivoKit/Sync/NetworkPathMonitor.h"

#include <QMetaObject>
#include <QNetworkInformation>

namespace KivoKit {

namespace {

// Site means a default route exists even though the internet check failed (a captive portal, a check that
// is blocked): connections can be tried. Unknown is what a backend says before it knows; it must not read as
// a loss.
bool isUsable(QNetworkInformation::Reachability reachability) {
    switch (reachability) {
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
        return false;
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Site:
    case QNetworkInformation::Reachability::Online:
        break;
    }
    return true;
}

QNetworkInformation* reachabilityBackend() {
    if (auto* info = QNetworkInformation::instance();
        info && info->supports(QNetworkInformation::Feature::Reachability))
        return info;
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return nullptr;
    return QNetworkInformation::instance();
}

} // namespace

SystemNetworkPathSource::SystemNetworkPathSource() = default;

SystemNetworkPathSource::~SystemNetworkPathSource() {
    stop();
}

void SystemNetworkPathSource::start(Report report) {
    m_context = std::make_unique<QObject>();
    QNetworkInformation* info = reachabilityBackend();
    if (!info) {
        // Nothing to watch: one report says the path is usable, and no change ever follows.
        QMetaObject::invokeMethod(
            m_context.get(), [report] { report(true); }, Qt::QueuedConnection);
        return;
    }
    QObject::connect(
        info, &QNetworkInformation::reachabilityChanged, m_context.get(),
        [report](QNetworkInformation::Reachability reachability) { report(isUsable(reachability)); });
    QMetaObject::invokeMethod(
        m_context.get(), [report, info] { report(isUsable(info->reachability())); }, Qt::QueuedConnection);
}

void SystemNetworkPathSource::stop() {
    // Deleting the context drops its connection and every report still queued for it.
    m_context.reset();
}

KivoNetworkPathMonitor::KivoNetworkPathMonitor(Handler onChange, SourceFactory sourceFactory, QObject* parent)
    : QObject(parent), m_sourceFactory(std::move(sourceFactory)), m_onChange(std::move(onChange)) {
    if (!m_sourceFactory)
        m_sourceFactory = [] {
            return std::make_unique<SystemNetworkPathSource>();
        };
}

KivoNetworkPathMonitor::~KivoNetworkPathMonitor() {
    if (m_source)
        m_source->stop();
}

void KivoNetworkPathMonitor::setHandler(Handler handler) {
    const std::lock_guard guard(m_lock);
    m_onChange = std::move(handler);
}

void KivoNetworkPathMonitor::start() {
    if (m_source)
        return;
    m_source = m_sourceFactory();
    m_source->start([this](bool usable) { pathReported(usable); });
}

void KivoNetworkPathMonitor::stop() {
    std::unique_ptr<NetworkPathSource> source;
    {
        const std::lock_guard guard(m_lock);
        source = std::move(m_source);
        m_lastUsable.reset();
    }
    if (source)
        source->stop();
}

void KivoNetworkPathMonitor::pathReported(bool usable) {
    Handler handler;
    {
        const std::lock_guard guard(m_lock);
        const std::optional<bool> previous = std::exchange(m_lastUsable, usable);
        if (!previous || *previous == usable)
            return;
        handler = m_onChange; // the handler of this moment, even if it is replaced before the call runs
    }
    if (!handler)
        return;
    // A turn of the event loop of its own, never inside the source's report: the handler may stop or restart
    // this monitor.
    QMetaObject::invokeMethod(
        this, [handler] { handler(); }, Qt::QueuedConnection);
}

} // namespace KivoKit
