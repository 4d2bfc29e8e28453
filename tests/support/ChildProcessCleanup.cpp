#include "tests/support/ChildProcessCleanup.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace VantorTest {
namespace {

// Fixed storage: the scan runs inside signal handlers, where nothing may allocate. A machine with more
// processes than this has its surplus ignored for the round (the next round sees them).
constexpr int maxProcesses = 32768;
pid_t g_pids[maxProcesses];
pid_t g_parents[maxProcesses];
bool g_live[maxProcesses];
pid_t g_descendants[maxProcesses];
int g_timeoutSeconds = 0;

// Parses a decimal number; -1 when the text is not one.
long parseNumber(const char* text, const char* end) {
    long value = 0;
    if (text == end)
        return -1;
    for (; text != end; ++text) {
        if (*text < '0' || *text > '9')
            return -1;
        value = value * 10 + (*text - '0');
    }
    return value;
}

// Writes `value` (positive) in decimal at `at`; returns the end of the digits. Formats without allocating.
char* writeNumber(char* at, long value) {
    char digits[20];
    int length = 0;
    for (; value > 0; value /= 10)
        digits[length++] = char('0' + value % 10);
    while (length > 0)
        *at++ = digits[--length];
    return at;
}

// Reads the parent and the liveness (anything but a zombie) of one process from /proc/<pid>/stat.
bool readStat(pid_t pid, pid_t& parent, bool& live) {
    char path[32] = "/proc/";
    std::memcpy(writeNumber(path + 6, pid), "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[512];
    const ssize_t size = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (size <= 0)
        return false;
    buffer[size] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse from its last ')'.
    const char* close = std::strrchr(buffer, ')');
    if (!close || close + 4 >= buffer + size)
        return false;
    const char state = close[2];
    const char* number = close + 4;
    const char* numberEnd = std::strchr(number, ' ');
    if (!numberEnd)
        return false;
    parent = pid_t(parseNumber(number, numberEnd));
    live = state != 'Z' && state != 'X';
    return parent >= 0;
}

// Fills g_descendants with the live descendants of this process; returns how many.
int findDescendants() {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 0;
    int count = 0;
    alignas(8) char entries[8192];
    for (;;) {
        const long size = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (size <= 0)
            break;
        for (long offset = 0; offset < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const long pid = parseNumber(entry->d_name, entry->d_name + std::strlen(entry->d_name));
            if (pid <= 0 || count == maxProcesses)
                continue;
            if (readStat(pid_t(pid), g_parents[count], g_live[count]))
                g_pids[count++] = pid_t(pid);
        }
    }
    ::close(proc);

    // The tree below us, breadth first over the parent links.
    int found = 0;
    int next = 0;
    pid_t parent = ::getpid();
    for (;;) {
        for (int i = 0; i < count; ++i) {
            if (g_parents[i] == parent && found < maxProcesses)
                g_descendants[found++] = g_pids[i];
        }
        if (next == found)
            break;
        parent = g_descendants[next++];
    }
    // Zombies are done; what is left of them is reaped below.
    int live = 0;
    for (int i = 0; i < found; ++i) {
        for (int j = 0; j < count; ++j) {
            if (g_pids[j] == g_descendants[i]) {
                if (g_live[j])
                    g_descendants[live++] = g_descendants[i];
                break;
            }
        }
    }
    return live;
}

void reapChildren() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

void sleepMilliseconds(long milliseconds) {
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

void sendToAll(int signalNumber, int count) {
    for (int i = 0; i < count; ++i)
        ::kill(g_descendants[i], signalNumber);
}

// Polls until no descendant is left or the time is up; true when none is left.
bool waitForNone(long milliseconds) {
    for (long waited = 0;; waited += 20) {
        reapChildren();
        if (findDescendants() == 0)
            return true;
        if (waited >= milliseconds)
            return false;
        sleepMilliseconds(20);
    }
}

void writeError(const char* text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

void onSignal(int signalNumber) {
    const int savedErrno = errno;
    if (signalNumber == SIGALRM) {
        char message[160] = "\nThe test program still ran after its time-out of ";
        char* at = writeNumber(message + std::strlen(message), g_timeoutSeconds);
        std::strcpy(at, " s (VANTOR_TEST_TIMEOUT): it ends now, with every process it started.\n");
        writeError(message);
    }
    endDescendantProcesses();
    errno = savedErrno;
    // The handler was installed for one delivery (SA_RESETHAND): the default action ends the program now,
    // with the status the signal gives.
    ::raise(signalNumber);
}

} // namespace

void endDescendantProcesses() {
    // Without a child of its own (live or not yet reaped) a process has no descendants: skip the scan.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
        return;
    int count = findDescendants();
    if (count == 0) {
        reapChildren();
        return;
    }
    sendToAll(SIGTERM, count);
    if (waitForNone(2000))
        return;
    // A process that ignores SIGTERM, or one started meanwhile: a few rounds catch those a dying parent
    // hands over to us.
    for (int round = 0; round < 5; ++round) {
        count = findDescendants();
        if (count == 0)
            return;
        sendToAll(SIGKILL, count);
        if (waitForNone(2000))
            return;
    }
}

bool processRuns(long pid) {
    pid_t parent = 0;
    bool live = false;
    return pid > 0 && readStat(pid_t(pid), parent, live) && live;
}

void endChildProcessesWithThisProcess() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L);
    std::atexit(endDescendantProcesses);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    // The sanitizers report memory faults themselves (and call back below before they end the program);
    // a handler of ours would take those signals from them.
    const int signals[] = {
        SIGTERM,
        SIGINT,
        SIGHUP,
        SIGQUIT,
        SIGABRT,
        SIGALRM,
#if !defined(__SANITIZE_ADDRESS__)
        SIGSEGV,
        SIGBUS,
        SIGFPE,
        SIGILL
#endif
    };
    for (const int signalNumber : signals)
        ::sigaction(signalNumber, &action, nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(endDescendantProcesses);
#endif

    if (const char* timeout = std::getenv("VANTOR_TEST_TIMEOUT")) {
        const long seconds = parseNumber(timeout, timeout + std::strlen(timeout));
        if (seconds > 0) {
            g_timeoutSeconds = int(seconds);
            ::alarm(unsigned(seconds));
        }
    }
}

} // namespace VantorTest
