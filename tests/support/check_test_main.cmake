# Checks the exit codes of the test programs' main function: a run whose
# every test skipped exits with SKIP_CODE (which ctest reports as a skip), a
# run in which a test passed exits with 0, a failure with 1.
#   cmake -D PROGRAM=path -D SKIP_CODE=n [-D EMULATOR=command] -P check_test_main.cmake
set(cases "AllSkip=${SKIP_CODE}" "PassAndSkip=0" "FailAndSkip=1" "AllPass=0")
set(wrong "")
foreach(case IN LISTS cases)
  string(REPLACE "=" ";" parts "${case}")
  list(GET parts 0 suite)
  list(GET parts 1 expected)
  execute_process(COMMAND ${EMULATOR} ${PROGRAM} --gtest_brief=1 "--gtest_filter=${suite}.*"
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE code)
  if(NOT code STREQUAL expected)
    string(APPEND wrong "  ${suite}: exit code ${code}, expected ${expected}\n")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "the test main function reports outcomes wrongly:\n${wrong}")
endif()
