# Quicker builds where the tools are installed (scripts/setup.sh installs them); without them the
# build is the same, only slower.
#   ccache  keeps compiled objects outside the clone (~/.cache/ccache), shared by every clone and
#           build folder of this machine: paths are taken relative to the source folder, and the
#           build folder is not part of an object's key.
#   mold    links the test programs, each of which takes the whole engine, in a fraction of the time.
option(MAILVANE_CCACHE "Compile through ccache when it is installed" ON)
if(MAILVANE_CCACHE AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(MAILVANE_CCACHE_PROGRAM ccache)
  if(MAILVANE_CCACHE_PROGRAM)
    # Depend mode takes the headers from the compiler's dependency file instead of running the
    # preprocessor once more, which a miss would pay for. The two sloppiness settings let
    # precompiled headers be cached; the mtime ones, headers that were written just before the
    # compile that reads them (the precompiled header itself).
    set(CMAKE_CXX_COMPILER_LAUNCHER
        /usr/bin/env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${MAILVANE_CCACHE_PROGRAM})
  endif()
endif()

if(NOT WIN32)
  find_program(MAILVANE_MOLD_PROGRAM mold)
  if(MAILVANE_MOLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=mold MAILVANE_LINKS_WITH_MOLD)
    if(MAILVANE_LINKS_WITH_MOLD)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endif()

# The headers that nearly every file of the engine and its tests includes, parsed once per target
# family instead of once per file. Third-party and standard headers only: the project's own
# change too often to be worth it.
set(MAILVANE_ENGINE_PCH
  <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp> <asio/cancellation_signal.hpp>
  <asio/co_spawn.hpp> <asio/connect.hpp> <asio/detached.hpp> <asio/experimental/as_tuple.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/experimental/parallel_group.hpp>
  <asio/io_context.hpp> <asio/ip/tcp.hpp> <asio/post.hpp> <asio/read.hpp> <asio/read_until.hpp>
  <asio/ssl.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>
  <asio/write.hpp> <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <stdexcept> <string> <string_view> <system_error> <thread> <utility> <vector>)
# The same for the test programs, with GoogleTest.
set(MAILVANE_TEST_PCH ${MAILVANE_ENGINE_PCH} <gtest/gtest.h>)
