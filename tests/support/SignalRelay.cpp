/*
 * Forwards a signal, given by its text signature, to a stored function through a slot without
 * parameters.
 */
#include "tests/support/SignalRelay.h"

#include <utility>

namespace VantorTest {

SignalRelay::SignalRelay(QObject* sender, const char* signal, std::function<void()> call)
    : QObject(sender), m_call(std::move(call)) {
    connect(sender, signal, this, SLOT(relay()));
}

void SignalRelay::relay() {
    m_call();
}

} // namespace VantorTest
