# Sourced by the tray tests: a private X server with a system tray on it, and Dorvik started
# there without a session bus (so its indicator falls back to the X tray).
source "$(dirname "${BASH_SOURCE[0]}")/free_display.sh"

# start_x_tray GEOMETRY TRAY_HEIGHT: starts Xvfb on a free display ("WxHxDEPTH") and trayer
# along its top edge; sets DISPLAY, x_pid and tray_pid. Returns 1 when no display is free.
start_x_tray() {
  local display
  display=$(free_display)
  [ -n "$display" ] || return 1
  Xvfb "$display" -screen 0 "$1" -nolisten tcp >/dev/null 2>&1 &
  x_pid=$!
  export DISPLAY=$display
  for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
  trayer --edge top --align right --widthtype request --height "$2" --SetDockType true \
    --transparent false --tint 0x334455 >/dev/null 2>&1 &
  tray_pid=$!
  for _ in $(seq 100); do xdotool search --class trayer >/dev/null 2>&1 && break; sleep 0.1; done
}

# start_dorvik BINARY WORK: runs a copy of BINARY with WORK as its folder; sets app_pid.
start_dorvik() {
  cp "$1" "$2/dorvikkestrum"
  (cd "$2" && unset DBUS_SESSION_BUS_ADDRESS && exec ./dorvikkestrum >"$2/stdout.txt" 2>&1) &
  app_pid=$!
}
