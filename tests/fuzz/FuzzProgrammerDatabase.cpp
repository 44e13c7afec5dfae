// Fuzz target: any text as a programmer database file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "DeviceDatabase.h"
#include "LineReader.h"

// Feeds the input to the programmer loader and traps unless it reports success and leaves exactly
// one programmer, so empty or malformed text must end that way too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    LineReader reader(in);
    DeviceDatabase database;
    if (database.LoadProgrammers(reader) != S_OK || database.Programmers().size() != 1) {
        __builtin_trap();
    }
    return 0;
}
