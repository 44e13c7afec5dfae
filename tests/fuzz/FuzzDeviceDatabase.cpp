// Fuzz target: any text as a device database file, then the lookups the
// application makes on what was loaded.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceDatabase.h"
#include "LineReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    LineReader reader(in);
    DeviceDatabase database;
    if (database.LoadDevices(reader, "fuzz.dat") != S_OK) {
        __builtin_trap();
    }
    std::vector<std::string> texts;
    database.GetFamilyTexts(texts);
    for (const auto& text : texts) {
        std::vector<std::string> names;
        database.GetDeviceNames(text, names);
        database.SelectFamilyByText(text);
        for (const auto& name : names) {
            database.SelectDeviceByText(name);
        }
    }
    for (const auto& [key, family] : database.Families()) {
        for (const auto& device : family.devices) {
            // What a device taken holds: whole blocks, known modes, ids the
            // chip can read as.
            const long size = std::stol(device.flashSize);
            if (size <= 0 || size % kFlashBlockSize != 0 ||
                (device.modeMask & ~kAllProgrammingModes) != 0 || device.modeMask < 0) {
                __builtin_trap();
            }
            for (const auto& id : device.siliconIds) {
                if (!id.empty() && (id.size() != 11 || id.find('_') != std::string::npos)) {
                    __builtin_trap();
                }
                if (!database.FlashSizeOfSiliconId(id)) {
                    __builtin_trap(); // a listed silicon id is found
                }
                if (database.FlashSizeOfChip(id, device) != device.flashSize) {
                    __builtin_trap(); // the chosen device sizes its own chip
                }
            }
        }
    }
    return 0;
}
