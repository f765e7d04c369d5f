#!/usr/bin/env bash
# Fails when a folder of the server includes a header of a layer above its own. The layers, lowest
# first: core, net, http, files, server.
set -u
layers=(core net http files server)

# Prints every upward include below the tree $1; fails when there is one.
upward_includes() {
    local found=0
    for ((i = 0; i < ${#layers[@]} - 1; ++i)); do
        local above=("${layers[@]:i+1}")
        [ -d "$1/${layers[i]}" ] || continue
        grep -rnE "#include \"($(IFS='|'; echo "${above[*]}"))/" "$1/${layers[i]}" && found=1
    done
    return $((1 - found))
}

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
if upward_includes "$root"; then
    echo "a layer includes one above it (listed above)" >&2
    exit 1
fi
# The check must catch a folder reaching upwards.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
mkdir -p "$probe/http" && echo '#include "files/listing.hpp"' >"$probe/http/probe.hpp"
if ! upward_includes "$probe" >/dev/null; then
    echo "the check missed http/ including files/" >&2
    exit 1
fi
