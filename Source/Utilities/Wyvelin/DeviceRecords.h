// The records of the device and programmer database: one device line, one
// family (one device file), one programmer file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <appframe/String.h>

// Family index: the chip type the programmer is told before an acquire.
enum FamilyIndex : std::int32_t {
    FAMILY_GILDER = 0,
    FAMILY_FENWICK = 1,
    FAMILY_TAMBOUR = 2,
    FAMILY_OSPRY = 3,
    FAMILY_PALLET = 4,
};

// Flash is erased, written and summed in blocks of this many bytes, in every
// family.
constexpr std::int32_t kFlashBlockSize = 64;
// The programming modes a device's mode mask may allow: Reset, Power Cycle
// and Power Detect.
constexpr std::int32_t kAllProgrammingModes = 1 | 2 | 4;

struct DeviceRecord {
    std::string name;
    std::string partName;                // shown in the device list and used to select the device
    std::string thirdText;               // kept with the device
    std::string flashSize;               // decimal number of flash bytes
    std::int32_t modeMask = 0;           // programming modes the device allows (bits 1, 2, 4)
    std::int32_t familyIndex = -1;       // from the file's family line; -1 before any
    std::vector<std::string> siliconIds; // "00 08 14 00" form

    bool operator==(const DeviceRecord&) const = default;
};

struct FamilyRecord {
    std::string text;                  // display text
    std::vector<DeviceRecord> devices; // in file order
};

// Read and kept; nothing in the application uses these yet.
struct ProgrammerRecord {
    appframe::String name;                                   // type-1 line
    std::map<std::int32_t, appframe::String> typeFourTexts;  // type-4 lines by key
    std::vector<appframe::String> typeTwoTexts;              // type-2 lines
    std::map<std::int32_t, appframe::String> typeThreeTexts; // type-3 lines by key
};
