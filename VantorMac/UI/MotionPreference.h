#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

namespace VantorMac {

// Whether the desktop asks for reduced motion, read from the settings portal (GNOME's "enable-animations",
// KDE's animation speed) and followed while the app runs. Without a portal the answer is "no".
class MotionPreference : public QObject {
    Q_OBJECT

public:
    explicit MotionPreference(QObject* parent = nullptr);

    bool reduceMotion() const { return m_reduceMotion; }

    // The decision for one portal value; exposed for tests.
    static std::optional<bool> reduceMotionFrom(const QString& nameSpace, const QString& key,
                                                const QVariant& value);

Q_SIGNALS:
    void reduceMotionChanged(bool reduceMotion);

private Q_SLOTS:
    void onSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    void readPortal(const QString& nameSpace, const QString& key);
    void apply(std::optional<bool> value);
    bool m_reduceMotion = false;
};

} // namespace VantorMac
