// The device interface GUIDs under which the USB pods are found, in the order
// they are searched: the older pod first, the Vorn pod second.
#pragma once

#include <array>
#include <windows.h>

inline constexpr GUID kOlderPodInterfaceGuid{
    0x9C2E5A12, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};
inline constexpr GUID kVornPodInterfaceGuid{
    0x9C2E5A14, 0xB7D4, 0x4F63, {0xA1, 0xE8, 0x5D, 0x07, 0xC3, 0xB9, 0x4F, 0x2A}};

inline constexpr std::array<GUID, 2> kPodInterfaceGuids{kOlderPodInterfaceGuid,
                                                        kVornPodInterfaceGuid};
