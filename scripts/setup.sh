#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent; run as root on a
# fresh Debian 12 machine. Never starts system services.
#   scripts/setup.sh          the build and the test suite (scripts/build.sh, scripts/test.sh)
#   scripts/setup.sh fuzz     also clang's libFuzzer (scripts/fuzz.sh, scripts/check.sh)
#   scripts/setup.sh bench    also the benchmark's reference relay and plot (bench/proxy_bench.py)
set -euo pipefail

PACKAGES=(
  # build (ninja, ccache and mold only make it quicker)
  build-essential cmake pkg-config ninja-build ccache mold
  libasio-dev libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libidn2-dev libgtest-dev googletest
  # test peers: provider mail servers, OAuth server, real mail clients, headless browser
  openssl ca-certificates curl python3 python3-aiosmtpd
  dovecot-core dovecot-pop3d dovecot-imapd dovecot-submissiond
  nodejs npm chromium
  msmtp fetchmail mpop getmail6 neomutt s-nail swaks isync
  # tray application and its tests under a virtual display
  libwxgtk3.2-dev gettext xvfb xauth xdotool imagemagick trayer x11-utils librsvg2-common
  # the Debian package and its checks
  dpkg-dev lintian desktop-file-utils
)
for group in "$@"; do
  case $group in
    # libFuzzer comes with clang's runtime libraries
    fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
    # the reference TLS relay, and the plot of the figures
    bench) PACKAGES+=(stunnel4 python3-matplotlib) ;;
    *) echo "usage: $0 [fuzz] [bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian on some machines; accept those as they are.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  # Keep package scripts from starting the system's dovecot on the standard ports, for this
  # install only: a policy left in place would keep every service of the machine from starting.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
