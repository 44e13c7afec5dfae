// Writes the simulated pods' firmware files into a folder: the Vorn pod's
// base image and firmware (icekeel.fwm, icevornfirmware.fwm) and the
// driver's boot script for the older pod (ZELMADA.SPT):
// MakeSimFirmware <folder>. The shipped copies live in sim/firmware; a test
// fails when they no longer match what this writes.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "firmware/SimFirmware.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeSimFirmware <folder>\n");
        return 2;
    }
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {zelmsim::kBaseImageFile, zelmsim::FirmwareFile(zelmsim::SimBaseImage())},
        {zelmsim::kVornFirmwareFile, zelmsim::FirmwareFile(zelmsim::SimVornFirmware())},
        {zelmsim::kBootScriptFile, zelmsim::BootScript(zelmsim::SimKeelImage())},
    };
    for (const auto& [name, bytes] : files) {
        const std::string path = std::string(argv[1]) + "/" + name;
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "MakeSimFirmware: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    }
    return 0;
}
