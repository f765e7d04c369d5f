#!/usr/bin/env bash
# Builds the benchmark's file tree under DIR/files with fixed contents and modification times.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
root="$1/files"
mkdir -p "$root/list100" "$root/indexed"

# Deterministic text: a marker line, then numbered lines cut to the exact size, so that a curl
# check can recognise the start of each file and any byte range can be recomputed.
make_file() {
    local path=$1 size=$2 marker=$3
    { printf '%s\n' "$marker"; seq -f 'line %08g of the benchmark fixture' 1 $((size / 30 + 1)); } >"$path"
    truncate -s "$size" "$path"
}
make_file "$root/1k.txt" 1024 "FIXTURE-1K"
make_file "$root/64k.txt" 65536 "FIXTURE-64K"
make_file "$root/10m.bin" 10485760 "FIXTURE-10M"

for i in $(seq -w 0 99); do
    printf 'entry %s\n' "$i" >"$root/list100/entry-$i.txt"
done
printf '<!doctype html><title>FIXTURE-INDEX</title>\n' >"$root/indexed/index.html"
for i in 1 2 3; do printf 'other %s\n' "$i" >"$root/indexed/other-$i.txt"; done

# One fixed time everywhere, so Last-Modified and the If-Modified-Since scenario never change.
find "$root" -exec touch -h -d '2024-01-02 03:04:05 UTC' {} +
# The peers drop privileges; everything must be readable by any user.
chmod -R a+rX "$1"
