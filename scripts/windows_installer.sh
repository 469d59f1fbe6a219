#!/usr/bin/env bash
# Makes the Windows installer, build-windows/mailvane-<version>-setup.exe, from a built
# build-windows/ (scripts/windows.sh). Stages what gets installed in build-windows/installer-stage
# (remade on every run, so the result depends only on its inputs): the programs stripped (the
# build folder's own files keep their symbols for debugging), the German catalog, the icon, the
# guide and the third-party notices with the full licence texts, which are taken from the libraries'
# source tarballs in the same cache scripts/windows.sh fetched them into. Then runs makensis.
#
#   scripts/windows_installer.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
BUILD=$(realpath "${1:-build-windows}")
CACHE=${MAILVANE_WINDOWS_CACHE:-$HOME/.cache/mailvane-windows}
SOURCES=$CACHE/sources
STRIP=x86_64-w64-mingw32-strip

say() { echo "windows_installer: $*"; }
die() { echo "windows_installer: $*" >&2; exit 1; }

command -v makensis >/dev/null || die "makensis is missing (apt-get install nsis)"
command -v "$STRIP" >/dev/null || die "$STRIP is missing (apt-get install binutils-mingw-w64-x86-64)"
for f in mailvane.exe vaneproxy.exe locale/de/LC_MESSAGES/mailvane.mo; do
  [[ -f $BUILD/$f ]] || die "$BUILD/$f is missing: build it with scripts/windows.sh first"
done

# The project's version, as CMake reads it.
VERSION=$(sed -nE 's/^project\(mailvane VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[[ -n $VERSION ]] || die "no project version in CMakeLists.txt"

STAGE=$BUILD/installer-stage
rm -rf "$STAGE"
mkdir -p "$STAGE/locale/de/LC_MESSAGES"

"$STRIP" -o "$STAGE/mailvane.exe" "$BUILD/mailvane.exe"
"$STRIP" -o "$STAGE/vaneproxy.exe" "$BUILD/vaneproxy.exe"
cp "$BUILD/locale/de/LC_MESSAGES/mailvane.mo" "$STAGE/locale/de/LC_MESSAGES/"
cp data/mailvane.ico "$STAGE/"

# Text files get Windows line ends: older Notepads show a file with bare LFs as one long line.
crlf() { sed 's/\r$//; s/$/\r/'; }
crlf <docs/guide.md >"$STAGE/guide.txt"

# --- Third-party notices --------------------------------------------------------------------------
# tarball_file tarball member: prints one file of a source tarball.
tarball_file() {
  [[ -f $SOURCES/$1 ]] || die "$SOURCES/$1 is missing: scripts/windows.sh --deps-only fetches it"
  tar -xOf "$SOURCES/$1" "$2" || die "$2 is not in $1"
}
# section title: a heading between the texts.
section() {
  printf '\n\n'
  printf '=%.0s' {1..78}
  printf '\n%s\n' "$1"
  printf '=%.0s' {1..78}
  printf '\n\n'
}
# The zlib licence is the comment at the top of zlib.h (Debian's mingw-w64 build has no tarball here).
zlib_licence() {
  sed -n '/^  Copyright (C)/,/^\*\//p' /usr/x86_64-w64-mingw32/include/zlib.h | sed '$d'
}
# The GCC Runtime Library Exception, from the cross compiler's copyright file.
gcc_exception() {
  sed -n '/^GCC RUNTIME LIBRARY EXCEPTION/,/^requirements of the license of GCC\./p' /usr/share/doc/gcc-mingw-w64-base/copyright
}
{
  cat packaging/windows/THIRD-PARTY.txt
  section "Mailvane, and the header libraries compiled into it (Asio: BSL-1.0; JSON for Modern C++: Expat)"
  cat packaging/copyright
  section "OpenSSL 3.0.22: LICENSE.txt"
  tarball_file openssl_3.0.22.orig.tar.gz openssl-3.0.22/LICENSE.txt
  section "libcurl 7.88.1: COPYING"
  tarball_file curl_7.88.1.orig.tar.gz curl-7.88.1/COPYING
  section "wxWidgets 3.2.2: docs/licence.txt (wxWindows Library Licence 3.1)"
  tarball_file wxwidgets3.2_3.2.2+dfsg.orig.tar.xz wxWidgets-3.2.2/docs/licence.txt
  section "wxWidgets 3.2.2: docs/lgpl.txt (GNU Library General Public License 2, which that licence amends)"
  tarball_file wxwidgets3.2_3.2.2+dfsg.orig.tar.xz wxWidgets-3.2.2/docs/lgpl.txt
  section "PCRE2 10.37 (inside wxWidgets): LICENCE"
  tarball_file wxwidgets3.2_3.2.2+dfsg.orig.tar.xz wxWidgets-3.2.2/3rdparty/pcre/LICENCE
  section "libpng 1.6.39: LICENSE"
  tarball_file libpng1.6_1.6.39.orig.tar.gz libpng-1.6.39/LICENSE
  section "libidn2 2.3.3: COPYING.LESSERv3 (GNU Lesser General Public License 3)"
  tarball_file libidn2_2.3.3.orig.tar.gz libidn2-2.3.3/COPYING.LESSERv3
  section "libidn2 2.3.3: COPYING (GNU General Public License 3, on which the LGPL 3 builds; also the licence of libstdc++ and libgcc)"
  tarball_file libidn2_2.3.3.orig.tar.gz libidn2-2.3.3/COPYING
  section "libidn2 2.3.3: COPYINGv2 (GNU General Public License 2, the other choice libidn2 offers)"
  tarball_file libidn2_2.3.3.orig.tar.gz libidn2-2.3.3/COPYINGv2
  section "libidn2 2.3.3: COPYING.unicode (Unicode data files)"
  tarball_file libidn2_2.3.3.orig.tar.gz libidn2-2.3.3/COPYING.unicode
  section "zlib 1.2.13: zlib licence"
  zlib_licence
  section "libstdc++ and libgcc (GCC 12): GCC Runtime Library Exception 3.1"
  gcc_exception
  section "mingw-w64 runtime and winpthreads 10.0.0: Debian's copyright file"
  cat /usr/share/doc/mingw-w64-x86-64-dev/copyright
} | crlf >"$STAGE/THIRD-PARTY.body"
# A UTF-8 byte order mark: without one the licence page of a Unicode installer reads the file in
# the system's code page.
{ printf '\xef\xbb\xbf'; cat "$STAGE/THIRD-PARTY.body"; } >"$STAGE/THIRD-PARTY.txt"
rm "$STAGE/THIRD-PARTY.body"

OUT=$BUILD/mailvane-$VERSION-setup.exe
say "makensis $VERSION -> $OUT"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DOUTFILE="$OUT" \
  "$REPO/packaging/windows/mailvane.nsi"
say "made $OUT ($(du -h "$OUT" | cut -f1))"
