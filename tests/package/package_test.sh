#!/usr/bin/env bash
# The Debian package: lintian finds no errors; both desktop entries validate; installed into a
# temporary root and started through its launcher with a temporary HOME, the program is copied
# into the per-user folder, runs from there (as its working directory) and answers on port
# 8800; a newer packaged version replaces the user's copy, an equal one does not; removing
# the package leaves the user's folder alone.
# Usage: package_test.sh <.deb> <version>
# Exits 77 (skipped) when lintian, desktop-file-validate, dpkg-deb or curl are missing.
set -euo pipefail

deb=$1
version=$2
for tool in lintian desktop-file-validate dpkg-deb dpkg curl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -f "$deb" ] || { echo "FAIL: no package at $deb"; exit 1; }

work=$(mktemp -d)
cleanup() {
  [ -n "${app_pid:-}" ] && kill -9 "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# lintian: errors fail; warnings are shown.
lintian --allow-root --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.txt" ||
  fail "lintian reports errors"
ok "lintian reports no errors"

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
for entry in usr/share/applications/dorvik-kestrum.desktop etc/xdg/autostart/dorvik-kestrum.desktop; do
  [ -f "$root/$entry" ] || fail "$entry is missing"
  desktop-file-validate "$root/$entry" || fail "$entry does not validate"
  grep -qx 'Exec=dorvik-kestrum' "$root/$entry" || fail "$entry does not run the launcher"
done
ok "both desktop entries validate and run the launcher"
grep -qx /etc/xdg/autostart/dorvik-kestrum.desktop "$work/control/conffiles" || fail "autostart entry is no conffile"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "the package has a $script script"
done
packaged=$root/usr/lib/dorvik-kestrum/dorvikkestrum
[ "$(stat -c %a "$packaged")" = 755 ] || fail "the packaged program is not read-only for users"
[ "$("$packaged" --version)" = "dorvikkestrum $version" ] || fail "--version does not print $version"
ok "the packaged program prints its version"

# First start: the per-user folder is made and the program is copied there.
home=$work/home
mkdir -p "$home"
folder=$home/.local/share/dorvik-kestrum
HOME=$home XDG_DATA_HOME= DISPLAY= "$root/usr/bin/dorvik-kestrum" >"$work/launcher.out" 2>&1 &
app_pid=$!
for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:8800/_app/version.json && break; sleep 0.1; done
answer=$(curl -s http://127.0.0.1:8800/_app/version.json) || fail "nothing answers on 8800"
[ "$answer" = "{\"version\":\"$version\"}" ] || fail "unexpected answer: $answer"
[ "$(readlink "/proc/$app_pid/exe")" = "$folder/dorvikkestrum" ] || fail "not started from $folder"
[ "$(readlink "/proc/$app_pid/cwd")" = "$folder" ] || fail "working directory is not $folder"
cmp -s "$packaged" "$folder/dorvikkestrum" || fail "the user's copy differs from the packaged one"
[ -f "$folder/console.log" ] || fail "no console.log in $folder"
ok "the launcher started the program from $folder and it answers on 8800"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""

# The user's copy (self-updated, say) is kept while the packaged one is not newer.
printf 'marker' >>"$folder/dorvikkestrum"
touch -d '2000-01-01' "$folder/dorvikkestrum"
HOME=$home timeout 2 "$root/usr/bin/dorvik-kestrum" --version >/dev/null
tail -c 6 "$folder/dorvikkestrum" | grep -q marker || fail "an equal version replaced the user's copy"
# A packaged program of a newer version replaces it.
sed -i "s/^version_of() {/version_of() {\n  [ \"\$1\" = \"\$packaged\" ] \&\& { echo 99.0.0; return 0; }/" "$root/usr/bin/dorvik-kestrum"
HOME=$home timeout 2 "$root/usr/bin/dorvik-kestrum" --version >/dev/null
cmp -s "$packaged" "$folder/dorvikkestrum" || fail "a newer packaged version did not replace the user's copy"
ok "the user's copy is replaced only by a newer packaged version"

# Installed and removed with dpkg in the temporary root: the user's folder stays.
dpkg_root=$work/dpkg-root
mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates"
touch "$dpkg_root/var/lib/dpkg/status"
dpkg --root="$dpkg_root" --force-depends --force-not-root --log=/dev/null -i "$deb" >/dev/null 2>&1
[ -x "$dpkg_root/usr/bin/dorvik-kestrum" ] || fail "dpkg did not install the launcher"
dpkg --root="$dpkg_root" --force-depends --force-not-root --log=/dev/null -r dorvik-kestrum >/dev/null
[ ! -e "$dpkg_root/usr/bin/dorvik-kestrum" ] || fail "dpkg did not remove the launcher"
[ -f "$folder/dorvikkestrum" ] && [ -f "$folder/console.log" ] || fail "removal touched the user's folder"
ok "removing the package leaves the user's folder alone"
echo "$passed passed, 0 failed"
