#!/usr/bin/env bash
# What faults cost the headless process: private memory before and after N requests that
# each raise a fault (settings.json there but not JSON), and how long each one takes to
# answer (the stack lines are resolved before the connection is closed). Uses port 8800:
# run it inside `unshare -n` on a shared machine.
# Usage: bench/faults.sh <path to dorvikkestrum> [faults]
set -euo pipefail
binary=$1
faults=${2:-20}
work=$(mktemp -d)
trap 'kill -9 $pid 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$binary" "$work/"
echo '{"host":' >"$work/settings.json"
(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY ./dorvikkestrum >/dev/null 2>&1) &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8800/_app/version.json && break; sleep 0.2; done
private() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup"; }
before=$(private)
start=$(date +%s.%N)
for _ in $(seq "$faults"); do curl -s -o /dev/null http://127.0.0.1:8800/settings || true; done
end=$(date +%s.%N)
after=$(private)
awk -v b="$before" -v a="$after" -v n="$faults" -v s="$start" -v e="$end" 'BEGIN {
  printf "%d faults: private memory %d KiB before, %d KiB after (%+d KiB); %.2f s per faulting request\n",
    n, b, a, a - b, (e - s) / n }'
