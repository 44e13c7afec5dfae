// The installer's constant tables: the pods' hardware ids, the INF sections
// that mark their registrations, the INF files and the older line's files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <windows.h>

namespace kelvane {

// USB device setup class: every pod registration lives under it.
inline constexpr GUID kUsbDeviceClass = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

inline constexpr const char* kPodF104 = "USB\\VID_A7C3&PID_F104";
inline constexpr const char* kPodF105 = "USB\\VID_A7C3&PID_F105";
inline constexpr const char* kPodF106 = "USB\\VID_A7C3&PID_F106";
inline constexpr const char* kPodF107 = "USB\\VID_A7C3&PID_F107";

// One pass over the old registrations, and the line written when it removed some.
struct RemovalPass {
    const char* hardwareId;
    const char* section;
    const char* reportLine;
};

inline constexpr RemovalPass kRemovalPasses[] = {
    {kPodF104, "QJZELMFW", "Some F104 INF files removed\n"},
    {kPodF105, "QJZELM", "Some F105 INF files removed\n"},
    {kPodF106, "QJZELMVORNFW", "Some F106 INF files removed\n"},
    {kPodF107, "QJZELMVORN", "Some F107 INF files removed\n"},
    {kPodF107, "ZELMVORN", "Some F107 INF files removed\n"},
};

// A driver update: the INF (appended to the source folder, in the order of
// registration too) and the section that marks an unplugged pod of the id.
struct DriverUpdateRow {
    const char* hardwareId;
    const char* infName;
    const char* reinstallSection;
};

inline constexpr DriverUpdateRow kDriverUpdates[] = {
    {kPodF104, "\\zelmadaptraw.inf", "QJZELMFW"},
    {kPodF105, "\\zelmadapt.inf", "QJZELM"},
    {kPodF107, "\\zelmvorn.inf", "ZELMVORN"},
};

// Windows Me: driver files for "<Windows>\system32\drivers", the firmware
// script for "<Windows>\system32\qjzelm".
inline constexpr const char* kOlderLineDriverFiles[] = {
    "\\ZLMUSBME.SYS",
    "\\ZLMUSBRM.SYS",
    "\\ZLMVRNME.SYS",
    "\\QRVNME.SYS",
};
inline constexpr const char* kFirmwareScript = "\\ZELMADA.SPT";
inline constexpr const char* kDriversFolder = "\\system32\\drivers";
inline constexpr const char* kScriptFolder = "\\system32\\qjzelm";

// The longest name appended to the source folder.
inline constexpr std::size_t kLongestSourceName = [] {
    std::size_t longest = std::string_view(kFirmwareScript).size();
    for (const auto& row : kDriverUpdates) {
        longest = std::max(longest, std::string_view(row.infName).size());
    }
    for (const char* file : kOlderLineDriverFiles) {
        longest = std::max(longest, std::string_view(file).size());
    }
    return longest;
}();

// The longest source folder whose every built path fits a 260-character
// buffer (MAX_PATH) with its terminator.
inline constexpr std::size_t kMaxSourceFolderLength = MAX_PATH - 1 - kLongestSourceName;

} // namespace kelvane
