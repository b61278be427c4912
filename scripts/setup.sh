#!/bin/sh
# Installs what building and testing need on Debian 12: system packages (only the missing ones,
# as root or through sudo) and the npm packages pinned by the lock files.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

packages="build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libayatana-appindicator3-dev libsecret-1-dev
  libdbus-1-dev libsodium-dev libssl-dev libbrotli-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libx11-dev libxext-dev libxtst-dev clang-16 libclang-rt-16-dev llvm-16
  xvfb xauth dbus dbus-x11 dbus-user-session gnome-keyring libsecret-tools at-spi2-core
  webkit2gtk-driver xclip xdotool imagemagick poppler-utils iproute2 zbar-tools fonts-dejavu-core minisign ibus
  gstreamer1.0-plugins-good gstreamer1.0-libav"

missing=""
for package in $packages; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing="$missing $package"
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
fi
if [ -n "$missing" ]; then
  echo "setup: installing$missing"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # shellcheck disable=SC2086
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "setup: Node.js 20 or later is needed (found $(node --version))" >&2
  exit 1
fi

# npm ci only when the lock file changed since the last install.
install_npm() {
  dir=$1
  shift
  stamp="$dir/node_modules/.bryndlemar-lock"
  if [ -f "$stamp" ] && cmp -s "$dir/package-lock.json" "$stamp"; then return; fi
  echo "setup: npm ci in ${dir#"$root"/}"
  # --prefer-offline: a package already in npm's cache is taken from it without asking the registry
  # whether it changed (the lock file pins it by its hash).
  (cd "$dir" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error "$@")
  cp "$dir/package-lock.json" "$stamp"
}
install_npm "$root/third_party/sqlcipher" --ignore-scripts
install_npm "$root/web"

# IBus's GTK module, for the whole-program tests that type through IBus, is kept under build/ with a
# module list of its own that only those tests name (GTK_IM_MODULE_FILE): installed where GTK looks
# for modules, it would become the input method of every GTK program on the machine.
ibus_modules="$root/build/ibus"
if [ ! -s "$ibus_modules/immodules.cache" ]; then
  echo "setup: IBus's GTK module for the tests, in build/ibus"
  unpacked=$(mktemp -d)
  chmod 755 "$unpacked"
  (cd "$unpacked" && { apt-get download ibus-gtk3 >/dev/null 2>&1 || {
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq && apt-get download ibus-gtk3 >/dev/null 2>&1
  }; } && dpkg-deb -x ibus-gtk3_*.deb tree)
  module=$(find "$unpacked/tree" -name im-ibus.so -path '*gtk-3.0*' | head -n 1)
  query=$(ls /usr/lib/*/libgtk-3-0/gtk-query-immodules-3.0 2>/dev/null | head -n 1)
  if [ -z "$module" ] || [ -z "$query" ]; then
    echo "setup: IBus's GTK module could not be fetched or listed" >&2
    rm -rf "$unpacked"
    exit 1
  fi
  mkdir -p "$ibus_modules"
  cp "$module" "$ibus_modules/im-ibus.so"
  "$query" "$ibus_modules/im-ibus.so" >"$ibus_modules/immodules.cache"
  rm -rf "$unpacked"
fi
