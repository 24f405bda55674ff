# nimbal_test(NAME SOURCES a_test.cpp ... LIBS lib ...)
# One GoogleTest executable whose cases are registered with CTest one by one.
function(nimbal_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "NIMBAL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
