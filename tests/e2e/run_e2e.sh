#!/usr/bin/env bash
# Runs the end-to-end tests in a private network namespace with only loopback up, so no request leaves the machine.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [[ "${KOVA_IN_NETNS:-}" != 1 ]]; then
  exec unshare --net -- env KOVA_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
# Without a non-loopback address the resolver answers no name at all, not even from /etc/hosts.
ip addr add 198.18.0.1/32 dev lo
cd "$here"
exec python3 -m unittest -v "$@"
