#!/usr/bin/env bash
# Idle cost of the headless process: RSS and CPU time over a window (default 60 s).
# Usage: bench/idle.sh <path to dorvikkestrum> [seconds]
set -euo pipefail
binary=$1
seconds=${2:-60}
work=$(mktemp -d)
trap 'kill -9 $pid 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$binary" "$work/"
printf '{"host":"","fatype":"falocal","falocal":"","facloud":"","backuppath":"%s"}\n' "$work" >"$work/settings.json"
(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY ./dorvikkestrum >/dev/null 2>&1) &
pid=$!
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$seconds"
t1=$(ticks)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f s (%.3f%% of one core)", (b-a)/hz, 100*(b-a)/hz/s}')
echo "idle over ${seconds} s: CPU ${cpu}, RSS ${rss} KiB (peak ${hwm} KiB)"
