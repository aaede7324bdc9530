include(GoogleTest)

# sp_add_tests(<suite> <program> [TIMEOUT seconds] [PROPERTIES name value...]):
# each test of the GoogleTest program is a CTest test of its own, named
# "<suite>.<TestSuite>.<Test>" and labelled <suite>, so that CTest spreads a
# long suite over its jobs and a run can pick suites (-L, or -R "^suite\.").
# The list is read from the program when CTest starts, not at build time,
# so a build never runs what it just linked.
function(sp_add_tests suite program)
  cmake_parse_arguments(T "" "TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${SP_TEST_TIMEOUT})
  endif()
  gtest_discover_tests(${program} TEST_PREFIX "${suite}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS ${suite} ${T_PROPERTIES})
endfunction()

# sp_package(name [DEPS lib...] [TEST_DEPS lib...] [SOURCES file...])
#
# Builds the folder's sources (all *.cpp but *_test.cpp) and SOURCES as the
# static library sp_<name>, and the *_test.cpp files among both as the test
# program <name>_test run by CTest.
function(sp_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  # Tests among the extra sources (a system's own folder) join the package's.
  foreach(extra IN LISTS P_SOURCES)
    if(extra MATCHES "_test\\.cpp$")
      list(APPEND tests ${extra})
    else()
      list(APPEND srcs ${extra})
    endif()
  endforeach()
  add_library(sp_${name} STATIC ${srcs})
  target_include_directories(sp_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(sp_${name} PUBLIC ${P_DEPS})
  if(tests AND name IN_LIST SP_SUITES_NOT_ON_THIS_SYSTEM)
    set(tests "")
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE sp_${name} ${P_TEST_DEPS} sp_test_support GTest::gmock GTest::gtest_main)
    sp_add_tests(${name} ${name}_test)
  endif()
endfunction()

# sp_build_path(<target> <DEFINE> <path>): <target> is compiled with <DEFINE>
# naming <path> (a file of the build or the checkout; generator expressions
# allowed) relative to the folder <target> is built in, for the tests'
# BuildPath(). An absolute path there would differ between checkouts and
# keep the compiler cache from serving another clone.
function(sp_build_path target define path)
  target_compile_definitions(${target} PRIVATE ${define}="$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
endfunction()
