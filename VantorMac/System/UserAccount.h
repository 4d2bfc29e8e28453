#pragma once

#include <QString>

#include <optional>

namespace VantorMac::UserAccount {

// The app's user as the account database knows it.
struct Entry {
    QString loginName;
    QString shell; // as recorded; may be empty or name a program that is not there
    QString home;
};

// The entry of the user running the app, or none when the database has no entry for it.
std::optional<Entry> current();

// The user's login name; $USER when the database has no entry.
QString loginName();

// The user's login shell when it is an executable program, else "/bin/sh". The shell that finds Node.js
// (the user's own start-up files set its PATH) and the daemon's SHELL.
QString loginShell();

} // namespace VantorMac::UserAccount
