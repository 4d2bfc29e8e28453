#pragma once

// One app per user and Kivo home. The daemon the app supervises, its pairing and its credentials all live in
// the Kivo home: two apps on one home would start and stop one daemon twice, and show two icons. So the app
// decides first thing in main, before it makes its window, its tray icon, its model or any probe: the first
// start runs, and a later one hands over to it and ends with status 0.
//
// Contract
// - Who runs: the process that holds an exclusive flock(2) on "vantor-app.lock" in the Kivo home (the file
//   made 0600, the home 0700 where the app makes it). The kernel drops the lock with the process's last
//   descriptor of it, so a crash or a SIGKILL frees it at once; it is close-on-exec, so a daemon the app
//   started, which may outlive it, never holds it. Of two starts at the same instant, flock lets exactly one
//   have it. The lock is the folder's own, not its name's: every path to one Kivo home meets it, whatever the
//   display or session bus the start has, and apps on separate homes run side by side.
// - The hand-over: the holder listens on a Unix socket in a private folder (socketFolder: $XDG_RUNTIME_DIR/
//   vantor, else vantor-<uid> in the temporary folder), named by the Kivo home, and writes its pid and the
//   socket's path into the lock file. A later start reads them there, connects, and asks for the panel,
//   naming the display it was started on. The holder shows its panel as its tray icon's menu would (by the
//   icon; where there is no tray, its window raised and given the keyboard; made now where it still waits for
//   a tray), or, shown on another display, says so and shows nothing. Not the session bus: two sessions of
//   one user have two buses, and a start from a shell may have none, yet each must find the holder.
// - A holder that is quitting says so: the later start waits for the lock to come free, and then runs.
//
// Failure policy
// - Where no lock can be had (the Kivo home cannot be made, the file cannot be opened or is no regular file
//   of the user's, the file system has no flock) the app runs unguarded and logs why: a file must not keep
//   the user from the app.
// - A later start never runs beside the holder: where the holder cannot be reached (it has no socket, or
//   does not answer), it ends with status 0 and logs why. It waits for the holder's address, its answer or
//   the lock at most handOverTimeout in all. A request the holder has not answered by then is still in its
//   socket: it shows the panel once it gets to it.
// - The holder never waits for a later start: it reads requests on its event loop, at most 8 at a time, and
//   drops one that says nothing of use within 2 s or 256 bytes.
//
// Threat model
// - Only the user may ask: the socket's folder is 0700 and must be the user's own (else the holder takes no
//   requests), and each side checks the other's uid with SO_PEERCRED, which also covers a socket whose path
//   was read from the lock file.
// - The lock decides who runs; the lock file's content is only where to knock, its pid only for the log and
//   to tell a dead holder's leftovers. Nothing secret crosses the socket: a display name and one word back.
// - Whoever can write in the Kivo home holds the account already. They can keep the app from locking (it then
//   runs unguarded), not make it follow a link or write elsewhere: the lock file is opened without following
//   a link, never blocks on a named pipe, and is checked to be a regular file.

#include "VantorMac/System/CommandRunning.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <span>

namespace VantorMac {

class AppLifecycle;

class SingleInstance : public QObject {
    Q_OBJECT

public:
    struct Settings {
        QString kivoHomePath;
        QString socketFolder;
        // Where this start shows (displayOf), compared with the holder's own.
        QString display;
        std::chrono::milliseconds handOverTimeout{10000};
    };

    // The process's settings, as the model finds the Kivo home in `environment`; its display as `arguments`
    // (the command line, whose "-display NAME" Qt takes before $DISPLAY) and `environment` name it.
    static Settings settingsFor(const EnvironmentMap& environment, const QString& userHomePath,
                                std::span<char* const> arguments = {});
    // The X display and Wayland display in `environment`, the X screen number left out: equal for two starts
    // in one desktop session, different for two sessions.
    static QString displayOf(const EnvironmentMap& environment);

    enum class Claim {
        run,         // this process holds the lock: it is the app
        unguarded,   // no lock could be had: the app runs regardless
        handedOver,  // the running app shows its panel
        elsewhere,   // the running app shows on another display: nothing shown
        unanswered,  // asked, with no answer in time: the running app shows its panel when it can
        unreachable, // the running app takes no requests, or gave no address in time
        stillEnding, // the running app was quitting, and still held the lock at the time-out
    };
    // Whether this process is to go on as the app.
    static bool runs(Claim claim) { return claim == Claim::run || claim == Claim::unguarded; }

    explicit SingleInstance(Settings settings, QObject* parent = nullptr);
    // Lets go of the socket, then of the lock: a later start runs once the app is done with the daemon.
    ~SingleInstance() override;

    // Takes the lock, or hands over to its holder; blocks for at most handOverTimeout. Logs the outcome.
    Claim claim();

    // Answers later starts from the event loop, by `showPanel`: true where it shows the panel, false where
    // the app is quitting. Call once the app's tray and panel are made, after claim() said `run`.
    void serve(std::function<bool()> showPanel);
    // The same for the app's own panel: shown as the tray icon's menu shows it, while the app is not
    // quitting.
    void serve(AppLifecycle& lifecycle);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace VantorMac
