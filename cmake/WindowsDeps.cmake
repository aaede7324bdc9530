# What the Windows build uses in place of the Linux packages: the header-only
# libraries from the build machine (through a folder of links, so that the
# machine's own system headers never enter a Windows compile), GoogleTest
# built from its Debian sources, and the system's own DLLs for the rest.

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 FMT_HEADER_ONLY
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# One file, no DLL beside it: the C and C++ runtimes and the thread library
# are linked in.
add_link_options(-static)

set(sp_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${sp_host_include})
# The HTTP test server: the single header of the release Debian packages,
# which scripts/setup-deps puts here (Debian's own header needs its Linux
# library).
set(SP_HTTPLIB_DIR /opt/solvenar-plays-win/cpp-httplib-0.11.4 CACHE PATH "Folder of cpp-httplib's single header")
foreach(entry /usr/include/nlohmann /usr/include/fmt ${SP_HTTPLIB_DIR}/httplib.h)
  if(NOT EXISTS ${entry})
    message(FATAL_ERROR "${entry} is missing: run scripts/setup-deps")
  endif()
  get_filename_component(name ${entry} NAME)
  file(CREATE_LINK ${entry} ${sp_host_include}/${name} SYMBOLIC)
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

# Test programs of packages that the Windows build leaves out, each for
# a reason of the build machine, not of the code they test:
#   esp, device: they serve the emulator on pseudo-terminals, which exist on
#     Linux only (the Windows program's serial path is tested against a
#     pseudo-terminal mapped as a COM port instead);
#   instance: it forks a second program (the Windows lock is tested across
#     two processes in platform_windows_test);
#   settings, syncer: they provoke a full disk with a file-size limit
#     (setrlimit), which Windows has no counterpart of;
#   library: it offers named pipes (mkfifo) where files are expected;
#   factory: its checks read POSIX file times and names (stat, char paths).
set(SP_SUITES_NOT_ON_THIS_SYSTEM esp device instance settings syncer library factory)
