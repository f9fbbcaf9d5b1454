#!/usr/bin/env bash
# Tray state test: under a virtual X server with an X tray, the tray icon changes when the
# production server stops answering and changes back when it returns, each within one probe
# (the test asks for the probe with GET /status instead of waiting for the 20-second timer).
# The history then holds the loss and the return.
# Usage: tray_state_test.sh <dorvikkestrum> <fake_kestrum> [screenshot folder]
# Exits 77 (skipped) when Xvfb, trayer, xdotool, ImageMagick or curl are missing.
# DORVIK_DISPLAYS="40 49" picks the range of X display numbers to try (default 90 120).
set -euo pipefail

binary=$1
fake=$2
shots=${3:-${DORVIK_SCREENSHOTS:-}}
for tool in Xvfb trayer xdotool import compare curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null || true
  [ -n "${tray_pid:-}" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work/console.log" 2>/dev/null | tail -n 20 || true; exit 1; }

# The production server on a port of our choosing, so it can come back on the same one.
port=$((20000 + RANDOM % 20000))
start_fake() {
  "$fake" --port "$port" >"$work/fake.out" 2>&1 &
  fake_pid=$!
  for _ in $(seq 100); do grep -q listening "$work/fake.out" 2>/dev/null && return 0; sleep 0.1; done
  fail "fake_kestrum did not start"
}
start_fake

source "$(dirname "$0")/../support/x_tray.sh"
start_x_tray 640x160x24 48 || fail "no free X display"

mkdir -p "$work/backup"
cat >"$work/settings.json" <<JSON
{"host":"http://127.0.0.1:$port","backuppath":"$work/backup","fatype":"facloud","facloud":"","falocal":"","dorvikmode":"normal"}
JSON
start_dorvik "$binary" "$work"

icon_window() { xdotool search --onlyvisible --class dorvik-kestrum 2>/dev/null | head -n1 || true; }
for _ in $(seq 200); do [ -n "$(icon_window)" ] && break; sleep 0.1; done
[ -n "$(icon_window)" ] || fail "no tray icon appeared"
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:8800/_app/version.json" && break; sleep 0.1; done

# The icon as shown: its window's pixels.
snap() { import -window "$(icon_window)" "$work/$1.png"; }
same() { [ "$(compare -metric AE "$work/$1.png" "$work/$2.png" null: 2>&1 || true)" = "0" ]; }
# The whole tray bar, kept when a screenshot folder was given.
bar() { [ -z "$shots" ] || { mkdir -p "$shots"; import -window root "$shots/tray-bar-$1.png"; }; }
probe() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:8800/status"; }
# Waits until the icon differs from (or equals) a snapshot: the change is applied on the
# tray's own thread just after the probe answers.
wait_icon() { # wait_icon NAME differs|equals REFERENCE
  for _ in $(seq 50); do
    snap "$1"
    if [ "$2" = differs ]; then ! same "$1" "$3" && return 0; else same "$1" "$3" && return 0; fi
    sleep 0.1
  done
  return 1
}

[ "$(probe)" = 200 ] || fail "GET /status failed"
sleep 0.5
snap ok
bar ok
kill "$fake_pid"; wait "$fake_pid" 2>/dev/null || true; fake_pid=""
[ "$(probe)" = 200 ] || fail "GET /status failed"
wait_icon down differs ok || fail "the icon did not change when production stopped answering"
echo "icon changed after one probe with production down"
bar production-down
# Hovering shows the state's tooltip.
eval "$(xdotool getwindowgeometry --shell "$(icon_window)")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
tooltip=""
for _ in $(seq 50); do
  tooltip=$(xdotool search --onlyvisible --name '' 2>/dev/null | while read -r w; do
    case "$(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null || true)" in *TOOLTIP*) echo "$w";; esac
  done | head -n1)
  [ -n "$tooltip" ] && break
  sleep 0.1
done
[ -n "$tooltip" ] || fail "no tooltip when hovering the icon"
bar tooltip-production-down
xdotool mousemove 5 100
start_fake
[ "$(probe)" = 200 ] || fail "GET /status failed"
wait_icon back equals ok || fail "the icon did not return when production came back"
echo "icon returned after one probe with production back"
bar back

history=$(curl -s "http://127.0.0.1:8800/history?limit=10")
echo "history: $history"
case "$history" in
  *'"server":"production","from":"err","to":"ok"'*'"server":"production","from":"ok","to":"err"'*) ;;
  *) fail "the history lacks the loss and the return, newest first" ;;
esac

if [ -n "$shots" ]; then
  mkdir -p "$shots"
  cp "$work/ok.png" "$shots/tray-icon-ok.png"
  cp "$work/down.png" "$shots/tray-icon-production-down.png"
  cp "$work/back.png" "$shots/tray-icon-back.png"
  echo "screenshots: $shots"
fi
echo "1 passed, 0 failed"
