#pragma once

#include "KivoKit/Sync/NetworkPathMonitor.h"

#include <memory>

namespace SyncTest {

// A network path the test reports by hand. Sources made by the monitor share this state.
class ScriptedPath {
public:
    KivoKit::KivoNetworkPathMonitor::SourceFactory factory() {
        return [state = m_state] {
            return std::make_unique<Source>(state);
        };
    }
    // Reports to the running source; false when none runs.
    bool report(bool usable) {
        if (!m_state->report)
            return false;
        m_state->report(usable);
        return true;
    }
    int starts() const { return m_state->starts; }
    bool running() const { return bool(m_state->report); }

private:
    struct State {
        KivoKit::NetworkPathSource::Report report;
        int starts = 0;
    };
    struct Source final : KivoKit::NetworkPathSource {
        explicit Source(std::shared_ptr<State> state) : state(std::move(state)) {}
        ~Source() override { stop(); }
        void start(Report report) override {
            ++state->starts;
            state->report = std::move(report);
        }
        void stop() override { state->report = nullptr; }
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace SyncTest
