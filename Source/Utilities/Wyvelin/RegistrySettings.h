// The user's choices kept between runs (window placement, column widths,
// port, family, device, programming mode, last HEX folder) and the install
// folder from the program's App Paths entry. Each call opens its key, reads
// or writes, and closes it; nothing is cached.
#pragma once

#include <cstdint>
#include <vector>
#include <windows.h>

#include <appframe/String.h>

class RegistrySettings {
public:
    RegistrySettings() = delete; // a set of static operations
    virtual ~RegistrySettings() = default;

    static constexpr char kSettingsRoot[] = "Software\\Varnhet\\Zelm Programmer";
    static constexpr char kLayoutKey[] = "Software\\Varnhet\\Zelm Programmer\\App Layout";
    static constexpr char kDisplayKey[] = "Software\\Varnhet\\Zelm Programmer\\App Layout\\Display";
    static constexpr char kSettingsKey[] = "Software\\Varnhet\\Zelm Programmer\\Settings";
    static constexpr char kAppPathsKey[] =
        "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Wyvelin.exe";

    // Reads answer true only when every value they read was there; on false
    // their outputs stay as they were unless said otherwise. Writes that fail
    // change nothing and say nothing.

    static void SaveWindowLayout(const RECT& rect, std::int32_t maximized);
    // LEFT, TOP, RIGHT, BOTTOM, MAXIMIZED in that order, stopping at the first
    // missing one (the fields read before it are already written).
    static bool LoadWindowLayout(RECT& rect, std::int32_t& maximized);

    // Each width as "%d "; an empty vector deletes the value.
    static void SaveColumnWidths(const std::vector<std::int32_t>& widths);
    // True also for a text without numbers (the vector is then emptied).
    static bool LoadColumnWidths(std::vector<std::int32_t>& widths);

    static void SavePort(const appframe::String& port);
    static bool LoadPort(appframe::String& port);

    // Each value is deleted instead when its text is empty.
    static void SaveDevice(const appframe::String& family, const appframe::String& device);
    // DEVICE is read only when DEVICE_FAMILY was (which is then already written).
    static bool LoadDevice(appframe::String& family, appframe::String& device);

    // 1 Reset, 2 Power Cycle, 4 Power Detect.
    static void SaveMode(std::int32_t mode);
    static bool LoadMode(std::int32_t& mode);

    static void SaveLastHexFolder(const appframe::String& folder);
    static bool LoadLastHexFolder(appframe::String& folder);

    // Empty when the value is missing or longer than 253 characters.
    static appframe::String GetInstallFolder();
};
