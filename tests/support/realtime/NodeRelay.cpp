/*
 * Talks to a Node child process in lines of JSON: commands go to its standard input, reports come
 * back on its standard output. readLines() appends each report to m_reports, and waitFor()
 * searches that list while spinUntil() keeps the event loop running so that more can arrive.
 * call() pairs a command with its answer through an id. start() has to succeed before url() names
 * a usable port.
 */
#include "NodeRelay.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTimer>

namespace VantorTest {

NodeRelay::NodeRelay() {
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &NodeRelay::readLines);
}

NodeRelay::~NodeRelay() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The peer ends when its input closes.
    m_process.closeWriteChannel();
    // A peer that ignores the closed input is killed after 3 seconds, so destruction can block for
    // about 6 in the worst case.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool NodeRelay::start(const Options& options, QString* error) {
    const auto env = QProcessEnvironment::systemEnvironment();
    const QString node = options.node.isEmpty() ? env.value("VANTOR_NODE") : options.node;
    const QString sourceDir =
        options.sourceDir.isEmpty() ? env.value("VANTOR_SOURCE_DIR") : options.sourceDir;
    const QString script = sourceDir + "/tests/fixtures/fake-relay/relay.js";
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (node.isEmpty() || !QFileInfo(node).isExecutable())
        return fail("node is not available");
    if (!QFileInfo(script).isFile())
        return fail("relay script missing: " + script);

    // NODE_PATH lets the script load packages from the source tree's node_modules although it
    // lives under tests/fixtures.
    QProcessEnvironment childEnv = env;
    childEnv.insert("NODE_PATH", sourceDir + "/node_modules");
    m_process.setProcessEnvironment(childEnv);
    m_process.start(node, {script, QString("--ping-interval=%1").arg(options.pingInterval.count()),
                           QString("--ping-timeout=%1").arg(options.pingTimeout.count())});
    if (!m_process.waitForStarted(10000))
        return fail("node did not start: " + m_process.errorString());
    // This wait also ends when the process exits, so a script that crashes at startup fails at
    // once, with its error output, not after 20 seconds.
    const auto ready = waitFor("ready", std::chrono::seconds(20));
    if (!ready)
        return fail("the relay did not come up: " + errorOutput());
    m_port = quint16(ready->value("port", 0));
    return m_port != 0 || fail("the relay reported no port");
}

QUrl NodeRelay::url() const {
    return QUrl(QString("http://127.0.0.1:%1").arg(m_port));
}

// dump() without indentation escapes line breaks inside strings, so a command always takes exactly
// one line.
void NodeRelay::send(const nlohmann::json& command) {
    m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
}

bool NodeRelay::request(nlohmann::json command, std::chrono::milliseconds timeout) {
    return call(std::move(command), timeout).has_value();
}

std::optional<nlohmann::json> NodeRelay::call(nlohmann::json command, std::chrono::milliseconds timeout) {
    // Ids start at 1, so the default 0 used below for a report without an id never matches.
    const int id = ++m_nextId;
    command["id"] = id;
    send(command);
    return waitFor(
        [id](const nlohmann::json& r) { return r.value("event", "") == "done" && r.value("id", 0) == id; },
        timeout);
}

std::vector<nlohmann::json> NodeRelay::reports(const std::string& event) const {
    std::vector<nlohmann::json> matching;
    for (const auto& report : m_reports)
        if (report.value("event", "") == event)
            matching.push_back(report);
    return matching;
}

int NodeRelay::count(const std::string& event) const {
    return int(reports(event).size());
}

// Keeps an index, not an iterator, because m_reports grows while the loop spins. With three
// reports checked and no match, the next poll starts at index 3. A match leaves the index in
// place, so when spinUntil() evaluates the condition again it finds the same report.
std::optional<nlohmann::json> NodeRelay::waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                 std::chrono::milliseconds timeout) {
    std::size_t checked = 0;
    std::optional<nlohmann::json> found;
    spinUntil(
        [&] {
            for (; checked < m_reports.size(); ++checked)
                if (match(m_reports[checked])) {
                    found = m_reports[checked];
                    return true;
                }
            // Tested after the scan, so reports received before the peer ended still count;
            // otherwise the result stays empty.
            return m_process.state() == QProcess::NotRunning;
        },
        timeout);
    return found;
}

std::optional<nlohmann::json> NodeRelay::waitFor(const std::string& event,
                                                 std::chrono::milliseconds timeout) {
    return waitFor([&event](const nlohmann::json& r) { return r.value("event", "") == event; }, timeout);
}

// Tests the condition before spinning, then every 2 ms, and once more at the end, so one that
// comes true just at the limit still counts. The condition therefore runs again after it has held
// and must bear repeating.
bool NodeRelay::spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(2);
    limit.start(timeout);
    loop.exec();
    return condition();
}

// Reading consumes the output: a second call returns only what was written since.
QString NodeRelay::errorOutput() {
    return QString::fromUtf8(m_process.readAllStandardError());
}

void NodeRelay::readLines() {
    m_buffer += m_process.readAllStandardOutput();
    // Output arrives in arbitrary pieces. A chunk holding one full line and half of another yields
    // one report, and the half stays in m_buffer until its line break comes.
    for (qsizetype end = m_buffer.indexOf('\n'); end >= 0; end = m_buffer.indexOf('\n')) {
        const QByteArray line = m_buffer.left(end).trimmed();
        m_buffer.remove(0, end + 1);
        if (line.isEmpty())
            continue;
        try {
            m_reports.push_back(nlohmann::json::parse(line.toStdString()));
        } catch (const nlohmann::json::exception&) {
            // Text that is not JSON becomes a report too, so a test can still see it in order.
            m_reports.push_back({{"event", "unparsed"}, {"line", line.toStdString()}});
        }
    }
}

} // namespace VantorTest
