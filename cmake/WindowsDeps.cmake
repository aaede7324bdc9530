# What the Windows build uses in place of the Linux packages: the header-only
# libraries from the build machine (through a folder of links, so that the
# machine's own system headers never enter a Windows compile), GoogleTest
# built from its Debian sources, and the system's own DLLs for the rest.

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 FMT_HEADER_ONLY)
# One file, no DLL beside it: the C and C++ runtimes and the thread library
# are linked in.
add_link_options(-static)

set(sp_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${sp_host_include})
foreach(entry nlohmann fmt httplib.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/setup-deps")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${sp_host_include}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${sp_host_include})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${sp_host_include})
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${sp_host_include})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Tools the build makes and then runs (the stand-in factory set) run under
# Wine, in a prefix of the build's own.
find_program(SP_WINE_LOADER wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)
set(SP_RUN_TOOL ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEDEBUG=-all ${SP_WINE_LOADER})
