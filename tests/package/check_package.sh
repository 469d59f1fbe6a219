#!/usr/bin/env bash
# The Debian package as a user meets it: built with CPack from the build tree, its file list,
# lintian without errors, and an install with dpkg into an empty root, from which the installed
# headless proxy serves and stops on SIGTERM, the tray program speaks German from its installed
# catalog, and the autostart command switches the start at login on and off.
#
#     check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]+"${pids[@]}"}"; do
    kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cpack"
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack did not build the package"; }
debs=("$work"/out/mailvane_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one mailvane_*.deb, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}\nDepends: ${Depends}\n' "$deb"

step "file list"
# Files and links, not directories: "path" or "path -> target".
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\./, ""); print }' \
  | LC_ALL=C sort >"$work/files.txt"
diff -u "$here/files.txt" "$work/files.txt" || fail "the package's file list differs from tests/package/files.txt"
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libwxgtk3.2 libcurl4 libssl3; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib (shared-library dependencies): $depends"
done

# apt would resolve every dependency on this machine (a simulation: nothing is installed).
apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install the package"; }

step "menu entry"
dpkg-deb -x "$deb" "$work/contents"
desktop-file-validate "$work/contents/usr/share/applications/mailvane.desktop" \
  "$work/contents/usr/share/mailvane/autostart/mailvane.desktop" || fail "desktop entries are not valid"

step "lintian"
lintian --fail-on error --display-level '>=warning' --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian.txt" \
  || fail "lintian reports errors"

step "install into an empty root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The root holds nothing else, so the dependencies are met by this machine's libraries.
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg did not install the package"; }
dpkg --root="$root" -s mailvane | grep -qx 'Status: install ok installed' || fail "mailvane is not installed"

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

step "installed vaneproxy serves and stops on SIGTERM"
home=$work/home-proxy
mkdir -p "$home"
smtp_port=$(free_port) pop_port=$(free_port)
HOME=$home "$root/usr/bin/vaneproxy" --version --smtp_port "$smtp_port" --pop_port "$pop_port" \
  >"$work/proxy.log" 2>&1 &
proxy=$!
pids+=("$proxy")
for _ in $(seq 100); do
  listening "$smtp_port" && listening "$pop_port" && break
  kill -0 "$proxy" 2>/dev/null || break
  sleep 0.1
done
listening "$smtp_port" && listening "$pop_port" \
  || { cat "$work/proxy.log"; fail "the installed vaneproxy does not listen on $smtp_port and $pop_port"; }
kill -TERM "$proxy"
status=0
wait "$proxy" || status=$?
[[ $status -eq 0 ]] || { cat "$work/proxy.log"; fail "vaneproxy ended with status $status after SIGTERM"; }

step "installed tray program finds its German catalog"
exec 4>"$work/display"
Xvfb -displayfd 4 -screen 0 800x600x24 -nolisten tcp 2>/dev/null &
pids+=("$!")
exec 4>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
display=:$(head -n1 "$work/display")
# A damaged settings file stops the start with a message on standard error (and in a box), in
# the user's language.
start_with_damaged_settings() {  # OUTPUT_FILE
  local home=$work/home-tray
  mkdir -p "$home/.local/share/Mailvane"
  echo '{' >"$home/.local/share/Mailvane/mailvane_ini.json"
  env -u XDG_RUNTIME_DIR -u LC_ALL -u LC_MESSAGES -u LANG HOME="$home" DISPLAY="$display" LANGUAGE=de \
    GSETTINGS_BACKEND=memory "$root/usr/bin/mailvane" >"$1" 2>&1 &
  local tray=$!
  pids+=("$tray")
  for _ in $(seq 150); do
    grep -q 'Settings file' "$1" && break
    kill -0 "$tray" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$tray" 2>/dev/null || true
  wait "$tray" 2>/dev/null || true
}
start_with_damaged_settings "$work/tray.log"
grep -q 'Mailvane kann nicht starten: Settings file' "$work/tray.log" \
  || { cat "$work/tray.log"; fail "the installed tray program did not speak German"; }
# Without the installed catalogs the same start is English: the German came from them.
mv "$root/usr/lib/mailvane/locale" "$work/locale.moved"
start_with_damaged_settings "$work/tray-en.log"
mv "$work/locale.moved" "$root/usr/lib/mailvane/locale"
grep -q 'Mailvane cannot start: Settings file' "$work/tray-en.log" \
  || { cat "$work/tray-en.log"; fail "without its catalogs the tray program did not fall back to English"; }

step "autostart switches on and off"
config=$work/config
out=$(XDG_CONFIG_HOME=$config "$root/usr/bin/mailvane-autostart" on)
cmp "$config/autostart/mailvane.desktop" "$root/usr/share/mailvane/autostart/mailvane.desktop" \
  || fail "autostart on did not copy the entry: $out"
grep -qx 'Exec=mailvane' "$config/autostart/mailvane.desktop" || fail "the autostart entry does not start mailvane"
[[ $(XDG_CONFIG_HOME=$config "$root/usr/bin/mailvane-autostart" status) == on ]] || fail "status is not on"
XDG_CONFIG_HOME=$config "$root/usr/bin/mailvane-autostart" off >/dev/null
[[ ! -e $config/autostart/mailvane.desktop ]] || fail "autostart off left the entry"
[[ $(XDG_CONFIG_HOME=$config "$root/usr/bin/mailvane-autostart" status) == off ]] || fail "status is not off"

echo "package checks passed: $(basename "$deb")"
