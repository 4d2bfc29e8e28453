#pragma once

#include <QObject>

#include <functional>

namespace VantorTest {

// Calls a function each time a signal fires, whatever declares it: the signals of objects made in QML have no
// C++ member to connect a function to. Owned by the sender, so it goes with it.
class SignalRelay final : public QObject {
    Q_OBJECT

public:
    // `signal` as SIGNAL() writes it; its arguments are not passed on.
    SignalRelay(QObject* sender, const char* signal, std::function<void()> call);

private Q_SLOTS:
    void relay();

private:
    std::function<void()> m_call;
};

} // namespace VantorTest
