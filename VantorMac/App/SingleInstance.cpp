/*
 * Keeps a second start of the app from running beside the first for the same Kivo home. A lock on
 * a file in that home decides who runs; the file's text and a local socket only tell a later start
 * how to reach the holder. claim() comes first: it takes the lock and listens, or asks the holder
 * to show its panel, waiting within a deadline. serve() comes after it and begins to answer;
 * requests made in between wait in the socket's backlog. Where the lock cannot be had at all, the
 * app runs unguarded.
 */
#include "VantorMac/App/SingleInstance.h"

#include "KivoKit/Support/SafeFile.h"
#include "VantorMac/App/AppLifecycle.h"
#include "VantorMac/App/AppLogging.h"
#include "VantorMac/App/TrayController.h"
#include "VantorMac/App/VantorModel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace VantorMac {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char lockName[] = "vantor-app.lock";
// What the lock file may hold: its holder's pid and socket path, nothing more.
constexpr int holderTextLimit = 4096;
// Limits two things: the connections waiting in the listener's backlog, and the Request objects
// open at once.
constexpr int maxRequests = 8;
// Holds in both directions: a peer that has sent this much without a newline is given up, by the
// holder as by the asking start.
constexpr qsizetype maxLine = 256;
// Runs from the moment a request is accepted, not from its last byte, so a peer that sends slowly
// gains no time.
constexpr std::chrono::milliseconds requestTimeout{2000};
// Between two looks at the lock while its holder starts or ends.
constexpr std::chrono::milliseconds retryPause{20};

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// A descriptor closed with the object.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // The other side is emptied before reset() looks at m_fd, so even a move onto itself keeps the
    // descriptor open.
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Takes over `fd` and closes the one held before; without an argument it only closes.
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Whether the process at the other end of `fd` runs as this one's user.
bool peerIsUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // A failed query counts as another user.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::geteuid();
}

std::optional<sockaddr_un> socketAddress(const QString& path) {
    const QByteArray bytes = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size must stay below that of sun_path, not equal it: the last byte is the terminating
    // zero that the initialiser put there, and unlink() and lstat() read sun_path as a C string.
    if (bytes.isEmpty() || bytes.size() >= qsizetype(sizeof address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    return address;
}

// What the holder wrote into the lock file: "pid=<n>\nsocket=<path or nothing>\n". `complete` once both
// lines are there, as the holder writes them in one go after it took the lock.
struct Holder {
    qint64 pid = 0;
    QString socket;
    bool complete = false;
};

QByteArray holderText(qint64 pid, const QString& socket) {
    return "pid=" + QByteArray::number(pid) + "\nsocket=" + QFile::encodeName(socket) + '\n';
}

Holder readHolder(int fd) {
    char buffer[holderTextLimit];
    // Reads from offset 0 whatever was read before, as claim() calls this on the same descriptor
    // in each round. An empty file, or one that fills the whole buffer, gives an incomplete
    // holder.
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, 0);
    Holder holder;
    if (count <= 0 || count == ssize_t(sizeof buffer))
        return holder;
    // For example, "pid=42\nsocket=/run/a\n" splits into "pid=42", "socket=/run/a" and an empty
    // rest. A text caught half written lacks one of these and stays incomplete, so the caller
    // looks again.
    const QList<QByteArray> lines = QByteArray(buffer, count).split('\n');
    // Two lines and the empty rest after the last newline.
    if (lines.size() != 3 || !lines[0].startsWith("pid=") || !lines[1].startsWith("socket=") ||
        !lines[2].isEmpty())
        return holder;
    bool isNumber = false;
    holder.pid = lines[0].mid(4).toLongLong(&isNumber);
    holder.socket = QFile::decodeName(lines[1].mid(7));
    holder.complete = isNumber && holder.pid > 0;
    return holder;
}

bool processAlive(qint64 pid) {
    // Signal 0 delivers nothing and only checks that the process is there; EPERM means it is,
    // under another user. The test for a positive pid matters because kill() takes 0 and negative
    // numbers as process groups.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// Makes `folder` (its parent must be there) where it is missing. Empty when it is a folder of this user's
// that no one else may enter, else why not.
QString privateFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    // A folder that is already there is no failure: the checks below decide whether it will do.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("cannot make %1: %2").arg(folder, errorText(errno));
    // lstat() looks at a symbolic link itself, so a link in the folder's place fails the S_ISDIR
    // test. The mode of an existing folder is judged, not corrected: 0700 passes, while 0750
    // leaves 050 under the mask and is refused.
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0)
        return QStringLiteral("cannot read %1: %2").arg(folder, errorText(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return QStringLiteral("%1 is not a private folder of this user's").arg(folder);
    return {};
}

// One later start's request on the holder's socket, read as it comes; gone once answered, dropped once it
// says nothing of use within its time.
class Request : public QObject {
public:
    Request(Descriptor fd, std::function<QByteArray(const QByteArray&)> answer, QObject* parent)
        : QObject(parent), m_fd(std::move(fd)), m_answer(std::move(answer)) {
        auto* notifier = new QSocketNotifier(qintptr(m_fd.get()), QSocketNotifier::Read, this);
        QObject::connect(notifier, &QSocketNotifier::activated, this, [this, notifier] {
            // deleteLater() leaves the object alive until the event loop comes round, so m_over
            // keeps the notifier and the timer from both ending the same request.
            if (!m_over && read()) {
                m_over = true;
                notifier->setEnabled(false);
                deleteLater();
            }
        });
        QTimer::singleShot(requestTimeout, this, [this] {
            if (std::exchange(m_over, true))
                return;
            qCInfo(lcShell) << "a later start's request came to nothing: dropped";
            deleteLater();
        });
    }

private:
    // Whether the request is over: answered, or to be dropped.
    bool read() {
        char buffer[maxLine];
        const ssize_t count = ::recv(m_fd.get(), buffer, sizeof buffer, 0);
        // With nothing to read yet, the request stays open for the next wake-up; any other error
        // ends it.
        if (count < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (count == 0)
            return true;
        m_received.append(buffer, count);
        // A line may come in pieces, so the search covers all that was received so far.
        const qsizetype end = m_received.indexOf('\n');
        if (end < 0)
            return m_received.size() >= maxLine;
        // One connection carries one request: what follows the first newline is ignored. An empty
        // answer sends nothing, and the asking start then sees only that the connection closed.
        const QByteArray answer = m_answer(m_received.left(end));
        // A few bytes into an empty socket buffer: they fit. A start that went meanwhile gets no signal.
        if (!answer.isEmpty()) {
            [[maybe_unused]] const ssize_t sent =
                ::send(m_fd.get(), answer.constData(), size_t(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return true;
    }

    Descriptor m_fd;
    std::function<QByteArray(const QByteArray&)> m_answer;
    QByteArray m_received;
    bool m_over = false;
};

} // namespace

struct SingleInstance::Impl {
    Settings settings;
    // The lock belongs to the open file and ends when this descriptor closes. The kernel does that
    // for a crashed process too, so no lock is left behind.
    Descriptor lock;
    // Tells the destructor whether the file's text is this process's own: a start that only asked
    // must not wipe the holder's.
    bool holds = false;
    Descriptor listener;
    QString socketPath;
    // Device and inode of the socket as it was bound, by which the destructor knows it again.
    struct stat socketFile {};
    std::function<bool()> showPanel;
    QSocketNotifier* acceptor = nullptr;
    int requests = 0;

    // Opens (and makes) the lock file. Empty when it is open, else why not.
    QString openLock() {
        QString error;
        if (!KivoKit::SafeFile::createFolders(settings.kivoHomePath, &error))
            return error;
        const QString path = QDir(settings.kivoHomePath).filePath(QLatin1String(lockName));
        // O_NOFOLLOW refuses a link in the file's place. O_CLOEXEC matters for the lock: a program
        // started by the app would otherwise inherit the descriptor and hold the lock on after the
        // app has ended.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            return QStringLiteral("cannot open %1: %2").arg(path, errorText(errno));
        lock.reset(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            lock.reset();
            return QStringLiteral("%1 is not a regular file of this user's").arg(path);
        }
        return {};
    }

    // 1 where the lock is this process's now, 0 where another holds it, -1 where it cannot be had at all.
    int tryLock() {
        // Does not wait, as claim() must keep to its deadline and talk to the holder between
        // tries. An interrupted call counts as "held" and is tried again in the next round.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            return 1;
        return errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }

    // The lock is ours: listen for later starts, and tell them where.
    void becomeHolder() {
        holds = true;
        // Listening comes before the file is written, so that whoever reads a complete text finds
        // a socket that takes connections. Where listening failed, socketPath is empty and the
        // text says so with an empty socket line; later starts then end at once instead of trying
        // until their deadline.
        const QString why = listen();
        if (!why.isEmpty())
            qCWarning(lcShell).noquote()
                << "a later start of the app cannot ask this one for its panel:" << why;
        const QByteArray text = holderText(::getpid(), socketPath);
        // Emptied first, or a shorter text would leave the end of a longer old one behind it. A
        // start that reads between the two calls finds nothing complete and looks again.
        if (::ftruncate(lock.get(), 0) != 0 ||
            ::pwrite(lock.get(), text.constData(), size_t(text.size()), 0) != text.size())
            qCWarning(lcShell).noquote()
                << "cannot tell later starts of the app where to ask:" << errorText(errno);
    }

    // Empty once it listens, else why not.
    QString listen() {
        if (const QString why = privateFolder(settings.socketFolder); !why.isEmpty())
            return why;
        // Named by the folder, not by the way to it.
        const QString home = QFileInfo(settings.kivoHomePath).canonicalFilePath();
        // The canonical path gives the same name whether the home was reached directly or through
        // a link; it is empty for a path that does not exist, and the path as given then serves.
        // Sixteen hex digits, eight bytes of the hash, keep the name short for sun_path.
        const QByteArray key =
            QCryptographicHash::hash(QFile::encodeName(home.isEmpty() ? settings.kivoHomePath : home),
                                     QCryptographicHash::Sha256)
                .toHex()
                .left(16);
        const QString path = QDir(settings.socketFolder).filePath(QString::fromLatin1(key + ".socket"));
        const std::optional<sockaddr_un> address = socketAddress(path);
        // A newline in the path would add a line to the lock file, and readHolder() accepts
        // exactly two.
        if (!address || path.contains(QLatin1Char('\n')))
            return QStringLiteral("no socket can be made at %1").arg(path);
        Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid())
            return QStringLiteral("no socket: %1").arg(errorText(errno));
        // One the last holder of the lock left behind, whom no one answers for any more.
        ::unlink(address->sun_path);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
            ::listen(fd.get(), maxRequests) != 0 || ::lstat(address->sun_path, &socketFile) != 0)
            return QStringLiteral("cannot listen at %1: %2").arg(path, errorText(errno));
        // Set only after every step worked: a valid listener and a non-empty socketPath go
        // together, which serve(), holderText() and the destructor count on.
        listener = std::move(fd);
        socketPath = path;
        return {};
    }

    void acceptRequests(QObject* owner) {
        for (;;) {
            // The listener is non-blocking, so the loop takes all waiting connections and ends
            // when none is left. A connection passed over by `continue` closes as `fd` goes out of
            // scope.
            Descriptor fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd.valid())
                return;
            if (!peerIsUser(fd.get())) {
                qCWarning(lcShell) << "a request for the panel from another user: refused";
                continue;
            }
            // With eight requests open, a ninth is closed unanswered. Its sender takes that for an
            // empty reply and tries again after retryPause.
            if (requests >= maxRequests)
                continue;
            ++requests;
            auto* request = new Request(
                std::move(fd), [this](const QByteArray& line) { return answer(line); }, owner);
            // Counted down on destruction, so a request frees its place whether it was answered,
            // dropped or timed out.
            QObject::connect(request, &QObject::destroyed, owner, [this] { --requests; });
        }
    }

    // The answer to a request line, "show\t<display>"; none for anything else.
    QByteArray answer(const QByteArray& line) {
        const qsizetype tab = line.indexOf('\t');
        if (line.left(tab) != "show")
            return {};
        const QString display = tab < 0 ? QString() : QString::fromUtf8(line.mid(tab + 1));
        // Both sides build this text with displayOf(), so a plain comparison will do. For
        // "show\t:0" the part after the tab, ":0", must equal the holder's own display.
        if (display != settings.display) {
            qCInfo(lcShell).noquote()
                << "a start on display" << display << "asked for the panel, which shows on"
                << settings.display << "- nothing shown";
            return "elsewhere\t" + settings.display.toUtf8() + '\n';
        }
        qCInfo(lcShell) << "a later start of the app asked for the panel";
        // Without a callback, or when it returns false, the answer is "ending": the asking start
        // then stops asking and waits for the lock.
        return showPanel && showPanel() ? "shown\n" : "ending\n";
    }

    // The holder's answer to "show", within `deadline`: none where it gave none in time, empty where it
    // closed or said nothing of use.
    std::optional<QByteArray> ask(int fd, SteadyClock::time_point deadline) {
        const QByteArray request = "show\t" + settings.display.toUtf8() + '\n';
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return QByteArray();
        QByteArray received;
        for (;;) {
            // Worked out anew in each round, so that interruptions and partial lines use up the
            // same time span. Less than a whole millisecond left counts as none.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd readable{fd, POLLIN, 0};
            const int ready = ::poll(&readable, 1, int(left.count()));
            if (ready < 0 && errno != EINTR)
                return QByteArray();
            // A poll() that timed out or was interrupted goes back to the check above, which ends
            // the wait once the deadline has passed.
            if (ready <= 0)
                continue;
            char buffer[maxLine];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (count <= 0)
                return QByteArray();
            received.append(buffer, count);
            // The line goes back without its newline: "shown\n" becomes "shown", the form claim()
            // compares with.
            if (const qsizetype end = received.indexOf('\n'); end >= 0)
                return received.left(end);
            if (received.size() >= maxLine)
                return QByteArray();
        }
    }

    // Connected to the holder's socket when it is there and the holder runs as this user.
    static Descriptor connectTo(const QString& path) {
        const std::optional<sockaddr_un> address = socketAddress(path);
        if (!address)
            return {};
        Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // A non-blocking connect to a local socket succeeds or fails at once. No listener, or a
        // full backlog, gives an invalid descriptor, and claim() tries again later.
        if (!fd.valid() ||
            ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
            return {};
        // The path comes from a file, so who listens there is checked before anything is sent.
        if (!peerIsUser(fd.get())) {
            qCWarning(lcShell).noquote() << "the socket" << path << "is another user's: not asked";
            return {};
        }
        return fd;
    }

    // Each round tries the lock first, then asks the holder, then pauses. The loop therefore also
    // covers a holder that has the lock but has not written its text yet, and one that ended after
    // its text was read: the next round finds the text or gets the lock. It blocks the calling
    // thread, for about handOverTimeout at most.
    Claim claim() {
        const SteadyClock::time_point deadline = SteadyClock::now() + settings.handOverTimeout;
        if (const QString why = openLock(); !why.isEmpty()) {
            qCWarning(lcShell).noquote() << "no lock on the Kivo home; the app runs, but not alone:" << why;
            return Claim::unguarded;
        }
        // Set once the holder has said it is quitting; from then on it is not asked again, and
        // only the lock is tried.
        bool ending = false;
        qint64 holderPid = 0;
        for (;;) {
            const int locked = tryLock();
            if (locked < 0) {
                qCWarning(lcShell).noquote()
                    << "no lock on the Kivo home; the app runs, but not alone:" << errorText(errno);
                return Claim::unguarded;
            }
            if (locked > 0) {
                if (ending)
                    qCInfo(lcShell) << "the app that was quitting has ended: this start runs";
                becomeHolder();
                return Claim::run;
            }
            if (!ending) {
                // The lock is advisory: the file can be read while another process holds it.
                const Holder holder = readHolder(lock.get());
                // Kept beyond this round for the log, as a holder empties the file when it goes.
                if (holder.complete)
                    holderPid = holder.pid;
                // A living holder without a socket cannot be asked, so waiting would gain nothing.
                // If its process is gone, the text is a leftover and the rounds go on.
                if (holder.complete && holder.socket.isEmpty() && processAlive(holder.pid))
                    return ended(Claim::unreachable, holderPid);
                if (Descriptor fd = holder.complete ? connectTo(holder.socket) : Descriptor(); fd.valid()) {
                    const std::optional<QByteArray> reply = ask(fd.get(), deadline);
                    // The request was sent and stays queued at the holder, which may still act on
                    // it after this start has ended.
                    if (!reply)
                        return ended(Claim::unanswered, holderPid);
                    if (*reply == "shown")
                        return ended(Claim::handedOver, holderPid);
                    // Ten characters, the word and its tab, are cut off: "elsewhere\t:1" leaves
                    // ":1".
                    if (reply->startsWith("elsewhere\t"))
                        return ended(Claim::elsewhere, holderPid, QString::fromUtf8(reply->mid(10)));
                    // An empty or unknown reply matches none of the cases and falls through to
                    // another round.
                    if (*reply == "ending") {
                        qCInfo(lcShell) << "the app for this Kivo home is quitting: this start waits for it";
                        ending = true;
                    }
                }
            }
            // Checked after the attempt, so the lock is tried at least once even with a timeout of
            // zero.
            if (SteadyClock::now() >= deadline)
                return ended(ending ? Claim::stillEnding : Claim::unreachable, holderPid);
            std::this_thread::sleep_for(retryPause);
        }
    }

    // Logs why this start ends, and says so.
    Claim ended(Claim claim, qint64 holderPid, const QString& holderDisplay = {}) {
        // A pid of 0 means that no complete text was read in any round, and is logged as unknown.
        const QString holder = QStringLiteral("the app already runs for the Kivo home %1 (pid %2)")
                                   .arg(settings.kivoHomePath, holderPid > 0 ? QString::number(holderPid)
                                                                             : QStringLiteral("unknown"));
        const qint64 seconds =
            std::chrono::duration_cast<std::chrono::seconds>(settings.handOverTimeout).count();
        switch (claim) {
        case Claim::handedOver:
            qCInfo(lcShell).noquote() << holder + QStringLiteral(": it shows its panel; this start ends");
            break;
        case Claim::elsewhere:
            qCWarning(lcShell).noquote()
                << holder + QStringLiteral(
                                " on display %1, not this one (%2); it goes on there, and this start ends")
                                .arg(holderDisplay, settings.display);
            break;
        case Claim::unanswered:
            qCWarning(lcShell).noquote()
                << holder +
                       QStringLiteral(": it did not answer within %1 s, and shows its panel once it can; "
                                      "this start ends")
                           .arg(seconds);
            break;
        case Claim::unreachable:
            qCWarning(lcShell).noquote()
                << holder + QStringLiteral(": it takes no requests from this start; this start ends");
            break;
        case Claim::stillEnding:
            qCWarning(lcShell).noquote()
                << holder + QStringLiteral(": it was quitting and still runs after %1 s; this start ends")
                                .arg(seconds);
            break;
        // Listed so that the switch names these values too; claim() returns them directly, without
        // coming through here.
        case Claim::run:
        case Claim::unguarded:
            break;
        }
        return claim;
    }

    ~Impl() {
        // The socket first, while the lock still says no one else may have made one there since.
        listener.reset();
        struct stat now {};
        const QByteArray path = QFile::encodeName(socketPath);
        // Removes the socket only if device and inode still match the one listen() bound; a file
        // that has since taken its place stays. An empty socketPath means that listen() did not
        // succeed.
        if (!socketPath.isEmpty() && ::lstat(path.constData(), &now) == 0 &&
            now.st_dev == socketFile.st_dev && now.st_ino == socketFile.st_ino)
            ::unlink(path.constData());
        // No address left for later starts to knock at.
        if (holds) {
            // The lock is still held here: `lock` closes only after this body, as a member. A
            // start that looks in between finds an empty file, takes the holder as incomplete and
            // tries on until the lock is free.
            [[maybe_unused]] const int emptied = ::ftruncate(lock.get(), 0);
        }
    }
};

SingleInstance::Settings SingleInstance::settingsFor(const EnvironmentMap& environment,
                                                     const QString& userHomePath,
                                                     std::span<char* const> arguments) {
    Settings settings;
    settings.kivoHomePath = VantorModel::kivoHomePath(environment, std::nullopt, userHomePath);
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // An unset or relative XDG_RUNTIME_DIR leads to the temporary folder. Users share that one, so
    // the name carries the user id, as in "vantor-1000"; privateFolder() checks either folder
    // before a socket is made in it.
    settings.socketFolder =
        QDir::isAbsolutePath(runtime)
            ? QDir(runtime).filePath(QStringLiteral("vantor"))
            : QDir(QDir::tempPath()).filePath(QStringLiteral("vantor-%1").arg(::geteuid()));
    EnvironmentMap shownOn = environment;
    // A display given as an argument overrides DISPLAY: with "app -display :1", i = 1 finds the
    // option and takes ":1" from index 2. The bound i + 1 skips an option that comes last without
    // a value; of several, the last one counts.
    for (size_t i = 1; i + 1 < arguments.size(); ++i) {
        const QByteArray argument(arguments[i]);
        if (argument == "-display" || argument == "--display")
            shownOn.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(arguments[i + 1]));
    }
    settings.display = displayOf(shownOn);
    return settings;
}

QString SingleInstance::displayOf(const EnvironmentMap& environment) {
    // ":0.1" and ":0" are one display; what is left says nothing of a screen.
    static const QRegularExpression screenNumber(QStringLiteral("\\.\\d+$"));
    QString x11 = environment.value(QStringLiteral("DISPLAY"));
    x11.remove(screenNumber);
    // DISPLAY ":0.1" with WAYLAND_DISPLAY "wayland-0" gives ":0 wayland-0"; without Wayland the
    // trailing space is trimmed, leaving ":0".
    QString display = x11 + QLatin1Char(' ') + environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    // One line on the socket.
    for (QChar& c : display)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    return display.trimmed();
}

SingleInstance::SingleInstance(Settings settings, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    d->settings = std::move(settings);
}

SingleInstance::~SingleInstance() {
    // The requests and the acceptor read descriptors that go with `d`.
    const QObjectList owned = children();
    // Deleted here and not by QObject's destructor, which runs after `d` is gone: each request
    // counts itself down in `d` as it goes. The list is a copy, as every deletion changes
    // children().
    qDeleteAll(owned);
}

SingleInstance::Claim SingleInstance::claim() {
    return d->claim();
}

void SingleInstance::serve(std::function<bool()> showPanel) {
    d->showPanel = std::move(showPanel);
    // Without a listener there is nothing to serve. A second call replaces the callback but keeps
    // the one acceptor.
    if (!d->listener.valid() || d->acceptor)
        return;
    // Connections made since claim() already make the listener readable, so they are taken as soon
    // as the event loop runs.
    d->acceptor = new QSocketNotifier(qintptr(d->listener.get()), QSocketNotifier::Read, this);
    connect(d->acceptor, &QSocketNotifier::activated, this, [this] { d->acceptRequests(this); });
}

void SingleInstance::serve(AppLifecycle& lifecycle) {
    // The pointer turns null if the lifecycle is destroyed first. Then, as while quitting or
    // without a tray, the callback returns false, and the later start waits to take over instead
    // of counting on a panel.
    serve([lifecycle = QPointer(&lifecycle)] {
        if (!lifecycle || lifecycle->quitPhase() != AppLifecycle::QuitPhase::running || !lifecycle->tray())
            return false;
        lifecycle->tray()->showPanel(true);
        return true;
    });
}

} // namespace VantorMac
