#!/usr/bin/env bash
# Builds the project and runs every test. `scripts/test.sh sanitize` runs them under AddressSanitizer and
# UndefinedBehaviorSanitizer instead; `scripts/test.sh machine` runs the slow probes against this machine's
# own login shell, home and tools, which the other runs leave out.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
build=$preset
[[ "$preset" == machine ]] && build=dev

scripts/setup.sh
cmake --preset "$build" >/dev/null
cmake --build --preset "$build" --parallel "$(nproc)"

run() { ctest --preset "$preset" --parallel "$(nproc)"; }
# Some tests talk to a session bus (keychain, notifications); give them a private one when there is none.
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    export -f run
    export preset
    dbus-run-session -- bash -c run
else
    run
fi
