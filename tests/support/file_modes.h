#pragma once

// Whether files carry POSIX permission bits. Windows files have none: who
// may read them follows from the access rules of the folder they are in
// (the user's own profile), so tests of owner-only modes hold on Linux only.
namespace support {

#ifdef _WIN32
inline constexpr bool kPosixFileModes = false;
#else
inline constexpr bool kPosixFileModes = true;
#endif

}  // namespace support
