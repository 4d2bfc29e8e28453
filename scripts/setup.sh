#!/usr/bin/env bash
# Installs what the project needs to build, test and run on Debian 12. Safe to run again: it installs only
# what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    cmake ninja-build g++ pkg-config clang libclang-rt-14-dev lld
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-declarative-dev qt6-5compat-dev
    qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window
    qml6-module-qtquick-templates qml6-module-qtqml-workerscript qml6-module-qt5compat-graphicaleffects
    qt6-image-formats-plugins libqt6svg6 qcoro-qt6-dev
    nlohmann-json3-dev libsimdjson-dev libsodium-dev libssl-dev libqrencode-dev qtkeychain-qt6-dev libsecret-1-0
    libx11-dev libxcb-shape0-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-xinput-dev libxcb-xtest0-dev
    libxcb-randr0-dev
    dbus dbus-x11 gnome-keyring xvfb xfwm4 openbox i3-wm icewm picom fonts-noto-cjk adwaita-icon-theme python3
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node.js and npm run the test peers; any install that provides both will do.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Test peers (tweetnacl, socket.io) from the committed lock file.
if [[ ! -f node_modules/.package-lock.json ]] || ! cmp -s package-lock.json node_modules/.vantor-lock; then
    npm ci --no-audit --no-fund --loglevel=error
    cp package-lock.json node_modules/.vantor-lock
fi
