# cmake -DSUMS=<SHA256SUMS> -DNAMES=<a,b,...> -DOUT=<file.cpp> -P digests.cmake
#
# Writes the expected SHA-256 of each named file, in the order named, as the
# build constants of the factory set. A name without a digest stops the build.
file(STRINGS "${SUMS}" lines)
string(REPLACE "," ";" names "${NAMES}")
set(rows "")
foreach(name IN LISTS names)
  set(found "")
  foreach(line IN LISTS lines)
    # sha256sum's format: digest, a space, a space or "*", the file name.
    if(line MATCHES "^([0-9a-fA-F]+) [ *](.+)$" AND CMAKE_MATCH_2 STREQUAL name)
      string(LENGTH "${CMAKE_MATCH_1}" len)
      if(NOT len EQUAL 64)
        message(FATAL_ERROR "${SUMS}: the digest of ${name} is not 64 hex digits")
      endif()
      if(found)
        message(FATAL_ERROR "${SUMS}: ${name} is listed twice")
      endif()
      string(TOLOWER "${CMAKE_MATCH_1}" found)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${SUMS}: no digest for ${name}")
  endif()
  string(APPEND rows "    \"${found}\",  // ${name}\n")
endforeach()
file(WRITE "${OUT}" "// Generated from ${SUMS}; do not edit.\n#include \"factory/factory.h\"\n\nnamespace factory {\n\nconst std::array<std::string_view, 4> kSetSHA256 = {\n${rows}};\n\n}  // namespace factory\n")
