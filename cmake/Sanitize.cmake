# Sanitizer and fuzzing builds. Each lives in its own build folder
# (scripts/test-sanitizers, scripts/test-fuzz) so the normal build stays as is.
#
#   SP_SANITIZE=address  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer
#   SP_SANITIZE=thread   ThreadSanitizer
#   SP_FUZZ=ON           libFuzzer targets under fuzz/ (clang only), with ASan and UBSan
#
# A finding ends the program with an error, so the test that met it fails.
set(SP_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan with UBSan), thread (TSan), or empty")
set_property(CACHE SP_SANITIZE PROPERTY STRINGS "" address thread)
option(SP_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)

# UBSan reports and goes on by default; stopping makes it fail the test instead.
set(sp_asan_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(SP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SP_FUZZ needs clang (libFuzzer): configure with CXX=clang++-16")
  endif()
  if(SP_SANITIZE)
    message(FATAL_ERROR "SP_FUZZ already builds with ASan and UBSan; leave SP_SANITIZE empty")
  endif()
  add_compile_options(${sp_asan_flags} -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
elseif(SP_SANITIZE STREQUAL "address" OR SP_SANITIZE STREQUAL "ON")
  # Range checks of the standard containers catch what stays inside their capacity.
  add_compile_options(${sp_asan_flags} -D_GLIBCXX_ASSERTIONS)
  add_link_options(-fsanitize=address,undefined)
elseif(SP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(SP_SANITIZE AND NOT SP_SANITIZE STREQUAL "OFF")
  message(FATAL_ERROR "SP_SANITIZE is address, thread or empty, not '${SP_SANITIZE}'")
endif()

# The time limit of a package's test program. ThreadSanitizer runs the sync
# tests about ten times slower, near the normal limit on a busy machine.
set(SP_TEST_TIMEOUT 600)
if(SP_SANITIZE)
  set(SP_TEST_TIMEOUT 1800)
endif()

# libstdc++ 12 offers std::expected only when the compiler announces C++20
# concepts in full (__cpp_concepts >= 202002L). Clang 15 and 16 implement what
# <expected> needs (conditionally trivial special members) but still announce
# 201907L, so a clang build states the level itself; clang 14 cannot compile it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile std::expected of libstdc++ 12; use clang++-16")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
endif()

# sp_test_programs_target(name): a target that builds every test program CTest
# runs (every *_test target), so a sanitizer build skips the tools and benchmarks.
function(sp_test_programs_target name)
  set(programs "")
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(FILTER targets INCLUDE REGEX "_test$")
    list(APPEND programs ${targets})
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  add_custom_target(${name} DEPENDS ${programs})
endfunction()
