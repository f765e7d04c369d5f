#!/usr/bin/env bash
# Builds the server and serves the current directory under /PREFIX/ on port 55123.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PREFIX" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build" --target server -j"$(nproc)" >/dev/null
exec "$repo/build/server" "$@"
