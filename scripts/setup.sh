#!/usr/bin/env bash
# Installs what the build needs (Debian packages, as root) and builds the
# project. Usage: scripts/setup.sh [BUILD_DIR [extra cmake options...]]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config binutils libpng-dev zlib1g-dev libdeflate-dev libzstd-dev libisal-dev
  libjpeg62-turbo-dev libgif-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core libgtest-dev
  mandoc groff-base dpkg-dev clang libclang-rt-14-dev util-linux mount
  libmicrohttpd-dev
  # the Python module and its tests
  pybind11-dev python3-dev python3-numpy python3-dask python3-distributed python3-pytest
  # the viewer's test in a real browser
  chromium chromium-driver python3-selenium python3-pil)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  bash scripts/apt-get.sh update -qq
  bash scripts/apt-get.sh install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${1:-build}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build" -j "${KRO_JOBS:-$(nproc)}"
