#pragma once

#include <QString>

#include <functional>

namespace KivoKit {

// Receives the toolkit's decoding log lines (one text line per call, from any thread).
class KivoAPILogger {
public:
    using Callback = std::function<void(const QString& line)>;

    explicit KivoAPILogger(Callback callback) : m_callback(std::move(callback)) {}

    // Shared logger that drops every line.
    static const KivoAPILogger& disabled();

    void log(const QString& line) const {
        if (m_callback)
            m_callback(line);
    }
    const Callback& callback() const { return m_callback; }

private:
    Callback m_callback;
};

} // namespace KivoKit
