// What the stand-in simulation library serves, for the tests that load it.
#pragma once

#include <windows.h>

inline constexpr GUID kSimulationDoubleGuid{
    0x5E1EC7ED, 0x0D0B, 0x4C1E, {0x8A, 0x11, 0x70, 0x51, 0x4D, 0x00, 0x00, 0x01}};
inline constexpr char kSimulationDoubleSerial[] = "DOUBLE1";
