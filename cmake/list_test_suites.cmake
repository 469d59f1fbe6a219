# Included by CTest (see test_suites.cmake) with PROGRAM, EMULATOR, OUTPUT, LABEL and TIMEOUT:
# adds a test per suite of the GoogleTest program PROGRAM, from the list in OUTPUT, which is
# made again whenever the program is newer.
if(NOT EXISTS "${PROGRAM}")
  add_test(${LABEL}_NOT_BUILT ${LABEL}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS "${OUTPUT}" OR "${PROGRAM}" IS_NEWER_THAN "${OUTPUT}")
  execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    # A suite's line starts in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ...");
    # its cases follow, indented.
    if(line MATCHES "^([^ #][^ ]*)\\.")
      string(APPEND script "${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(script STREQUAL "")
    message(FATAL_ERROR "${PROGRAM} lists no test suite")
  endif()
  file(WRITE "${OUTPUT}" "${script}")
endif()
file(STRINGS "${OUTPUT}" suites)
foreach(suite IN LISTS suites)
  add_test("${suite}" ${EMULATOR} "${PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES TIMEOUT ${TIMEOUT} LABELS ${LABEL})
endforeach()
