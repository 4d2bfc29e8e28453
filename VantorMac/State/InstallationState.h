#pragma once

#include <QObject>
#include <QString>

#include <utility>

namespace VantorMac {

// How far one command-line component is installed.
class InstallationState {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind)
    Q_PROPERTY(QString version READ version)

public:
    enum class Kind {
        available,       // installed and usable; version() is the text its check produced
        upgradeRequired, // Kivo CLI only: installed at another version than the pinned one
        checking,        // placeholder before the first snapshot; the probe never returns it
        missing,         // not found, or its check failed
        loginMissing,    // Codex and Claude Code only: installed, but not logged in
    };
    Q_ENUM(Kind)

    static InstallationState available(QString version) { return {Kind::available, std::move(version)}; }
    static InstallationState upgradeRequired(QString version) {
        return {Kind::upgradeRequired, std::move(version)};
    }
    static InstallationState checking() { return {Kind::checking}; }
    static InstallationState missing() { return {Kind::missing}; }
    static InstallationState loginMissing() { return {Kind::loginMissing}; }

    InstallationState() = default; // checking

    Kind kind() const { return m_kind; }
    // The version text of `available` and `upgradeRequired`; empty otherwise.
    const QString& version() const { return m_version; }
    bool isAvailable() const { return m_kind == Kind::available; }

    bool operator==(const InstallationState&) const = default;

private:
    InstallationState(Kind kind, QString version = {}) : m_kind(kind), m_version(std::move(version)) {}

    Kind m_kind = Kind::checking;
    QString m_version;
};

// The installation state of each component remote work needs.
struct DependencySnapshot {
    Q_GADGET
    Q_PROPERTY(VantorMac::InstallationState kivo MEMBER kivo)
    Q_PROPERTY(VantorMac::InstallationState codex MEMBER codex)
    Q_PROPERTY(VantorMac::InstallationState claude MEMBER claude)
    Q_PROPERTY(VantorMac::InstallationState git MEMBER git)
    Q_PROPERTY(VantorMac::InstallationState commandLineTools MEMBER commandLineTools)

public:
    InstallationState kivo;
    InstallationState codex;
    InstallationState claude;
    InstallationState git;
    InstallationState commandLineTools; // the C toolchain: a compiler and make

    bool operator==(const DependencySnapshot&) const = default;
};

} // namespace VantorMac
