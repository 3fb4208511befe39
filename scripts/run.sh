#!/usr/bin/env bash
# Sets everything up, builds and starts the application.
# On a machine without a display it starts it under Xvfb (and says so).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -- vorn
# "vorn:" links open in this build (a running Vorn takes them).
bash scripts/desktop-entry.sh build/release/bin/vorn
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting vorn under Xvfb (virtual display; nothing is shown on screen)."
  # A display-less start (a build machine, a container) does not look for
  # media servers on the network unless asked (VORN_LAN_DISCOVERY=on).
  export VORN_LAN_DISCOVERY=${VORN_LAN_DISCOVERY:-off}
  exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- build/release/bin/vorn "$@"
fi
exec build/release/bin/vorn "$@"
