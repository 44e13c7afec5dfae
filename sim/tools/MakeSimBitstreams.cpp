// Writes the simulated pods' bitstream files, scrambled with the test key,
// into a folder: MakeSimBitstreams <folder>. The shipped copies live in
// sim/bitstreams; a test fails when they no longer match what this writes.
#include <cstdio>
#include <fstream>
#include <string>

#include "bitstreams/SimBitstreams.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: MakeSimBitstreams <folder>\n");
        return 2;
    }
    for (const auto kind : {zelmsim::BitstreamKind::Trowel, zelmsim::BitstreamKind::Linden}) {
        const std::string path = std::string(argv[1]) + "/" + zelmsim::BitstreamFileName(kind);
        const auto bytes = zelmsim::BitstreamFile(kind);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "MakeSimBitstreams: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), bytes.size());
    }
    return 0;
}
