#pragma once

// Runs the fake relay (tests/fixtures/fake-relay/relay.js: an HTTP server with the npm socket.io 4 server and
// the REST side of one account) as a child process on a loopback port, sends it commands and collects its
// reports. Lives on the test's thread; waiting spins that thread's event loop.

#include <nlohmann/json.hpp>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace VantorTest {

class NodeRelay : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds pingInterval{25000};
        std::chrono::milliseconds pingTimeout{20000};
        // Default to the environment the test runner sets: VANTOR_NODE and VANTOR_SOURCE_DIR.
        QString node;
        QString sourceDir;
    };

    NodeRelay();
    ~NodeRelay() override;

    // Starts the peer and waits for its port. Returns false with a reason when node or the script is missing
    // or the peer does not come up.
    bool start(const Options& options, QString* error = nullptr);
    quint16 port() const { return m_port; }
    QUrl url() const; // http://127.0.0.1:<port>

    void send(const nlohmann::json& command);
    // Sends the command and waits until the peer has carried it out.
    bool request(nlohmann::json command, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The same, giving the peer's "done" report (with the command's "result", if it gives one); nothing when
    // the peer did not answer in time.
    std::optional<nlohmann::json> call(nlohmann::json command,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // Every report so far, in order.
    const std::vector<nlohmann::json>& reports() const { return m_reports; }
    std::vector<nlohmann::json> reports(const std::string& event) const;
    int count(const std::string& event) const;
    // Waits until a report that satisfies `match` arrives (reports already there count); returns it.
    std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
    std::optional<nlohmann::json> waitFor(const std::string& event,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Spins the event loop until `condition` holds or the time-out passes; returns whether it held.
    static bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    // What the peer wrote on standard error (its crashes).
    QString errorOutput();

private:
    void readLines();

    QProcess m_process;
    QByteArray m_buffer;
    std::vector<nlohmann::json> m_reports;
    quint16 m_port = 0;
    int m_nextId = 0;
};

} // namespace VantorTest
