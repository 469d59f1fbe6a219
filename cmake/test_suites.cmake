# One CTest test per GoogleTest suite (rather than per case, as gtest_discover_tests makes them):
# a suite that starts real peers (the OAuth server, Dovecot, Xvfb) in SetUpTestSuite then starts
# them once, not once per case, and CTest still runs the suites in parallel.
#
#   mailvane_test_suites(TARGET [TIMEOUT seconds])
#
# When CTest starts, a program built since its suites were last listed lists them again
# (--gtest_list_tests, through the cross-compiling emulator where there is one), and each suite
# becomes a test "<suite>" that runs "--gtest_filter=<suite>.*", labelled with the program's name
# (scripts/check.sh picks programs by label). A program not built yet is one test that says so.
set(MAILVANE_LIST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/list_test_suites.cmake)

function(mailvane_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "")
  if(NOT arg_TIMEOUT)
    # For a whole suite, under the sanitizers' slowdown too.
    set(arg_TIMEOUT 600)
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(EMULATOR [==[${CMAKE_CROSSCOMPILING_EMULATOR}]==])
set(OUTPUT [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(LABEL ${target})
set(TIMEOUT ${arg_TIMEOUT})
include([==[${MAILVANE_LIST_SUITES_SCRIPT}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
