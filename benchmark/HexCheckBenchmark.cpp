// What the programmer spends before each Program, Verify and Checksum on
// the active HEX file: reading the file as it is on disk now and telling
// whether it still holds the image loaded. Prints, for each file size, the
// minimum and median time of that check over the runs, per call and per MB,
// and each size's median against the smallest file's. It never fails on a
// time.
//
// Usage: HexCheckBenchmark [--repeats N] [SIZE_KB...]
//   SIZE_KB: the sizes of the HEX files checked (9, 1024 and 102400 by default).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include <winsupport/PerformanceClock.h>
#include <winsupport/ScopeExit.h>
#include <winsupport/Utf8.h>

#include "HexFileCopy.h"

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

// HEX text of about `size` bytes: 16-byte data records, as a large image has.
std::string HexTextOfSize(size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size + 64);
    unsigned line = 0;
    while (text.size() < size) {
        text += ":10";
        for (int i = 0; i < 4 + 2 + 32 + 2; ++i) {
            text += digits[(line * 7 + static_cast<unsigned>(i) * 13) & 0xF];
        }
        text += "\r\n";
        ++line;
    }
    text += ":00000001FF\r\n";
    return text;
}

bool WriteFileWhole(const std::wstring& path, const std::string& bytes)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const bool whole =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size();
    ::CloseHandle(file);
    return whole;
}

struct Figures {
    size_t kilobytes = 0;
    double minimum = 0;
    double median = 0;
};

// The check as the document makes it before an operation: the user's file
// read whole, then held against the image loaded.
bool MeasureSize(size_t kilobytes, int repeats, Figures& figures)
{
    wchar_t folder[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH + 1, folder);
    const std::wstring path =
        std::wstring(folder) + L"HexCheckBenchmark " + std::to_wstring(kilobytes) + L".hex";
    const std::string text = HexTextOfSize(kilobytes * 1024);
    if (!WriteFileWhole(path, text)) {
        std::printf("The file %s could not be written\n", winsupport::WideToUtf8(path).c_str());
        return false;
    }
    const winsupport::ScopeExit removeFile([&] { ::DeleteFileW(path.c_str()); });
    HexFileCopy copy;
    if (!copy.Write(text)) {
        std::printf("The copy could not be written: %s\n", copy.Reason().c_str());
        return false;
    }
    std::vector<double> times;
    for (int run = 0; run < repeats; ++run) {
        const auto start = winsupport::PerformanceNow();
        std::string bytes;
        std::string fault;
        if (!HexFileCopy::ReadWhole(winsupport::WideToUtf8(path), bytes, fault) ||
            !copy.Holds(bytes)) {
            std::printf("The unchanged file was not told unchanged: %s\n", fault.c_str());
            return false;
        }
        times.push_back(Milliseconds(winsupport::PerformanceNow() - start).count());
    }
    std::sort(times.begin(), times.end());
    figures = {kilobytes, times.front(), times[times.size() / 2]};
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int repeats = 5;
    std::vector<size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--help") {
            std::printf("Usage: HexCheckBenchmark [--repeats N] [SIZE_KB...]\n");
            return 0;
        } else {
            sizes.push_back(static_cast<size_t>(std::strtoul(argument.c_str(), nullptr, 10)));
        }
    }
    if (sizes.empty()) {
        sizes = {9, 1024, 102400};
    }
    std::printf("The check before each Program, Verify and Checksum (%d runs each)\n", repeats);
    std::printf("%12s %12s %12s %12s %10s\n", "file KB", "min ms", "median ms", "median ms/MB",
                "x smallest");
    std::vector<Figures> all;
    for (const size_t kilobytes : sizes) {
        Figures figures;
        if (!MeasureSize(kilobytes, repeats, figures)) {
            return 1;
        }
        all.push_back(figures);
        const double perMb =
            figures.median * 1024.0 / static_cast<double>(std::max<size_t>(1, kilobytes));
        std::printf("%12zu %12.2f %12.2f %12.2f %10.1f\n", kilobytes, figures.minimum,
                    figures.median, perMb, figures.median / std::max(all.front().median, 1e-6));
    }
    return 0;
}
