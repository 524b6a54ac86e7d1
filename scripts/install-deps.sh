#!/usr/bin/env bash
# Installs the Debian 12 packages the build (and, with "test", the test suite) needs; does nothing when all are there.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-gtk3-4
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libpng-dev libjpeg-dev libwebp-dev
  xdg-utils zenity webp-pixbuf-loader
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 python3 imagemagick iproute2 util-linux xdotool
  clang-16 libclang-rt-16-dev
  age zlib1g-dev wrk locales
)

packages=("${build_packages[@]}")
if [[ "${1:-}" == "test" ]]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
