// Writes a sample programming image for every device of an install folder's
// database: MakeSampleImages <Devices folder> <output folder> writes
// <part name>.hex with the device's flash size, a byte pattern of its own and
// no protection, for tests and the demonstration.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

#include <IntelHexImage.h>

namespace {

// Reads each .dat file of a folder line by line, splits the lines at commas and writes one Intel
// HEX image for every device line. The part name from the line sets both the file name and the
// seed of the byte pattern, and the size field sets the image length. The first image that cannot
// be written ends the run with exit code 1.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        // Files are read with their line ends as they stand, so a carriage return would otherwise
        // stay on the last field. Leading blanks are kept.
        while (!field.empty() && (field.back() == '\r' || field.back() == ' ')) {
            field.pop_back();
        }
        fields.push_back(field);
    }
    return fields;
}

bool WriteImage(const std::string& path, const std::string& part, unsigned long size)
{
    unsigned seed = 0;
    for (const char c : part) {
        // Unsigned wrap-around is harmless here; "AB" gives 65 * 31 + 66 = 2081.
        seed = seed * 31 + static_cast<unsigned char>(c);
    }
    IntelHexImage::Bytes flash(size);
    for (unsigned long i = 0; i < size; ++i) {
        // The low byte of i * 7 repeats every 256 bytes. Mixing in i >> 8 makes neighbouring
        // 256-byte blocks differ.
        flash[i] = static_cast<unsigned char>((i * 7 + seed) ^ (i >> 8));
    }
    std::ofstream out(path, std::ios::trunc);
    IntelHexImage image;
    return image.WriteImage(out, flash, {}, static_cast<uint32_t>(size), 0xFF) == S_OK &&
           out.good();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: MakeSampleImages <Devices folder> <output folder>\n");
        return 2;
    }
    const std::string devices = argv[1];
    const std::string output = argv[2];
    ::CreateDirectoryA(output.c_str(), nullptr);
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA((devices + "\\*.dat").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "MakeSampleImages: no device files in %s\n", devices.c_str());
        return 1;
    }
    int written = 0;
    // FindFirstFileA has already delivered the first file, hence the test at the end.
    do {
        std::ifstream in(devices + "\\" + found.cFileName);
        for (std::string line; std::getline(in, line);) {
            const auto fields = Fields(line);
            // The field count is tested first, as fields 2 and 4 are used below. Text that is not
            // a number parses as 0 and is skipped too.
            if (fields.size() < 5 || std::strtol(fields[0].c_str(), nullptr, 10) != 2) {
                continue; // not a device line
            }
            const std::string path = output + "\\" + fields[2] + ".hex";
            if (!WriteImage(path, fields[2], std::strtoul(fields[4].c_str(), nullptr, 10))) {
                std::fprintf(stderr, "MakeSampleImages: cannot write %s\n", path.c_str());
                ::FindClose(search);
                return 1;
            }
            ++written;
        }
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    std::printf("MakeSampleImages: %d images in %s\n", written, output.c_str());
    return 0;
}
