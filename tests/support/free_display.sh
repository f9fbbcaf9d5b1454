# Sourced by the tests that start a virtual X server. free_display prints the first X
# display (":N") that no server holds, from the range in DORVIK_DISPLAYS ("first last",
# default "90 120"), or nothing when all are taken.
free_display() {
  local first last n
  read -r first last <<<"${DORVIK_DISPLAYS:-90 120}"
  for n in $(seq "$first" "$last"); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { echo ":$n"; return 0; }
  done
}
