# Helpers shared by the library, test, benchmark and fuzz targets.

# Collects the library sources of the given folders: every .cpp that is not a
# test, benchmark or fuzz target.
function(ka_glob_sources out)
  set(sources)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(FILTER found EXCLUDE REGEX "_(test|benchmark|fuzz)\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# --- Test programs ------------------------------------------------------------
#
# One GoogleTest program per folder (or subsystem), built from all of its
# *_test.cpp files, and one ctest entry per test suite, named
# <file>.<Suite> after the file that holds the suite, so that a failure still
# says where it is. Each entry runs the program with --gtest_filter=Suite.*;
# suites therefore never share a process.
#
# The suites are listed by the program itself after each link (so every test
# it holds gets an entry), and the entries are made when ctest starts, which
# lets a stage run the same build under another tool:
#   KA_TEST_WRAPPER        a command put in front of every test program
#                          (valgrind), split like a shell command line
#   KA_TEST_TIMEOUT_SCALE  multiplies every timeout (default: the build's own)
#   KA_TEST_EXCLUDE        gtest patterns, ':'-separated, left out of each entry
#   KA_TEST_RESULTS_DIR    where each entry writes its gtest XML report
#                          (default <build>/test-results)
# A program whose every test skipped exits with 77, which ctest reports as a
# skip; a mixed entry counts as passed, and its skips are in the XML reports.
#
# Labels: "threads" marks the suites of files that start threads (found in
# the source, or named with ka_test_file_labels); ThreadSanitizer runs those.

set(KA_TEST_SKIP_CODE 77)
set(KA_TEST_TIMEOUT_SECONDS 30 CACHE STRING "Default ctest timeout of one test suite, natively")
option(KA_TEST_THREADS_ONLY "Build only the tests that start threads (for ThreadSanitizer)" OFF)

# How much slower the tests of this build run than natively.
if(NOT DEFINED KA_TEST_TIMEOUT_SCALE)
  set(ka_scale 1)
  if(KA_SANITIZE MATCHES "thread")
    set(ka_scale 8)
  elseif(KA_SANITIZE)
    set(ka_scale 4)
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    math(EXPR ka_scale "${ka_scale} * 6")
  endif()
  set(KA_TEST_TIMEOUT_SCALE ${ka_scale} CACHE STRING "Timeout factor of this build's tests")
endif()

set(KA_SUITE_LISTER ${CMAKE_CURRENT_LIST_DIR}/KaListSuites.cmake)
set(KA_SUITE_INCLUDE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/KaSuiteTests.cmake.in)

# Labels given to the suites of one test file, beyond those found in it:
#   ka_test_file_labels(store/store_concurrent_test.cpp threads)
function(ka_test_file_labels file)
  set_property(GLOBAL APPEND PROPERTY KA_TEST_LABELS_${file} ${ARGN})
endfunction()

# The native timeout, in seconds, of each suite of one test file.
function(ka_test_file_timeout file seconds)
  set_property(GLOBAL PROPERTY KA_TEST_TIMEOUT_${file} ${seconds})
endfunction()

# The suite names a test file defines, read from its TEST*(Suite, ...) lines.
function(ka_suites_of_file out file)
  file(STRINGS ${file} lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
  set(suites)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# True where a line of `file` matches `regex`.
function(ka_file_has_line out file regex)
  file(STRINGS ${file} hits REGEX "${regex}")
  if(hits)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# A file that defines C functions for the whole process (realloc,
# __asan_default_options) gets a program of its own, so that what it
# replaces does not reach the other files' tests.
set(KA_REPLACES_PROCESS_FUNCTIONS "^extern \"C\"[^;]*[)][ \t]*{")
# The suites of a file that starts threads are labelled "threads".
set(KA_STARTS_THREADS "std::thread|std::jthread|std::async|pthread_create")

option(KA_TEST_PRECOMPILED_HEADER "Compile GoogleTest's header once for all test programs" ON)

# GoogleTest's header is a large part of every test file's compile time: the
# first test program precompiles it, and the others reuse that (the flags of
# all test programs are the same). -Winvalid-pch, which CMake adds, turns a
# header that does not fit into an error here.
function(ka_use_test_precompiled_header target)
  if(NOT KA_TEST_PRECOMPILED_HEADER)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY KA_TEST_PRECOMPILED_HEADER_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
    set_property(GLOBAL PROPERTY KA_TEST_PRECOMPILED_HEADER_OWNER ${target})
  endif()
endfunction()

# ka_add_test_program(NAME program SOURCES file... [LIBRARIES lib...]
#                     [INCLUDES dir...] [ALIAS_PREFIX prefix])
# Makes one test program of the given *_test.cpp files. Each file's stem
# (with ALIAS_PREFIX in front) also names a target that builds the program,
# and the entries of its suites.
function(ka_add_test_program)
  cmake_parse_arguments(arg "" "NAME;ALIAS_PREFIX" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  set(name ${arg_NAME})
  set(sources)
  set(suite_files)    # Suite=file stem, for the entries' names
  set(suite_labels)   # Suite=label
  set(suite_timeouts) # Suite=seconds
  set(has_threads FALSE)
  foreach(source ${arg_SOURCES})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    ka_file_has_line(threads ${source} "${KA_STARTS_THREADS}")
    get_property(labels GLOBAL PROPERTY KA_TEST_LABELS_${relative})
    if(threads)
      list(APPEND labels threads)
    endif()
    if("threads" IN_LIST labels)
      set(has_threads TRUE)
    elseif(KA_TEST_THREADS_ONLY)
      continue()
    endif()
    list(APPEND sources ${source})
    get_filename_component(stem ${source} NAME_WE)
    get_property(timeout GLOBAL PROPERTY KA_TEST_TIMEOUT_${relative})
    ka_suites_of_file(suites ${source})
    foreach(suite ${suites})
      list(APPEND suite_files "${suite}=${arg_ALIAS_PREFIX}${stem}")
      foreach(label ${labels})
        list(APPEND suite_labels "${suite}=${label}")
      endforeach()
      if(timeout)
        list(APPEND suite_timeouts "${suite}=${timeout}")
      endif()
    endforeach()
    if(NOT TARGET ${arg_ALIAS_PREFIX}${stem} AND NOT name STREQUAL "${arg_ALIAS_PREFIX}${stem}")
      add_custom_target(${arg_ALIAS_PREFIX}${stem})
      add_dependencies(${arg_ALIAS_PREFIX}${stem} ${name})
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()

  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  ka_use_test_precompiled_header(${name})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} ka_test_main GTest::gtest)
  add_dependencies(ka_tests ${name})
  if(has_threads)
    add_dependencies(ka_thread_tests ${name})
  endif()

  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}.suites)
  set(emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "PROGRAM=$<TARGET_FILE:${name}>" -D "OUTPUT=${list_file}"
            -D "EMULATOR=${emulator}" -P ${KA_SUITE_LISTER}
    COMMAND_EXPAND_LISTS VERBATIM)

  set(KA_PROGRAM_NAME ${name})
  set(KA_LIST_FILE ${list_file})
  set(KA_SOURCE_DIR ${PROJECT_SOURCE_DIR})
  set(KA_BINARY_DIR ${CMAKE_BINARY_DIR})
  set(KA_THREADS_ONLY ${KA_TEST_THREADS_ONLY})
  set(include_in ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake.in)
  configure_file(${KA_SUITE_INCLUDE_TEMPLATE} ${include_in} @ONLY)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  file(GENERATE OUTPUT ${include_file} INPUT ${include_in})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# The tests of the given folders: one program per folder, named after it
# (tav/osdep -> tav_osdep_tests), and one per file that replaces functions
# for the whole process, named after the file. Tests link the static archives, so they can
# reach the library's internals; tests of the shipped object live in
# tests/abi.
function(ka_add_unit_tests)
  foreach(dir ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
    if(NOT tests)
      continue()
    endif()
    set(shared)
    foreach(test ${tests})
      ka_file_has_line(own ${test} "${KA_REPLACES_PROCESS_FUNCTIONS}")
      if(own)
        get_filename_component(stem ${test} NAME_WE)
        ka_add_test_program(NAME ${stem} SOURCES ${test}
          LIBRARIES kastore katav ka_test_support OpenSSL::SSL OpenSSL::Crypto)
      else()
        list(APPEND shared ${test})
      endif()
    endforeach()
    if(NOT shared)
      continue()
    endif()
    string(REPLACE "/" "_" program ${dir})
    ka_add_test_program(NAME ${program}_tests SOURCES ${shared}
      LIBRARIES kastore katav ka_test_support OpenSSL::SSL OpenSSL::Crypto)
  endforeach()
endfunction()

# ka_add_launched_test(NAME name [TIMEOUT seconds] [LAUNCHER word...]
#                      COMMAND program argument...)
# A test whose program runs under the emulator of a cross build and under
# KA_TEST_WRAPPER, both put between LAUNCHER (a script that starts the rest
# of its command line) and the program.
function(ka_add_launched_test)
  cmake_parse_arguments(arg "" "NAME;TIMEOUT" "LAUNCHER;COMMAND" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${KA_TEST_TIMEOUT_SECONDS})
  endif()
  set(quoted)
  foreach(word ${arg_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR} @WRAPPER@ ${arg_COMMAND})
    if(word STREQUAL "@WRAPPER@")
      string(APPEND quoted " \${wrapper}")
    else()
      string(APPEND quoted " [==[${word}]==]")
    endif()
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${arg_NAME}_test.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"# Generated by ka_add_launched_test.
set(wrapper \"\$ENV{KA_TEST_WRAPPER}\")
separate_arguments(wrapper UNIX_COMMAND \"\${wrapper}\")
set(scale \"\$ENV{KA_TEST_TIMEOUT_SCALE}\")
if(NOT scale)
  set(scale ${KA_TEST_TIMEOUT_SCALE})
endif()
math(EXPR timeout \"${arg_TIMEOUT} * \${scale}\")
add_test([==[${arg_NAME}]==]${quoted})
set_tests_properties([==[${arg_NAME}]==] PROPERTIES TIMEOUT \${timeout})
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
