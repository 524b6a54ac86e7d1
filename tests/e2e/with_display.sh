#!/usr/bin/env bash
# Runs one command under its own Xvfb and D-Bus session, in a private network namespace with only loopback up.
set -euo pipefail
if [[ "${KOVA_IN_NETNS:-}" != 1 ]]; then
  exec unshare --net -- env KOVA_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip addr add 198.18.0.1/32 dev lo
export WEBKIT_DISABLE_DMABUF_RENDERER=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
  XDG_RUNTIME_DIR="$home/runtime"
xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" dbus-run-session -- "$@"
