#!/usr/bin/env bash
# Runs notify_daemon_tests twice: once with no notification service (one log line, nothing
# else), once under a private session bus with a virtual X server and dunst, the daemon whose
# history the test reads back. Exits 77 (skipped) when a tool is missing.
# Usage: notify_daemon_test.sh <notify_daemon_tests binary>
# DORVIK_DISPLAYS="40 49" picks the range of X display numbers to try (default 90 120).
set -euo pipefail

tests=$1
for tool in Xvfb dunst dunstctl dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

source "$(dirname "$0")/../support/free_display.sh"
display=$(free_display)
[ -n "$display" ] || { echo "FAIL: no free X display"; exit 1; }

work=$(mktemp -d)
cleanup() {
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# No service at all: a session bus address that leads nowhere.
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" DORVIK_NOTIFY_NO_SERVICE=1 \
  "$tests" --gtest_filter='NotifyWithoutService.*'

Xvfb "$display" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
x_pid=$!
export DISPLAY=$display
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

cat >"$work/dunstrc" <<'CONF'
[global]
    history_length = 50
    notification_limit = 0
CONF
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work
mkdir -p "$work/config"
dbus-run-session -- bash -c '
  dunst -config "$1/dunstrc" >"$1/dunst.log" 2>&1 &
  for _ in $(seq 100); do dunstctl is-paused >/dev/null 2>&1 && break; sleep 0.1; done
  DORVIK_NOTIFY_DAEMON=1 "$2" --gtest_filter="NotifyDaemonTest.*"
  status=$?
  echo "--- dunstctl history:"
  dunstctl history | head -c 4000; echo
  exit $status
' bash "$work" "$tests"
