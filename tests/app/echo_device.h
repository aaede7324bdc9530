#pragma once

// The one Bluetooth device of the program's echo build (ble_runner.cpp):
// what it advertises, and the characteristic whose notifications repeat
// every value written to it.

namespace echo {

inline constexpr char kAddress[] = "0E:C0:00:00:00:01";
inline constexpr char kName[] = "Echo";
inline constexpr char kService[] = "0000ffe0-0000-1000-8000-00805f9b34fb";
inline constexpr char kChar[] = "0000ffe1-0000-1000-8000-00805f9b34fb";
inline constexpr int kMTU = 185;

}  // namespace echo
