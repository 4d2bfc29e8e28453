/*
 * Reads the running user's account entry and derives a login name and a usable shell from it, each
 * with a fallback when the entry or its field is missing.
 */
#include "VantorMac/System/UserAccount.h"

#include <QFileInfo>

#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace VantorMac::UserAccount {

std::optional<Entry> current() {
    // getpwuid_r: lookups may run on several threads at once.
    passwd entry{};
    passwd* found = nullptr;
    // The strings in the entry point into this buffer, so they are copied into QStrings before it
    // goes out of scope.
    std::vector<char> buffer(16384);
    // A missing user is reported as success with a null result, hence the second test.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    const auto text = [](const char* value) {
        return value ? QString::fromLocal8Bit(value) : QString();
    };
    return Entry{text(found->pw_name), text(found->pw_shell), text(found->pw_dir)};
}

QString loginName() {
    const std::optional<Entry> entry = current();
    if (entry && !entry->loginName.isEmpty())
        return entry->loginName;
    return qEnvironmentVariable("USER");
}

QString loginShell() {
    const std::optional<Entry> entry = current();
    if (entry && !entry->shell.isEmpty() && QFileInfo(entry->shell).isExecutable())
        return entry->shell;
    return QStringLiteral("/bin/sh");
}

} // namespace VantorMac::UserAccount
