#!/usr/bin/env bash
# The demo: serve a sample stream from the loopback test server, record it
# on demand and as a live broadcast, and show what was stored.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$build/marrowquill"
server="$top/$build/mmsh_server"
sample="$top/tests/data/sine64k.wma"
out="$top/demo-out"
rm -rf "$out"
mkdir -p "$out"
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=; }
trap cleanup EXIT INT TERM

start_server() { # args...
  "$server" --port 0 --log "$out/server-requests.log" --lifetime 120 "$@" > "$out/server.out" &
  pid=$!
  for _ in $(seq 100); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$out/server.out")
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "the test server did not start"; exit 1
}

show_run() { # log: every message but the per-packet progress lines
  local n
  n=$(grep -c ' kB (' "$1" || true)
  grep -v ' kB (' "$1" | sed 's/^/    /'
  echo "    ($n progress lines, one per chunk, in $(basename "$1"))"
}

echo "== on demand: $(basename "$sample") served on 127.0.0.1"
start_server --asf "$sample"
(cd "$out" && "$bin" "http://127.0.0.1:$port/archive/sine64k.wma" > ondemand.log) || true
show_run "$out/ondemand.log"
cleanup

echo
echo "== live broadcast: the same sample looped as a broadcast, played 30x faster than real time, -m 1"
start_server --asf "$sample" --live --live-loop --speed 30
(cd "$out" && "$bin" -m 1 "mms://127.0.0.1:$port/live/feed.asf" > live.log) || true
show_run "$out/live.log"
cleanup

echo
echo "== stored in $out"
(cd "$out" && ls -l sine64k.wma feed.asf)
if command -v ffprobe >/dev/null 2>&1; then
  for f in sine64k.wma feed.asf; do
    echo "-- ffprobe $f"
    ffprobe -hide_banner "$out/$f" 2>&1 | grep -E 'Input|Duration|Stream' | sed 's/^/    /'
  done
else
  echo "(install ffmpeg to see ffprobe's summary of the stored files)"
fi
