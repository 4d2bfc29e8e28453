#!/usr/bin/env bash
# Builds the tray application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --parallel "$(nproc)" --target VantorMac
exec build/release/VantorMac/VantorMac "$@"
