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

# One GoogleTest executable per *_test.cpp file, registered with ctest under
# the file's name. Tests link the static archives, so they can reach the
# library's internals; tests of the shipped object live in tests/abi.
function(ka_add_unit_tests)
  foreach(dir ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*_test.cpp)
    foreach(test ${tests})
      get_filename_component(name ${test} NAME_WE)
      add_executable(${name} ${test})
      target_link_libraries(${name} PRIVATE kastore katav ka_test_support
        GTest::gtest GTest::gtest_main OpenSSL::SSL OpenSSL::Crypto)
      add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name} PROPERTIES TIMEOUT 600
        ENVIRONMENT "KA_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};KA_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endforeach()
  endforeach()
endfunction()
