/*
 * Controls whether the application starts at login, through a desktop file in the autostart
 * folders of the XDG configuration directories. Status takes the first folder that holds the
 * entry, parses the file and compares its program with our own executable. Registering writes the
 * user's entry; unregistering deletes it, or replaces it with a hidden one when a system folder
 * has an entry of the same name. The Exec writer and reader apply the same two layers of escaping
 * in opposite order, so they must be changed together.
 */
#include "VantorMac/Platform/AutostartEntry.h"

#include "KivoKit/Support/AtomicFile.h"
#include "KivoKit/Support/SafeFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringDecoder>

#include <map>

namespace VantorMac {

namespace {

// Desktop files are a few hundred bytes; anything far larger is not one of ours.
constexpr qint64 maxEntrySize = 64 * 1024;

// Not secret, and read by the session manager: the usual mode of an autostart entry.
constexpr QFileDevice::Permissions entryPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// XDG base directory rule: relative paths in these variables are invalid and ignored.
QString absoluteOrEmpty(const QString& path) {
    // An unset, empty or relative variable gives an empty string, which callers treat as not set.
    // Cleaning also drops a trailing slash, so appending /autostart later does not double it.
    return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
}

// Undoes the string escapes of a desktop file value (\s \n \t \r \\); other backslashes are kept.
QString unescapeValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        // Both characters are consumed at once, so an escaped backslash cannot start another
        // escape: \\n becomes a backslash followed by the letter n, not a newline.
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case u's':
            out += u' ';
            break;
        case u'n':
            out += u'\n';
            break;
        case u't':
            out += u'\t';
            break;
        case u'r':
            out += u'\r';
            break;
        case u'\\':
            out += u'\\';
            break;
        default:
            // Keeping the backslash matters for Exec: a \" in the file must still reach the
            // quoting pass of execProgram.
            out += c;
            out += next;
        }
    }
    return out;
}

// Counterpart of unescapeValue. Spaces are not written as \s; the Exec value begins and ends with
// a quote, so the trimming in desktopEntryGroup cannot remove spaces belonging to the path.
QString escapeValue(const QString& value) {
    QString out;
    out.reserve(value.size() + 8);
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool isSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

// Keys of the [Desktop Entry] group; none when the text has no such group.
std::optional<std::map<QString, QString>> desktopEntryGroup(const QString& text) {
    std::map<QString, QString> keys;
    bool inGroup = false;
    bool found = false;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            // Any other group header switches collection off, so an Exec key of a [Desktop Action
            // ...] group is not mistaken for the main one. found stays set, which tells an empty
            // group (empty map) from a missing one (nullopt).
            inGroup = trimmed == QLatin1String("[Desktop Entry]");
            found = found || inGroup;
            continue;
        }
        // Splits at the first equals sign, so Exec=env A=1 app gives the value env A=1 app. The
        // test eq <= 0 skips lines without the sign (-1) and lines with an empty key (0).
        const qsizetype eq = line.indexOf(u'=');
        if (!inGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first occurrence wins; later duplicates are an error in the file, not an override.
        keys.emplace(key, line.mid(eq + 1).trimmed());
    }
    if (!found)
        return std::nullopt;
    return keys;
}

bool isTrue(const std::map<QString, QString>& keys, const QString& key) {
    const auto it = keys.find(key);
    return it != keys.end() && (it->second == QLatin1String("true") || it->second == QLatin1String("1"));
}

// Not the negation of isTrue: for an absent key or an unexpected value both return false, so each
// caller's default applies. A missing X-GNOME-Autostart-enabled therefore leaves the entry
// enabled.
bool isFalse(const std::map<QString, QString>& keys, const QString& key) {
    const auto it = keys.find(key);
    return it != keys.end() && (it->second == QLatin1String("false") || it->second == QLatin1String("0"));
}

// A name that is not absolute is searched for as an executable on PATH. The result has symbolic
// links resolved and is empty when nothing is found or the file does not exist.
QString canonicalProgram(const QString& program) {
    QString path = program;
    if (!QDir::isAbsolutePath(path))
        path = QStandardPaths::findExecutable(program);
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

} // namespace

AutostartEntry::Locations AutostartEntry::Locations::fromEnvironment() {
    Locations locations;
    locations.configHome = absoluteOrEmpty(qEnvironmentVariable("XDG_CONFIG_HOME"));
    if (locations.configHome.isEmpty())
        locations.configHome = QDir::homePath() + QLatin1String("/.config");
    // The order is kept because status() gives earlier folders precedence. For example /a:rel::/b
    // yields /a and /b; the default below applies when no usable folder is left.
    for (const QString& dir : qEnvironmentVariable("XDG_CONFIG_DIRS").split(u':', Qt::SkipEmptyParts)) {
        const QString absolute = absoluteOrEmpty(dir);
        if (!absolute.isEmpty())
            locations.configDirs.append(absolute);
    }
    if (locations.configDirs.isEmpty())
        locations.configDirs.append(QStringLiteral("/etc/xdg"));
    return locations;
}

AutostartEntry::AutostartEntry(QString id, QString executablePath, Locations locations)
    : m_id(std::move(id)), m_executablePath(std::move(executablePath)), m_locations(std::move(locations)) {
    // Qt knows this path only while a QCoreApplication exists, so an entry created without an
    // explicit path must be constructed after it. The path can remain empty, which
    // registerApplication() checks.
    if (m_executablePath.isEmpty())
        m_executablePath = QCoreApplication::applicationFilePath();
}

QString AutostartEntry::userDirectory() const {
    return m_locations.configHome + QLatin1String("/autostart");
}

QString AutostartEntry::userEntryPath() const {
    return entryPathIn(m_locations.configHome);
}

// The file name is the same in every folder; that is what lets the user's entry shadow a
// system-wide one.
QString AutostartEntry::entryPathIn(const QString& configDir) const {
    return configDir + QLatin1String("/autostart/") + m_id + QLatin1String(".desktop");
}

AutostartStatus AutostartEntry::status() const {
    // The first folder that has the entry decides, the user's own first.
    QStringList dirs{m_locations.configHome};
    dirs += m_locations.configDirs;
    for (const QString& dir : dirs) {
        const QString path = entryPathIn(dir);
        const QFileInfo info(path);
        // exists() follows links and is false for a dangling one. Such a link still occupies the
        // entry's place, so it decides the status instead of a folder further down.
        if (info.exists() || info.isSymLink())
            return statusOf(path);
    }
    return AutostartStatus::notRegistered;
}

AutostartStatus AutostartEntry::statusOf(const QString& path) const {
    // Read at start-up on the main thread: a pipe or device in the entry's place must not block it.
    const KivoKit::SafeFile::Read read = KivoKit::SafeFile::read(path, maxEntrySize);
    if (!read.ok())
        return AutostartStatus::unknown;
    const QByteArray& bytes = read.bytes;
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder works when its result is converted to a string, so hasError() is meaningful only
    // after this line. Invalid UTF-8 would otherwise turn into replacement characters and alter
    // the program path.
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return AutostartStatus::unknown;
    const auto keys = desktopEntryGroup(text);
    if (!keys)
        return AutostartStatus::unknown;
    const auto type = keys->find(QStringLiteral("Type"));
    if (type != keys->end() && type->second != QLatin1String("Application"))
        return AutostartStatus::unknown;
    // Tested before Exec is looked at, so a disabled entry without a usable command counts as
    // notRegistered, not unknown.
    if (isTrue(*keys, QStringLiteral("Hidden")) ||
        isFalse(*keys, QStringLiteral("X-GNOME-Autostart-enabled")))
        return AutostartStatus::notRegistered;
    const auto exec = keys->find(QStringLiteral("Exec"));
    if (exec == keys->end())
        return AutostartStatus::unknown;
    const auto program = execProgram(exec->second);
    if (!program)
        return AutostartStatus::unknown;
    // Both paths are canonical, so an entry that reaches our executable through a symbolic link
    // still matches. The check for an empty path is needed because two unresolvable paths would
    // otherwise compare equal and report enabled.
    const QString ours = QFileInfo(m_executablePath).canonicalFilePath();
    const QString theirs = canonicalProgram(*program);
    if (ours.isEmpty() || theirs != ours)
        return AutostartStatus::notFound;
    return AutostartStatus::enabled;
}

std::optional<QString> AutostartEntry::registerApplication() {
    if (m_executablePath.isEmpty())
        return QStringLiteral("The application's own path is unknown.");
    QString error;
    // Written to the user's folder even when a system-wide entry exists. It comes first in the
    // search and also replaces a hidden entry left by unregisterApplication().
    if (!KivoKit::AtomicFile::write(userEntryPath(), entryContents(m_executablePath, false), &error,
                                    entryPermissions))
        return QStringLiteral("Cannot save the autostart entry: %1").arg(error);
    return std::nullopt;
}

std::optional<QString> AutostartEntry::unregisterApplication() {
    // Deleting our file would let a system-wide entry of the same name start the application again; only a
    // hidden entry of the user's own shadows it.
    for (const QString& dir : m_locations.configDirs) {
        // One match is enough: the hidden user entry precedes every system folder. The return
        // inside the loop also keeps the deletion below from removing that entry.
        if (!QFileInfo::exists(entryPathIn(dir)))
            continue;
        QString error;
        if (!KivoKit::AtomicFile::write(userEntryPath(), entryContents(m_executablePath, true), &error,
                                        entryPermissions))
            return QStringLiteral("Cannot save the autostart entry: %1").arg(error);
        return std::nullopt;
    }
    const QString path = userEntryPath();
    const QFileInfo info(path);
    // An entry that is already gone counts as success, so repeated calls are harmless. A dangling
    // link goes on to be removed.
    if (!info.exists() && !info.isSymLink())
        return std::nullopt;
    if (info.isDir())
        return QStringLiteral("Cannot remove %1: it is a folder").arg(path);
    QFile file(path);
    if (!file.remove())
        return QStringLiteral("Cannot remove %1: %2").arg(path, file.errorString());
    return std::nullopt;
}

QString AutostartEntry::execValue(const QString& program) {
    // Quoting rule of the Exec key: inside double quotes, " ` $ and \ take a backslash; % is a field code
    // unless doubled. The string escapes of the file apply on top, which doubles each backslash again.
    QString quoted = QStringLiteral("\"");
    // Example: /opt/a$b is quoted as "/opt/a\$b", and escapeValue then stores "/opt/a\\$b" in the
    // file. A path ending in 50% ends in 50%% there.
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    return escapeValue(quoted);
}

// Returns the first argument of the command and ignores the rest. The file's string escapes must
// come off before the quoting: "/opt/a\\$b" becomes "/opt/a\$b" here, and the loop below reduces
// that to /opt/a$b.
std::optional<QString> AutostartEntry::execProgram(const QString& rawValue) {
    const QString value = unescapeValue(rawValue);
    qsizetype i = 0;
    while (i < value.size() && isSpace(value.at(i)))
        ++i;
    if (i == value.size())
        return std::nullopt;
    QString program;
    if (value.at(i) == u'"') {
        ++i;
        bool closed = false;
        while (i < value.size()) {
            const QChar c = value.at(i++);
            if (c == u'"') {
                closed = true;
                break;
            }
            // Only the four characters that execValue escapes lose their backslash; before any
            // other character it stays part of the path.
            if (c == u'\\' && i < value.size()) {
                const QChar next = value.at(i);
                if (next == u'"' || next == u'`' || next == u'$' || next == u'\\') {
                    program += next;
                    ++i;
                    continue;
                }
            }
            program += c;
        }
        if (!closed)
            return std::nullopt;
        if (i < value.size() && !isSpace(value.at(i)))
            return std::nullopt; // text glued to a closing quote is not one argument
    } else {
        while (i < value.size() && !isSpace(value.at(i)))
            program += value.at(i++);
    }
    // Undoes the doubling from execValue, so 50%% becomes 50%. An empty pair of quotes leaves no
    // program and is refused below.
    program.replace(QLatin1String("%%"), QLatin1String("%"));
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

// The hidden form sets both keys that statusOf() checks, so it reads as notRegistered by either
// one. It keeps Type and Exec, so the file remains a complete entry.
QByteArray AutostartEntry::entryContents(const QString& program, bool hidden) {
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Vantor\n");
    text += QLatin1String("Exec=") + execValue(program) + u'\n';
    text += QLatin1String("Terminal=false\n");
    if (hidden)
        text += QLatin1String("Hidden=true\nX-GNOME-Autostart-enabled=false\n");
    else
        text += QLatin1String("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

} // namespace VantorMac
