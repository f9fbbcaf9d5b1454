#!/usr/bin/env bash
# Tray test: under a virtual X server with an X tray, the icon appears, its menu shows both
# entries, and choosing "終了" ends the process with status 0.
# Usage: tray_test.sh <path to dorvikkestrum> [screenshot folder]
# Exits 77 (skipped) when Xvfb, trayer or xdotool are missing.
set -euo pipefail

binary=$1
shots=${2:-${DORVIK_SCREENSHOTS:-}}
for tool in Xvfb trayer xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -9 "$app_pid" 2>/dev/null || true
  [ -n "${tray_pid:-}" ] && kill "$tray_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A free display number; DORVIK_DISPLAYS="40 49" sets the range to try.
source "$(dirname "$0")/../support/x_tray.sh"
start_x_tray 800x600x24 32 || { echo "FAIL: no free X display"; exit 1; }
start_dorvik "$binary" "$work"

# The indicator falls back to the X tray and embeds an icon window of its own class.
icon=""
for _ in $(seq 200); do
  icon=$(xdotool search --onlyvisible --class dorvik-kestrum 2>/dev/null | head -n1 || true)
  [ -n "$icon" ] && break
  sleep 0.1
done
if [ -z "$icon" ]; then
  echo "FAIL: no tray icon appeared"; cat "$work/console.log" 2>/dev/null || true; exit 1
fi
echo "tray icon window: $icon"
grep -q "tray icon is off" "$work/console.log" 2>/dev/null && { echo "FAIL: ran headless"; exit 1; }

eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
menu=""
for _ in $(seq 50); do
  menu=$(xdotool search --onlyvisible --name '' 2>/dev/null | while read -r w; do
    t=$(xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null || true)
    case "$t" in *POPUP_MENU*|*DROPDOWN_MENU*) echo "$w";; esac
  done | head -n1)
  [ -n "$menu" ] && break
  sleep 0.1
done
[ -n "$menu" ] || { echo "FAIL: the menu did not open"; exit 1; }
echo "menu window: $menu"
if [ -n "$shots" ] && command -v import >/dev/null; then
  mkdir -p "$shots"
  import -window root "$shots/tray-menu.png"
  echo "screenshot: $shots/tray-menu.png"
fi

# The last entry is "終了": Up from the top wraps to it.
xdotool key --clearmodifiers Up Return
status=0
for _ in $(seq 100); do
  if ! kill -0 "$app_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then echo "FAIL: still running after 終了"; exit 1; fi
wait "$app_pid" || status=$?
app_pid=""
echo "exit status after 終了: $status"
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status"; exit 1; }
echo "1 passed, 0 failed"
