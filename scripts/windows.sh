#!/usr/bin/env bash
# Cross-builds the Windows program (x86_64, mingw-w64) on Debian 12.
#
# The libraries it needs are built once from Debian's source packages into a cache outside the
# clone, ${MAILVANE_WINDOWS_CACHE:-~/.cache/mailvane-windows}/<key>/prefix, where <key> names every
# pinned version: a new version builds into a new folder, an unchanged one is reused. Each library
# gets a stamp only after it is installed, so an interrupted run starts that library over and skips
# the ones already done. A stamp holds a fingerprint of its recipe (versions, hashes, compiler, build
# commands): editing a recipe rebuilds that library and the ones built on it, in the same folder.
# Then build-windows/ is configured and built with cmake/mingw-w64.cmake.
#
#   scripts/windows.sh              libraries (first run: about 20 minutes on 2 cores), then the program
#   scripts/windows.sh --deps-only  the libraries only
#   scripts/windows.sh --no-gui     without wxWidgets and libpng: the headless proxy only
#   scripts/windows.sh --no-tests   build only; by default the tests then run under Wine
# Each library's build log is <key>/logs/<name>.log; MAILVANE_WINDOWS_KEEP_BUILD=1 keeps its tree
# in <key>/build/ as well, which is otherwise removed once the library is installed.
#
# Linked statically into the Windows executables (their licences go with the installer):
#   OpenSSL 3.0        Apache License 2.0
#   libcurl 7.88.1     curl licence (MIT/X style)
#   wxWidgets 3.2      wxWindows Library Licence 3.1 (LGPL 2 with an exception that permits
#                      distributing statically linked binaries under the program's own terms)
#   libpng 1.6         libpng licence (PNG Reference Library License v2, permissive)
#   libidn2 2.3        LGPL 3+ or GPL 2+, with the parts of libunistring and gnulib it bundles
#                      (the same terms): the one copyleft library here. Shipping it linked in
#                      means offering what is needed to relink the program with a changed libidn2
#                      (the program's object files, or its source).
#   zlib 1.2           zlib licence (permissive)
#   PCRE2 (inside wxWidgets, for wxRegEx)  BSD licence
#   mingw-w64 runtime and winpthreads      ZPL 2.1 / MIT-style, permissive
#   libstdc++, libgcc                      GPL 3 with the GCC Runtime Library Exception
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

DEPS_ONLY=0
GUI=ON
RUN_TESTS=1
for arg in "$@"; do
  case $arg in
    --deps-only) DEPS_ONLY=1 ;;
    --no-gui) GUI=OFF ;;
    --no-tests) RUN_TESTS=0 ;;
    *) echo "usage: $0 [--deps-only] [--no-gui] [--no-tests]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  # cross compiler: the posix flavour, whose libstdc++ has std::thread and std::mutex
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  libz-mingw-w64-dev
  # fetching and building the libraries' sources
  dpkg-dev patch xz-utils make perl pkg-config util-linux
  # the program itself (ninja and ccache only make it quicker)
  cmake ninja-build ccache libasio-dev nlohmann-json3-dev gettext
  # running it and packaging it
  wine64 nsis
)
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Pinned sources -------------------------------------------------------------------------------
# From Debian's archive. The SHA-256 sums are checked here as well as by apt, so a changed archive
# cannot change what is built without a change to this file.

# The bookworm-security upload, taken as the upstream release alone: it carries all fixes up to
# 3.0.22, and Debian's own patches to it only adapt the Debian packaging.
OPENSSL_DEB=3.0.22-1~deb12u2
OPENSSL_VERSION=3.0.22
OPENSSL_ORIG=openssl_3.0.22.orig.tar.gz
OPENSSL_ORIG_SHA256=67ebca7e50d17383028045486653492195b83db95f8558709701bb47b5c1ef81

# With Debian's patches, most of which are the security fixes since 7.88.1. Each source package's
# *_SKIP_PATCHES are left out: they fit Debian's own packaging (its /usr layout, multiarch, other
# flavours) and would, for one, drop this prefix's -I and -L from curl-config.
CURL_DEB=7.88.1-10+deb12u15
CURL_VERSION=7.88.1
CURL_ORIG=curl_7.88.1.orig.tar.gz
CURL_ORIG_SHA256=cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7
CURL_DEBIAN=curl_7.88.1-10+deb12u15.debian.tar.xz
CURL_DEBIAN_SHA256=961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b
CURL_SKIP_PATCHES=(04_workaround_as_needed_bug.patch 08_enable-zsh.patch
  build-Divide-mit-krb5-gssapi-link-flags-between-LDFLAGS-a.patch 11_omit-directories-from-config.patch
  Remove-curl-s-LDFLAGS-from-curl-config-static-libs.patch Use-correct-path-when-loading-libnss-pem-ckbi-.so.patch
  90_gnutls.patch 99_nss.patch)

# The engine's address handling (IDNA2008 and UTS #46) calls libidn2. Debian has no patches to it.
# Without libunistring in the prefix it builds the parts of it that it needs from its own tree.
IDN2_DEB=2.3.3-1
IDN2_ORIG=libidn2_2.3.3.orig.tar.gz
IDN2_ORIG_SHA256=f3ac987522c00d33d44b323cae424e2cffcb4c63c6aa6cd1376edacbf1c36eb0
IDN2_DEBIAN=libidn2_2.3.3-1.debian.tar.xz
IDN2_DEBIAN_SHA256=b040c12276e1128394c2f84c97f7e45f340867fa9d0d0a0b9d8f043b1977db99

# bookworm's point release (deb12u5) rather than bookworm-security's deb12u6: the security
# archive serves the latter's upstream tarball but not its Debian patches.
PNG_DEB=1.6.39-2+deb12u5
PNG_VERSION=1.6.39
PNG_ORIG=libpng1.6_1.6.39.orig.tar.gz
PNG_ORIG_SHA256=a00e9d2f2f664186e4202db9299397f851aea71b36a35e74910b8820e380d441
PNG_DEBIAN=libpng1.6_1.6.39-2+deb12u5.debian.tar.xz
PNG_DEBIAN_SHA256=ab14906eda9fddf14cbb1e589b9ba7439c22e233dc3c5e3cf9356c9625565a82
PNG_SKIP_PATCHES=(libpng-config.patch)

# Debian's tarball lacks the bundled zlib, libpng, libjpeg, libtiff and expat: zlib and libpng
# come from this prefix, the others are left out.
WX_DEB=3.2.2+dfsg-2
WX_VERSION=3.2.2
WX_ORIG=wxwidgets3.2_3.2.2+dfsg.orig.tar.xz
WX_ORIG_SHA256=e825125ac61f68548a3faae0fd5b3fc5377c0538961f02ac7cc2f0eae4e4f3e4
WX_DEBIAN=wxwidgets3.2_3.2.2+dfsg-2.debian.tar.xz
WX_DEBIAN_SHA256=a419f5a599bc37f559b1ffe3cae9444c36c39e74ab66a786fcaeb2c119937e8b
WX_SKIP_PATCHES=(reproducible-build.patch warn-for-compiler-abi-mismatch.patch force-x11-for-wxgl.patch)

# zlib is Debian's mingw-w64 build (libz-mingw-w64-dev), copied into the prefix.
ZLIB_SYSROOT=/usr/x86_64-w64-mingw32
ZLIB_DEB=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
ZLIB_VERSION=${ZLIB_DEB%%+*}

# --- Toolchain and folders ------------------------------------------------------------------------
HOST=x86_64-w64-mingw32
BUILD_TRIPLET=$(gcc -dumpmachine)
CROSS_CC=$HOST-gcc-posix
CROSS_CXX=$HOST-g++-posix
GCC_MAJOR=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix | sed -E 's/^([0-9]+).*/\1/')
TOOLCHAIN_ID="$($CROSS_CXX --version | head -n1) / mingw-w64 $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
JOBS=$(nproc)

CACHE=${MAILVANE_WINDOWS_CACHE:-$HOME/.cache/mailvane-windows}
SOURCES=$CACHE/sources
KEY="deps-openssl-$OPENSSL_VERSION-curl-$CURL_DEB-idn2-$IDN2_DEB-png-$PNG_DEB-wx-$WX_DEB-zlib-$ZLIB_VERSION-gcc$GCC_MAJOR"
KEYDIR=$CACHE/$KEY
PREFIX=$KEYDIR/prefix
STAMPS=$KEYDIR/stamps
LOGS=$KEYDIR/logs
WORK=$KEYDIR/build
mkdir -p "$SOURCES" "$PREFIX/include" "$PREFIX/lib/pkgconfig" "$STAMPS" "$LOGS" "$WORK"

# One run at a time per cache folder: a second one waits rather than building over the first.
exec 9>"$KEYDIR/.lock"
if ! flock -n 9; then
  echo "windows: another run is building in $KEYDIR; waiting for it" >&2
  flock 9
fi

# Only the prefix's own packages may answer pkg-config, never the build machine's.
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH=""
unset PKG_CONFIG_SYSROOT_DIR CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS

say() { echo "windows: $*"; }

# --- Fetching -------------------------------------------------------------------------------------
has_deb_src() {
  grep -rqsE '^(deb-src[[:space:]]|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

# Adds deb-src entries for the archives the machine already uses, in a file of their own.
add_deb_src() {
  local file=/etc/apt/sources.list.d/mailvane-deb-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$file" >/dev/null
  else
    file=/etc/apt/sources.list.d/mailvane-deb-src.list
    grep -hE '^deb[[:space:]]' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee "$file" >/dev/null
  fi
  say "added $file"
}

source_known() { # package version
  # grep -c reads to the end: with -q, apt-cache could die of SIGPIPE and fail the pipeline.
  apt-cache showsrc "$1" 2>/dev/null | grep -cFx "Version: $2" >/dev/null
}

sha_ok() { # file sha256
  [[ -f $1 ]] && echo "$2  $1" | sha256sum --check --status
}

# fetch package version (file sha256)...: puts the files into $SOURCES, checked against their sums.
fetch() {
  local package=$1 version=$2
  shift 2
  local -a pairs=("$@")
  local i all=1
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    sha_ok "$SOURCES/${pairs[i]}" "${pairs[i + 1]}" || all=0
  done
  ((all)) && return 0

  if ! source_known "$package" "$version"; then
    has_deb_src || add_deb_src
    $SUDO apt-get update -qq
    source_known "$package" "$version" || {
      echo "windows: $package $version is not in the archive's source index" >&2
      exit 1
    }
  fi
  local tmp
  tmp=$(mktemp -d "$SOURCES/.fetch.XXXXXX")
  # apt checks each file against the signed index. Its exit status is not used: the security
  # archive has served some upstream tarballs without their .dsc, and the tarball is all we need.
  (cd "$tmp" && apt-get source --download-only -qq "$package=$version" >"$tmp.log" 2>&1) || true
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    local f=${pairs[i]} sum=${pairs[i + 1]}
    if ! sha_ok "$tmp/$f" "$sum"; then
      echo "windows: $f from $package $version is missing or its SHA-256 differs from the pinned one" >&2
      sed 's/^/  /' "$tmp.log" >&2
      rm -rf "$tmp" "$tmp.log"
      exit 1
    fi
    mv "$tmp/$f" "$SOURCES/$f"
  done
  rm -rf "$tmp" "$tmp.log"
  say "fetched $package $version"
}

# unpack dir orig [debian-tarball [patch-to-skip...]]: a fresh tree in $WORK/dir with Debian's
# patch series applied.
unpack() {
  local - # keeps the patch loop out of the build log's trace
  set +x
  local dir=$WORK/$1 orig=$2 debian=${3:-}
  shift 3 || shift $#
  rm -rf "$dir"
  mkdir -p "$dir"
  tar -xf "$SOURCES/$orig" -C "$dir" --strip-components=1
  [[ -n $debian ]] || return 0
  tar -xf "$SOURCES/$debian" -C "$dir"
  [[ -f $dir/debian/patches/series ]] || return 0
  local name level skip
  while read -r name level; do
    [[ -z $name || $name == \#* ]] && continue
    for skip in "$@"; do [[ $name == "$skip" ]] && continue 2; done
    patch -d "$dir" -s -f -N --no-backup-if-mismatch "${level:--p1}" <"$dir/debian/patches/$name"
  done <"$dir/debian/patches/series"
}

# --- Recipes --------------------------------------------------------------------------------------
# Each unpacks a fresh source tree, builds in it and installs into $PREFIX.

build_zlib() {
  cp "$ZLIB_SYSROOT/include/zlib.h" "$ZLIB_SYSROOT/include/zconf.h" "$PREFIX/include/"
  # The static library only: with the import library next to it, -lz would pick zlib1.dll.
  cp "$ZLIB_SYSROOT/lib/libz.a" "$PREFIX/lib/"
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $ZLIB_VERSION
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}

build_openssl() {
  unpack openssl "$OPENSSL_ORIG"
  cd "$WORK/openssl"
  # no-module builds the legacy provider into libcrypto; no-dso drops loading code at run time.
  ./Configure mingw64 no-shared no-module no-dso no-tests \
    --cross-compile-prefix=$HOST- CC=gcc-posix CXX=g++-posix --prefix="$PREFIX" --libdir=lib
  # The folders compiled in, openssl.cnf's above all, are OpenSSL's Windows default that only
  # administrators can write to. Left to Configure they would be this prefix, a path that any
  # user may create on C:, and --openssldir=C:/... would be taken as relative to the prefix on
  # this Linux machine. So they are set for the build only; the install goes into the prefix.
  local ssldir="C:/Program Files/Common Files/SSL"
  # The libraries and headers only; the openssl tool is not shipped.
  make -j"$JOBS" build_libs OPENSSLDIR="$ssldir" ENGINESDIR="$ssldir/engines-3" MODULESDIR="$ssldir/ossl-modules"
  make install_dev
}

build_curl() {
  unpack curl "$CURL_ORIG" "$CURL_DEBIAN" "${CURL_SKIP_PATCHES[@]}"
  cd "$WORK/curl"
  # configure asks pkg-config for OpenSSL's libraries without --static, which leaves out what
  # the static libcrypto needs from Windows (crypt32 for its certificate-store engine).
  local openssl_libs
  openssl_libs=$(pkg-config --static --libs-only-l openssl)
  # HTTP(S) only, for the OAuth requests. No CA bundle path: a path of the build machine means
  # nothing on Windows; the program asks for the Windows certificate store instead
  # (CURLSSLOPT_NATIVE_CA). OpenSSL's configuration is left to the program too.
  ./configure --build="$BUILD_TRIPLET" --host=$HOST --prefix="$PREFIX" \
    CC="$CROSS_CC" AR=$HOST-ar RANLIB=$HOST-ranlib RC=$HOST-windres \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" LIBS="$openssl_libs" \
    --disable-shared --enable-static --with-openssl="$PREFIX" --with-zlib="$PREFIX" \
    --disable-openssl-auto-load-config --without-ca-bundle --without-ca-path \
    --enable-http --enable-proxy --enable-ipv6 --enable-threaded-resolver \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp \
    --disable-gopher --disable-mqtt --disable-manual --disable-ntlm-wb --disable-sspi \
    --without-brotli --without-zstd --without-libpsl --without-libidn2 --without-winidn \
    --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 \
    --without-hyper --without-librtmp --without-libssh2 --without-libssh --without-wolfssh \
    --without-libgsasl --without-gssapi
  # The library, its headers, libcurl.pc and curl-config; not the curl tool.
  make -j"$JOBS" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA install-binSCRIPTS
}

build_idn2() {
  unpack idn2 "$IDN2_ORIG" "$IDN2_DEBIAN"
  cd "$WORK/idn2"
  ./configure --build="$BUILD_TRIPLET" --host=$HOST --prefix="$PREFIX" \
    CC="$CROSS_CC" AR=$HOST-ar RANLIB=$HOST-ranlib \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    --disable-shared --enable-static --disable-doc --disable-nls \
    --without-libiconv-prefix --without-libunistring-prefix
  # The library (with its share of libunistring and gnulib inside), idn2.h and libidn2.pc; not
  # the idn2 tool.
  make -j"$JOBS" -C gl
  make -j"$JOBS" -C unistring
  make -j"$JOBS" -C lib
  make -C lib install
  make install-pkgconfigDATA
}

build_png() {
  unpack png "$PNG_ORIG" "$PNG_DEBIAN" "${PNG_SKIP_PATCHES[@]}"
  cd "$WORK/png"
  ./configure --build="$BUILD_TRIPLET" --host=$HOST --prefix="$PREFIX" \
    CC="$CROSS_CC" AR=$HOST-ar RANLIB=$HOST-ranlib \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    --disable-shared --enable-static
  make -j"$JOBS"
  make install
}

# What the tray program uses (grep '#include <wx/' src tests/gui): the core and base libraries
# with the common controls and dialogs, the taskbar icon, notifications, wxPNGHandler for the
# embedded icon, translations, the single-instance check and the UI action simulator of the GUI
# tests. The separate libraries (html, xml, xrc, aui, ...) and the larger unused controls are off.
build_wx() {
  unpack wx "$WX_ORIG" "$WX_DEBIAN" "${WX_SKIP_PATCHES[@]}"
  cd "$WORK/wx"
  ./configure --build="$BUILD_TRIPLET" --host=$HOST --prefix="$PREFIX" \
    CC="$CROSS_CC" CXX="$CROSS_CXX" AR=$HOST-ar RANLIB=$HOST-ranlib WINDRES=$HOST-windres \
    CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    --with-msw --disable-shared --enable-unicode --disable-tests \
    --with-zlib=sys --with-libpng=sys --without-libjpeg --without-libtiff --without-expat \
    --without-liblzma --without-libcurl --without-opengl --without-libmspack \
    --with-regex=builtin \
    --disable-xrc --disable-html --disable-htmlhelp --disable-mshtmlhelp \
    --disable-aui --disable-propgrid --disable-ribbon --disable-richtext --disable-stc \
    --disable-webview --disable-mediactrl --disable-debugreport \
    --disable-sockets --disable-webrequest --disable-protocols --disable-url --disable-fs_inet \
    --disable-grid --disable-dataviewctrl --disable-treelist
  make -j"$JOBS"
  make install
}

# --- Building -------------------------------------------------------------------------------------
ORDER=(zlib openssl curl idn2)
[[ $GUI == ON ]] && ORDER+=(png wx)
declare -A AFTER=([zlib]="" [openssl]="" [curl]="openssl zlib" [idn2]="" [png]="zlib" [wx]="png zlib")
declare -A VERSION_OF=(
  [zlib]="$ZLIB_DEB" [openssl]="$OPENSSL_DEB $OPENSSL_ORIG_SHA256"
  [curl]="$CURL_DEB $CURL_ORIG_SHA256 $CURL_DEBIAN_SHA256 ${CURL_SKIP_PATCHES[*]}"
  [idn2]="$IDN2_DEB $IDN2_ORIG_SHA256 $IDN2_DEBIAN_SHA256"
  [png]="$PNG_DEB $PNG_ORIG_SHA256 $PNG_DEBIAN_SHA256 ${PNG_SKIP_PATCHES[*]}"
  [wx]="$WX_DEB $WX_ORIG_SHA256 $WX_DEBIAN_SHA256 ${WX_SKIP_PATCHES[*]}"
)

fingerprint() {
  local dep
  {
    echo "$TOOLCHAIN_ID"
    echo "${VERSION_OF[$1]}"
    declare -f "build_$1" unpack
    for dep in ${AFTER[$1]}; do cat "$STAMPS/$dep"; done
  } | sha256sum | cut -d' ' -f1
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

fetch openssl "$OPENSSL_DEB" "$OPENSSL_ORIG" "$OPENSSL_ORIG_SHA256"
fetch curl "$CURL_DEB" "$CURL_ORIG" "$CURL_ORIG_SHA256" "$CURL_DEBIAN" "$CURL_DEBIAN_SHA256"
fetch libidn2 "$IDN2_DEB" "$IDN2_ORIG" "$IDN2_ORIG_SHA256" "$IDN2_DEBIAN" "$IDN2_DEBIAN_SHA256"
if [[ $GUI == ON ]]; then
  fetch libpng1.6 "$PNG_DEB" "$PNG_ORIG" "$PNG_ORIG_SHA256" "$PNG_DEBIAN" "$PNG_DEBIAN_SHA256"
  fetch wxwidgets3.2 "$WX_DEB" "$WX_ORIG" "$WX_ORIG_SHA256" "$WX_DEBIAN" "$WX_DEBIAN_SHA256"
fi

for dep in "${ORDER[@]}"; do
  want=$(fingerprint "$dep")
  if [[ -f $STAMPS/$dep && $(<"$STAMPS/$dep") == "$want" ]]; then
    continue
  fi
  rm -f "$STAMPS/$dep"
  say "building $dep (log: $LOGS/$dep.log)"
  start=$SECONDS
  # Not as an if's condition: there, bash would ignore set -e inside the recipe.
  set +e
  (set -ex; "build_$dep") >"$LOGS/$dep.log" 2>&1
  status=$?
  set -e
  if ((status)); then
    echo "windows: building $dep failed; the end of $LOGS/$dep.log:" >&2
    tail -n 40 "$LOGS/$dep.log" >&2
    exit 1
  fi
  took=$((SECONDS - start))
  [[ ${MAILVANE_WINDOWS_KEEP_BUILD:-0} == 1 ]] || rm -rf "${WORK:?}/$dep"
  echo "$want" >"$STAMPS/$dep"
  line="$(date -u +%FT%TZ) $dep ${VERSION_OF[$dep]%% *} built in $(minutes $took) with -j$JOBS"
  echo "$line" >>"$KEYDIR/build-times.log"
  say "$line"
done
# A fixed name for the newest prefix, for looking at it by hand; this script passes the exact one.
ln -sfn "$KEY" "$CACHE/current"
for other in "$CACHE"/deps-*; do
  [[ $other == "$KEYDIR" ]] || say "unused here, remove if no other clone needs it: $other"
done
say "libraries ready in $PREFIX"

# --- The program ----------------------------------------------------------------------------------
((DEPS_ONLY)) && exit 0
if [[ ! -f cmake/mingw-w64.cmake ]]; then
  echo "windows: cmake/mingw-w64.cmake is missing; the libraries are ready, the program is not built" >&2
  exit 1
fi
MAILVANE_WINDOWS_PREFIX=$PREFIX MAILVANE_GUI=$GUI bash scripts/configure.sh windows
cmake --build build-windows -j"$JOBS"
say "built in $REPO/build-windows"
# The installer holds the tray program: only with the GUI.
[[ $GUI == ON ]] && bash scripts/windows_installer.sh

# --- The tests under Wine ---------------------------------------------------------------------------
# The engine's unit tests, then vaneproxy.exe against the test peers (tests/windows/wine_e2e.py).
((RUN_TESTS)) || exit 0
bash scripts/setup.sh  # the test peers (Dovecot, the OAuth server's Node), Xvfb for the installer's test
(cd build-windows && ctest -j"$JOBS" --output-on-failure --timeout 600)
say "the Windows tests passed under Wine"
