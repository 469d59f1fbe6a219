# Cross-compiling for 64-bit Windows with Debian's mingw-w64, its posix flavour (whose libstdc++
# has std::thread and std::mutex on winpthreads).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DMAILVANE_WINDOWS_PREFIX=<prefix of the Windows libraries, see scripts/windows.sh>
#
# MAILVANE_WINDOWS_PREFIX may list several prefixes; without it CMAKE_PREFIX_PATH is taken. Only
# the prefixes and mingw-w64's own folder answer searches for libraries, headers and packages,
# never the build machine's /usr: its Linux libraries and headers would be found first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MAILVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MAILVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MAILVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MAILVANE_MINGW_TRIPLET}-windres)

if(NOT MAILVANE_WINDOWS_PREFIX AND CMAKE_PREFIX_PATH)
  set(MAILVANE_WINDOWS_PREFIX ${CMAKE_PREFIX_PATH})
endif()
set(MAILVANE_WINDOWS_PREFIX "${MAILVANE_WINDOWS_PREFIX}" CACHE STRING
    "Prefixes of the libraries built for Windows (include/, lib/, lib/pkgconfig/)")
# try_compile runs this file again in a project of its own, which sees only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MAILVANE_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${MAILVANE_MINGW_TRIPLET} ${MAILVANE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config likewise: the prefixes' .pc files only, with their paths as written.
set(_mailvane_pc_dirs)
foreach(prefix IN LISTS MAILVANE_WINDOWS_PREFIX)
  list(APPEND _mailvane_pc_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _mailvane_pc_dirs "${_mailvane_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_mailvane_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Static libraries only, as the Windows program links everything in.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
