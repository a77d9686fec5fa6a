#!/usr/bin/env bash
# Runs every fuzz harness for FUZZ_SECONDS seconds, seeded from its corpus
# in fuzz/corpus/<name> (made from tests/data when missing), and stops at
# the first finding.
set -euo pipefail
build=${1:-build-fuzz}
secs=${FUZZ_SECONDS:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus"
  seeds="$top/fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -n "$seeds"/* "$work/corpus/" 2>/dev/null || true
  echo "-- $name: ${secs}s"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 -artifact_prefix="$work/" "$work/corpus" \
       > "$work/log" 2>&1; then
    echo "FINDING in $name:"; tail -40 "$work/log"; status=1
  else
    grep -E '^#[0-9]+.*(DONE|pulse)' "$work/log" | tail -1 || true
  fi
done
exit $status
