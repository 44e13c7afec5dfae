// The two driver images as a kernel loads them: read from the files beside
// this test and checked for what a driver image must be: native subsystem,
// the entry at DriverEntry, imports from the kernel, HAL and USBD only, and
// nothing of a C or C++ runtime in it.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "winsupport/ModuleFolder.h"

namespace {

// Reads a PE file into memory, walks its headers, import table and symbol table by hand, and holds
// the result against a list of demands. Image does the reading: its constructor takes in the
// bytes, Parse fills headers and sections, and the look-ups for exports, imports and symbols build
// on those two, so Parse has to succeed first. Addresses inside the image refer to its loaded
// form, and OffsetOf turns them into file positions. One parameterised test runs the same checks
// on both file names.
std::string Lower(std::string text)
{
    // std::tolower is undefined for negative values, hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A PE image as bytes, with the few look-ups the checks need; every read is
// bounded by the file.
class Image {
public:
    explicit Image(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        // A file that cannot be opened leaves bytes_ empty, and Parse then returns false at its
        // first read.
        bytes_.assign(std::istreambuf_iterator<char>(file), {});
    }

    template <typename T> std::optional<T> At(std::size_t offset) const
    {
        // The first test keeps the subtraction from wrapping. Adding offset and sizeof(T) instead
        // could overflow for an offset near the top of the range.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
            return std::nullopt;
        }
        T value;
        // Copying avoids unaligned access: symbol records are 18 bytes long and need not start on
        // a natural boundary.
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    std::string TextAt(std::size_t offset, std::size_t limit = 256) const
    {
        std::string text;
        for (; offset < bytes_.size() && bytes_[offset] && text.size() < limit; ++offset) {
            text.push_back(bytes_[offset]);
        }
        return text;
    }

    bool Parse()
    {
        const auto dos = At<IMAGE_DOS_HEADER>(0);
        if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) {
            return false;
        }
        // A negative e_lfanew becomes a huge offset here, which At refuses.
        const auto nt = At<IMAGE_NT_HEADERS64>(static_cast<std::size_t>(dos->e_lfanew));
        if (!nt || nt->Signature != IMAGE_NT_SIGNATURE ||
            nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            return false;
        }
        headers = *nt;
        // The file states the size of its optional header. With 24 bytes before that header and a
        // size of 240, the section headers begin 264 bytes after e_lfanew.
        const std::size_t first = static_cast<std::size_t>(dos->e_lfanew) +
                                  offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                  nt->FileHeader.SizeOfOptionalHeader;
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const auto section = At<IMAGE_SECTION_HEADER>(first + i * sizeof(IMAGE_SECTION_HEADER));
            if (!section) {
                return false;
            }
            sections.push_back(*section);
        }
        return true;
    }

    // The file offset of a relative virtual address.
    std::optional<std::size_t> OffsetOf(DWORD rva) const
    {
        for (const IMAGE_SECTION_HEADER& section : sections) {
            // The range is the raw size, as an address in a section's zero-filled tail has no
            // bytes in the file. With VirtualAddress 0x1000, raw data at 0x400 and size 0x200,
            // address 0x1010 gives 0x410 and 0x1200 gives nothing.
            if (rva >= section.VirtualAddress &&
                rva - section.VirtualAddress < section.SizeOfRawData) {
                return section.PointerToRawData + (rva - section.VirtualAddress);
            }
        }
        return std::nullopt;
    }

    // Functions in the export directory (none when there is none).
    DWORD ExportCount() const
    {
        const auto& directory = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        const auto at = directory.Size ? OffsetOf(directory.VirtualAddress) : std::nullopt;
        const auto exports = at ? At<IMAGE_EXPORT_DIRECTORY>(*at) : std::nullopt;
        // The sum matters only as zero or not zero: a function exported without a name still
        // counts.
        return exports ? exports->NumberOfFunctions + exports->NumberOfNames : 0;
    }

    // Imported module -> the names taken from it.
    std::vector<std::pair<std::string, std::vector<std::string>>> Imports() const
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> imports;
        const auto& directory = headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        auto at = OffsetOf(directory.VirtualAddress);
        for (; at; *at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            const auto entry = At<IMAGE_IMPORT_DESCRIPTOR>(*at);
            // The descriptor array has no count; an entry without a name ends it, and so does the
            // end of the file.
            if (!entry || entry->Name == 0) {
                break;
            }
            const auto name = OffsetOf(entry->Name);
            auto& [module, functions] =
                imports.emplace_back(name ? TextAt(*name) : "?", std::vector<std::string>{});
            // The original thunks keep the names; the FirstThunk list stands in when an image has
            // no separate copy.
            auto thunk =
                OffsetOf(entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk);
            for (; thunk; *thunk += sizeof(ULONGLONG)) {
                const auto value = At<ULONGLONG>(*thunk);
                if (!value || *value == 0) {
                    break;
                }
                // The top bit marks an import by number, which has no name to read. Otherwise the
                // value is the address of a two-byte hint with the name behind it.
                const auto byName = (*value & IMAGE_ORDINAL_FLAG64)
                                        ? std::nullopt
                                        : OffsetOf(static_cast<DWORD>(*value));
                functions.push_back(byName ? TextAt(*byName + sizeof(WORD)) : "#ordinal");
            }
        }
        return imports;
    }

    // The names of the image's own symbol table with their addresses.
    std::vector<std::pair<std::string, DWORD>> Symbols() const
    {
        std::vector<std::pair<std::string, DWORD>> symbols;
        const std::size_t table = headers.FileHeader.PointerToSymbolTable;
        const std::size_t count = headers.FileHeader.NumberOfSymbols;
        // The string table starts right after the last symbol record, and long names give their
        // offset from that start.
        const std::size_t strings = table + count * IMAGE_SIZEOF_SYMBOL;
        for (std::size_t i = 0; table && i < count; ++i) {
            const auto symbol = At<IMAGE_SYMBOL>(table + i * IMAGE_SIZEOF_SYMBOL);
            if (!symbol) {
                break;
            }
            // Names of up to eight bytes sit in the record itself, without a zero when all eight
            // are used, so strnlen bounds them. Four zero bytes in front mean the name is in the
            // string table.
            std::string name =
                symbol->N.Name.Short
                    ? std::string(reinterpret_cast<const char*>(symbol->N.ShortName),
                                  strnlen(reinterpret_cast<const char*>(symbol->N.ShortName), 8))
                    : TextAt(strings + symbol->N.Name.Long);
            DWORD rva = 0;
            // Section numbers count from 1; zero and negative ones belong to no section and leave
            // the address at 0.
            if (symbol->SectionNumber > 0 &&
                static_cast<std::size_t>(symbol->SectionNumber) <= sections.size()) {
                rva = sections[symbol->SectionNumber - 1].VirtualAddress + symbol->Value;
            }
            symbols.emplace_back(std::move(name), rva);
            // Auxiliary records take up slots in the same table and would be misread as symbols if
            // not skipped.
            i += symbol->NumberOfAuxSymbols;
        }
        return symbols;
    }

    IMAGE_NT_HEADERS64 headers{};
    std::vector<IMAGE_SECTION_HEADER> sections;

private:
    std::vector<char> bytes_;
};

// Names that only a C or C++ runtime brings into an image.
bool IsRuntimeName(const std::string& name)
{
    static const char* const kPrefixes[] = {
        "__cxa_",    "_ZSt",           "_ZNSt",      "__gxx_",
        "_Unwind_",  "__mingw",        "_pei386",    "malloc",
        "free",      "printf",         "__main",     "atexit",
        "_initterm", "mainCRTStartup", "DllMainCRT", "__security_init_cookie",
        "_CRT_",
    };
    // This is a match on the start of the name, with case: "ExFreePool" passes, but a driver
    // function named "freeSlot" would be reported.
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](const char* prefix) { return name.rfind(prefix, 0) == 0; });
}

class DriverImage : public ::testing::TestWithParam<const char*> {};

TEST_P(DriverImage, IsANativeDriverOnTheKernelAlone)
{
    // The address of a function in this test identifies the module whose folder is wanted. The
    // file name is appended as is, so the folder has to end in a separator.
    const std::string folder = winsupport::ModuleFolderOf(reinterpret_cast<const void*>(&Lower));
    Image image(folder + GetParam());
    ASSERT_TRUE(image.Parse()) << GetParam();
    const auto& optional = image.headers.OptionalHeader;
    EXPECT_EQ(optional.Subsystem, IMAGE_SUBSYSTEM_NATIVE);
    EXPECT_EQ(image.headers.FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS].Size, 0u) << "no thread data";
    EXPECT_EQ(image.ExportCount(), 0u) << "the driver exports nothing";
    EXPECT_NE(optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_BASERELOC].Size, 0u)
        << "relocatable, as the kernel loads it anywhere";

    const auto symbols = image.Symbols();
    const auto entry = std::find_if(symbols.begin(), symbols.end(), [](const auto& symbol) {
        return symbol.first == "DriverEntry";
    });
    // Stops here because entry is dereferenced next, and because a stripped image would pass the
    // name loop below without a single check.
    ASSERT_NE(entry, symbols.end()) << "the image keeps its symbols";
    EXPECT_EQ(optional.AddressOfEntryPoint, entry->second) << "the entry is DriverEntry";
    for (const auto& [name, rva] : symbols) {
        EXPECT_FALSE(IsRuntimeName(name)) << name;
    }

    const std::set<std::string> allowed = {"ntoskrnl.exe", "hal.dll", "usbd.sys"};
    const auto imports = image.Imports();
    // An empty list would let the loop below pass unchecked.
    ASSERT_FALSE(imports.empty());
    bool kernel = false;
    for (const auto& [module, functions] : imports) {
        EXPECT_TRUE(allowed.count(Lower(module))) << module;
        kernel = kernel || Lower(module) == "ntoskrnl.exe";
        EXPECT_FALSE(functions.empty()) << module;
        for (const std::string& function : functions) {
            EXPECT_FALSE(IsRuntimeName(function)) << module << "!" << function;
        }
    }
    EXPECT_TRUE(kernel);
}

// GoogleTest allows no dot in a test name, so the four characters of ".sys" are cut: "QjUsb.sys"
// runs as "QjUsb".
INSTANTIATE_TEST_SUITE_P(BothBuilds, DriverImage, ::testing::Values("QjUsb.sys", "ZLMUsbME.sys"),
                         [](const auto& info) {
                             return std::string(info.param).substr(0, std::strlen(info.param) - 4);
                         });

} // namespace
