#!/usr/bin/env bash
# Shows that the build stops at an upward include: `layering.sh COMPILER ROOT` compiles a probe of
# every layer's headers as code of the layer below, which must fail on the guard, in each spelling of
# the include; and as code of the header's own layer, which must pass the guard.
set -u
compiler=$1
root=$2
layers=(core net http files server)
failed=0

# Compiles the line $2 as code of rank $1 (none when empty), from a file in $root/http, up to its
# first error; prints the compiler's output.
probe() {
    local rank=(); [ -n "$1" ] && rank=(-DFILESERVER_LAYER="$1")
    printf '%s\n' "$2" | "$compiler" -std=c++20 -fsyntax-only -Wfatal-errors -I"$root" -iquote"$root/http" \
        "${rank[@]}" -x c++ - 2>&1
}

# Fails unless the line $2 as code of rank $1 stops on the guard, with the message $3.
expect_refused() {
    local out message=${3:-a layer includes a header of a layer above it}
    if out=$(probe "$1" "$2"); then
        echo "compiled as code of rank $1: $2" >&2
        failed=1
    elif ! grep -qF "$message" <<<"$out"; then
        echo "failed, but not on the layer guard, as code of rank $1: $2" >&2
        echo "$out" >&2
        failed=1
    fi
}

for ((rank = 2; rank <= ${#layers[@]}; ++rank)); do
    layer=${layers[rank - 1]}
    for header in "$root/$layer"/*.hpp; do
        expect_refused $((rank - 1)) "#include \"$layer/${header##*/}\""
    done
    out=$(probe $rank "#include \"$layer/layer.hpp\"") || { echo "$layer/ refused to its own layer: $out" >&2; failed=1; }
done
# However it is spelt; and a translation unit that names no layer is refused too.
expect_refused 3 '#include <files/listing.hpp>'
expect_refused 3 '#include "../files/listing.hpp"'
expect_refused "" '#include "net/session.hpp"' 'FILESERVER_LAYER is not set'
exit $failed
