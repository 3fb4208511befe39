#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need.
# Idempotent: installs only what is missing and refreshes the package lists only then.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev lld
  # runtime libraries
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev glib-networking
  libglib2.0-dev libglib2.0-dev-bin
  libboost1.81-dev libarchive-dev libunarr-dev libdeflate-dev
  libavahi-client-dev libavahi-core-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev libsqlite3-dev libssl-dev libbrotli-dev brotli
  libx11-dev pciutils procps lsof ca-certificates
  # the colour emoji of the page's log lines
  fonts-noto-color-emoji
  # tests
  xvfb xauth xdotool imagemagick dbus-x11 7zip zstd libzip-dev python3 python3-zeroconf iproute2
  curl
  at-spi2-core
)

missing=()
for p in "${PACKAGES[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then SUDO=(sudo); fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
