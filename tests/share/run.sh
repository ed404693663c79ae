#!/bin/sh
# Runs a sharing test script between real daemons inside a network namespace
# of its own: loopback up and 10.254.0.1/32 on it, so invitations carry a
# private address and nothing leaves the namespace.
#
#   run.sh <script.mjs> <tarnwell executable> [more arguments of the script]
#
# Exits 77 (skipped), saying why, where namespaces are refused or `ip` or
# the test peers are missing.
set -u
script=$1
shift
here=$(dirname "$0")
if [ ! -f "$here/../peers/node_modules/ws/package.json" ] ||
   [ ! -d "$here/../peers/node_modules/@agentclientprotocol/sdk" ]; then
  echo "skipped: test peers are not installed (scripts/install-peers)"
  exit 77
fi
if ! command -v ip >/dev/null 2>&1; then
  echo "skipped: ip (iproute2) is not installed"
  exit 77
fi
if ! unshare -n true 2>/dev/null; then
  echo "skipped: this system refuses a new network namespace (unshare -n)"
  exit 77
fi
exec unshare -n sh -c '
  ip link set lo up && ip addr add 10.254.0.1/32 dev lo || exit 1
  exec node "$0" "$@"
' "$script" "$@"
