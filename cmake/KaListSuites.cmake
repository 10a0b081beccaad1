# Writes the test suites of a GoogleTest program, one a line, to OUTPUT.
#   cmake -D PROGRAM=path -D OUTPUT=file [-D EMULATOR=command] -P KaListSuites.cmake
# Runs after each link of a test program; the ctest entries are made from
# the list (KaSuiteTests.cmake.in).
execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${listing}${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line starts in column 0 and ends with a dot, perhaps followed by
  # the type parameter: "Typed/0.  # TypeParam = int".
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    string(APPEND suites "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(suites STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${listing}")
endif()
file(WRITE "${OUTPUT}.new" "${suites}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
