#pragma once

#include <string>

// A file of the build (a program, a folder) named by its path relative to
// the running program's own folder. The build passes such relative paths to
// the tests instead of absolute ones, so that a test compiled in one checkout
// is the same object in another and comes from the compiler cache.
std::string BuildPath(const char* relative);
