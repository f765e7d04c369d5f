#!/usr/bin/env bash
# Serves a temporary tree with the real server binary and checks what curl, wget and headless Chromium get from it.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 SERVER_BINARY" >&2; exit 2; }
server=$(realpath "$1")
repo=$(cd "$(dirname "$0")/../.." && pwd)
port=55123
base="http://127.0.0.1:$port/files"

if [ -z "${CLIENTS_NETNS:-}" ]; then
    "$repo/scripts/setup.sh" curl wget chromium iproute2
    # Chromium probes name servers and public addresses when it starts; a private network namespace
    # keeps those probes, and the fixed port, off the host's network. Without the privilege for one,
    # the test runs on the host's loopback.
    if unshare -n true 2>/dev/null; then
        export CLIENTS_NETNS=1
        # shellcheck disable=SC2016 # expanded by the inner shell
        exec unshare -n bash -c 'ip link set lo up && exec bash "$0" "$1"' "$0" "$server"
    fi
    echo "note: no private network namespace available; using the host's loopback"
fi

work=$(mktemp -d /tmp/clients-XXXXXX)
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

. "$repo/tests/checks.sh"
header() {  # header FILE NAME: the value of the last NAME header in a saved response head
    grep -ai "^$2:" "$1" | tail -n 1 | cut -d' ' -f2- | tr -d '\r'
}

# The served tree: the server runs in $work/www with the prefix "files", and everything the clients
# fetch lies in www/tree, since /files/ itself is never listed.
tree=$work/www/tree
mkdir -p "$tree/dir one/sub&dir/deep #3" "$tree/ünï" "$tree/empty" "$tree/c:d"
for name in 'a b.txt' 'a&b.txt' '100%.txt' 'hash#tag.txt' 'what?.txt' 'naïve-日本.txt' '-dash.txt' \
            'plus+semi;=.txt' '.hidden' "it's <b>.txt" 'ünï/x?y#z.txt' 'dir one/-lead' \
            'a:b.txt' 'javascript:alert(1)' 'x&lt;y.txt' 'amp&amp.txt' 'c:d/in.txt'; do
    printf 'the file named %s\n' "$name" > "$tree/$name"
done
head -c 3000000 /dev/urandom > "$tree/dir one/sub&dir/deep #3/blob.bin"
printf '0123456789abcdefghijABCDEFGHIJklmnopqrst' > "$tree/style.css"
cat > "$tree/my page #1 & more?.html" <<'HTML'
<!doctype html><title>target</title>
<body><p id="marker">reached by a link</p>
<script>document.body.setAttribute('data-script', 'ran');</script></body>
HTML
# Loads the listing of its own directory in a frame and navigates to the address the browser
# made of one of the listing's links.
cat > "$tree/follow.html" <<'HTML'
<!doctype html><title>follow</title>
<iframe src="./"></iframe>
<script>
document.querySelector('iframe').onload = function () {
  for (const a of this.contentDocument.querySelectorAll('a')) {
    if (a.textContent === 'my page #1 & more?.html') location.replace(a.href);
  }
};
</script>
HTML

(cd "$work/www" && exec "$server" files) 2>"$work/server.err" &
pid=$!
for _ in $(seq 100); do
    curl -s -o /dev/null "$base/" && break
    kill -0 "$pid" 2>/dev/null || { echo "server exited:"; cat "$work/server.err"; exit 1; }
    sleep 0.05
done

# curl: a whole file, byte for byte.
blob_url="$base/tree/dir%20one/sub%26dir/deep%20%233/blob.bin"
blob="$tree/dir one/sub&dir/deep #3/blob.bin"
code=$(timeout 60 curl -sS -o "$work/blob" -w '%{http_code}' "$blob_url") || code="curl failed"
check "curl fetches a 3 MB file: status $code" test "$code" = 200
check "curl's copy is byte-identical" cmp -s "$work/blob" "$blob"

# curl: resuming a download cut off after 1000000 bytes asks for the rest and completes the file.
head -c 1000000 "$blob" > "$work/partial"
code=$(timeout 60 curl -sS -C - -o "$work/partial" -w '%{http_code}' "$blob_url") || code="curl failed"
check "curl -C - gets the rest as a range: status $code" test "$code" = 206
check "the resumed download is byte-identical" cmp -s "$work/partial" "$blob"

# curl: two ranges come back as a multipart body, checked byte for byte against the file.
code=$(timeout 60 curl -sS -r 0-9,20-29 -D "$work/multi.head" -o "$work/multi.body" -w '%{http_code}' \
    "$base/tree/style.css") || code="curl failed"
check "curl -r 0-9,20-29: status $code" test "$code" = 206
type=$(header "$work/multi.head" Content-Type)
boundary=${type#multipart/byteranges; boundary=}
check "multipart type with a boundary: '$type'" \
    test -n "$boundary" -a "$boundary" != "$type" -a "${#boundary}" -le 70
printf -- '--%s\r\nContent-Range: bytes 0-9/40\r\nContent-Type: text/css\r\n\r\n0123456789\r\n--%s\r\nContent-Range: bytes 20-29/40\r\nContent-Type: text/css\r\n\r\nABCDEFGHIJ\r\n--%s--\r\n' \
    "$boundary" "$boundary" "$boundary" > "$work/multi.expected"
check "the multipart body holds bytes 0-9 and 20-29 in order, each with its range and type" \
    cmp "$work/multi.body" "$work/multi.expected"
length=$(header "$work/multi.head" Content-Length)
check "Content-Length $length is the multipart body's size" test "$length" = "$(stat -c %s "$work/multi.body")"

# curl -I: the head of a file response.
timeout 60 curl -sS -I "$base/tree/style.css" > "$work/head" || true
check "curl -I: 200" grep -aq '^HTTP/1.1 200 OK' "$work/head"
check "curl -I: Content-Length is the file size" test "$(header "$work/head" Content-Length)" = 40
check "curl -I: typed by extension" test "$(header "$work/head" Content-Type)" = text/css
check "curl -I: caching forbidden" \
    test "$(header "$work/head" Cache-Control)|$(header "$work/head" Pragma)|$(header "$work/head" Expires)" \
    = "no-cache, no-store, must-revalidate|no-cache|Sat, 01 Jan 1994 00:10:20 GMT"
check "curl -I: ranges announced" test "$(header "$work/head" Accept-Ranges)" = bytes

# wget: a recursive mirror through the listings. wget saves each listing as index.html, the only
# files in the mirror that are not in the tree; each must be a listing, and then goes.
mkdir "$work/mirror"
rc=0
(cd "$work/mirror" && timeout 60 wget -q -r -np -nH --cut-dirs=2 --restrict-file-names=nocontrol "$base/tree/") || rc=$?
check "wget -r -np finishes without errors: exit $rc" test "$rc" = 0
listings=0
not_listings=0
while IFS= read -r -d '' dir; do
    if [ "$(head -n 1 "$dir/index.html" 2>/dev/null)" = "<pre>" ]; then
        listings=$((listings + 1))
        rm "$dir/index.html"
    else
        not_listings=$((not_listings + 1))
    fi
done < <(find "$work/mirror" -type d -print0)
check "wget saved a listing for each of the tree's 7 directories" test "$listings/$not_listings" = 7/0
check "the mirror is byte-identical to the tree" diff -r "$work/mirror" "$tree"

# Chromium: the listing as the browser parses it, then a page reached through one of its links.
chrome() {  # chrome URL: the document Chromium ends up with, serialised
    local profile
    profile=$(mktemp -d "$work/chromium-XXXXXX")
    HOME=$profile timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" --virtual-time-budget=10000 --dump-dom "$1" 2>>"$work/chromium.err"
}
chrome "$base/tree/" > "$work/listing.dom" || true
while IFS='|' read -r href text; do
    check "Chromium's listing links $text to $href" grep -qF "<a href=\"$href\">$text</a>" "$work/listing.dom"
done <<'LINKS'
a%20b.txt|a b.txt
a&amp;b.txt|a&amp;b.txt
100%25.txt|100%.txt
hash%23tag.txt|hash#tag.txt
what%3F.txt|what?.txt
na%C3%AFve-%E6%97%A5%E6%9C%AC.txt|naïve-日本.txt
-dash.txt|-dash.txt
.hidden|.hidden
it%27s%20%3Cb%3E.txt|it's &lt;b&gt;.txt
dir%20one/|dir one/
./a:b.txt|a:b.txt
./c:d/|c:d/
amp&amp;amp.txt|amp&amp;amp.txt
%C3%BCn%C3%AF/|ünï/
LINKS
chrome "$base/tree/follow.html" > "$work/followed.dom" || true
check "Chromium follows a listing link to the page it names" grep -q 'id="marker">reached by a link<' "$work/followed.dom"
check "the page arrives as HTML: its script ran" grep -q 'data-script="ran"' "$work/followed.dom"
chrome "$base/tree/dir%20one" > "$work/redirected.dom" || true
check "Chromium follows the directory redirect to the listing" grep -qF '<a href="sub&amp;dir/">sub&amp;dir/</a>' "$work/redirected.dom"

if [ "$failed" -ne 0 ]; then
    echo "--- server stderr"; cat "$work/server.err"
    echo "--- last lines of Chromium's stderr"; tail -n 20 "$work/chromium.err" 2>/dev/null || true
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
