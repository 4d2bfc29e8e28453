#!/usr/bin/env bash
# Builds the project and runs every test under AddressSanitizer, UndefinedBehaviorSanitizer and the leak
# checker (the sanitize preset: one build serves every run below).
#
#   scripts/test.sh           every test but the machine probes
#   scripts/test.sh machine   the slow probes against this machine's own login shell, home and tools
#   scripts/test.sh dev       every test but the machine probes, in the debug build without sanitizers
#                             (the dev preset, which also builds the benchmarks)
#
# Each step says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-sanitize}
case $preset in
sanitize | machine) build=sanitize ;;
dev) build=dev ;;
*)
    sed -n '2,/^[^#]/{/^#/p}' "$0" >&2 # the comment at the top
    exit 2
    ;;
esac

step() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    echo "-- $name: $((SECONDS - start)) s" >&2
}

step setup scripts/setup.sh
step configure cmake --preset "$build" >/dev/null
step build cmake --build --preset "$build" --parallel "$(nproc)"

run() { ctest --preset "$preset" --parallel "$(nproc)"; }
# What the tests find on the session bus (the panel asks it for the desktop's settings, the permission probe
# for a notification service) must not depend on the desktop they run on: always a bus of their own, which
# starts none of the services installed here, even where the user's session bus is there.
export -f run
export preset
step "tests ($preset)" dbus-run-session --config-file=scripts/test-session-bus.conf -- bash -c run
