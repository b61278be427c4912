#!/bin/sh
# Checks the Debian package that `make package` built: its control fields and files, that this
# machine's packages satisfy its dependencies, an install by dpkg into a scratch root (whose file
# list is what the program reads to know it came from the package), and the installed program
# starting in a desktop session of its own and ending with status 0 when its window is closed.
#
#   tests/package/check.sh <package.deb> <xwin helper>
set -eu
deb=$1
xwin=$2
fail() {
  echo "package: $*" >&2
  exit 1
}

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = bryndlemar-desktop ] || fail "wrong package name: $(field Package)"
[ "$(field Version)" = 1.0.0 ] || fail "wrong version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture: $(field Architecture)"
[ "$(dpkg-deb --field "$deb" Description | head -n 1)" = "Bryndlemar for desktop: read-only copy of a phone vault (BD-222 onward)" ] ||
  fail "wrong description"
depends=$(field Depends)
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libsecret-1-0 libsodium23 libcurl4 libssl3 libayatana-appindicator3-1 fonts-dejavu-core; do
  echo "$depends" | grep -q "$library" || fail "does not depend on $library: $depends"
done
field Recommends | grep -q pkexec || fail "does not recommend pkexec, which installs updates"
field Recommends | grep -q fonts-noto-color-emoji || fail "does not recommend a colour emoji font, for emoji in notes"

contents=$(dpkg-deb --contents "$deb")
sizes="16 24 32 48 64 128 256"
has_entry() {
  echo "$contents" | grep -q -- "^$1" || fail "no entry like '$1' in:
$contents"
}
has_entry "-rwxr-xr-x root/root .* ./usr/bin/bryndlemar-desktop\$"
has_entry "-rw-r--r-- root/root .* ./usr/share/applications/app.bryndlemar.desktop\$"
for size in $sizes; do
  has_entry "-rw-r--r-- root/root .* ./usr/share/icons/hicolor/${size}x${size}/apps/app.bryndlemar.png\$"
done

work=$(mktemp -d /tmp/bd-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The dependencies as dpkg reads them, against the packages installed here.
printf 'Source: check\n\nPackage: check\nArchitecture: any\n' >"$work/control"
dpkg-checkbuilddeps -d "$depends" "$work/control" || fail "unmet dependencies on this machine"

# dpkg itself installs it into a scratch root with an empty package database.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg could not install it"
}
grep -qx /usr/bin/bryndlemar-desktop "$root/var/lib/dpkg/info/bryndlemar-desktop.list" ||
  fail "dpkg's file list does not name /usr/bin/bryndlemar-desktop"
cmp -s "$root/usr/share/applications/app.bryndlemar.desktop" "$(dirname "$0")/../../packaging/app.bryndlemar.desktop" ||
  fail "the desktop entry differs from packaging/"
grep -qx 'Exec=bryndlemar-desktop' "$root/usr/share/applications/app.bryndlemar.desktop" || fail "the desktop entry starts something else"
grep -qx 'Icon=app.bryndlemar' "$root/usr/share/applications/app.bryndlemar.desktop" || fail "the desktop entry names another icon"
if command -v desktop-file-validate >/dev/null 2>&1; then
  desktop-file-validate "$root/usr/share/applications/app.bryndlemar.desktop" || fail "the desktop entry is not valid"
fi
# The window's class, so that a dock matches the running window to this entry and its icon.
grep -qx 'StartupWMClass=app.bryndlemar' "$root/usr/share/applications/app.bryndlemar.desktop" ||
  fail "the desktop entry names another window class"
for size in $sizes; do
  [ "$(identify -format '%w %h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/app.bryndlemar.png")" = "$size $size" ] ||
    fail "the ${size}x${size} icon is not $size x $size pixels"
done

# The release build trusts the release key only (the key files' comments carry the key ids, seen
# here in the base64 of the setting), and reads no test switch.
program="$root/usr/bin/bryndlemar-desktop"
key_comment() { printf 'untrusted comment: minisign public key %s\n' "$1" | base64 -w0 | cut -c1-72; }
grep -q "$(key_comment D14F5FAF2FA181A9)" "$program" || fail "the program does not hold the release key"
grep -q "$(key_comment 1094939636A6167D)" "$program" && fail "the program trusts the test key"
grep -q BRYNDLEMAR_TEST "$program" && fail "the program reads test switches"

# The installed program opens its window in a session of its own and ends with status 0 when the
# window is closed.
mkdir -p "$work/home/run" && chmod 700 "$work/home/run"
HOME="$work/home" XDG_DATA_HOME="$work/home/share" XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config" \
XDG_RUNTIME_DIR="$work/home/run" NO_AT_BRIDGE=1 \
  xvfb-run -a -s "-screen 0 1280x900x24 -noreset" dbus-run-session -- sh -c '
    "$1" >"$3/program.log" 2>&1 &
    program=$!
    tries=0
    until "$2" size Bryndlemar >/dev/null 2>&1; do
      tries=$((tries + 1))
      if [ $tries -gt 150 ] || ! kill -0 $program 2>/dev/null; then kill $program 2>/dev/null; exit 10; fi
      sleep 0.1
    done
    for size in $4; do "$2" icon Bryndlemar $size "$3/window-$size.rgba" || exit 11; done
    "$2" close Bryndlemar
    wait $program' check "$root/usr/bin/bryndlemar-desktop" "$xwin" "$work" "$sizes" >/dev/null 2>&1 || {
  status=$?
  cat "$work/program.log" 2>/dev/null
  [ $status -eq 10 ] && fail "the installed program showed no window"
  [ $status -eq 11 ] && fail "the installed program's window lacks an icon size"
  fail "the installed program ended with status $status"
}
# The desktop entry's icon is the window's own, pixel for pixel, at every size.
for size in $sizes; do
  convert "$root/usr/share/icons/hicolor/${size}x${size}/apps/app.bryndlemar.png" -depth 8 "rgba:$work/package-$size.rgba"
  cmp -s "$work/package-$size.rgba" "$work/window-$size.rgba" || fail "the package's ${size}x${size} icon is not the window's"
done
echo "package: $(basename "$deb") checked"
