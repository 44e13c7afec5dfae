// CKelvane in the test's own process: copy assignment, OS detection by
// version number, storing and checking the source folder, and what the
// library exports and imports. Nothing here changes the machine.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "Kelvane.h"
#include "PrefixFiles.h"

namespace kelvane_test {
namespace {

// A version number as GetVersion gives it: major in the low byte, minor above.
constexpr DWORD Version(DWORD major, DWORD minor)
{
    // Version(4, 90) is 4 | 0x5A00 = 0x5A04. Both numbers must fit in a byte, or they would run
    // into the neighbouring field. The upper word stays zero.
    return major | (minor << 8);
}

TEST(KelvaneClass, CopyAssignmentCopiesAllThreeFields)
{
    // Source and target differ in system kind and in folder before the assignment, so a field that
    // was not copied would keep its old value and show up.
    CKelvane windowsMe(Version(4, 90));
    windowsMe.SetSourceDriverFilesPath("C:\\Setup\\Drivers");
    CKelvane target(Version(6, 1));
    target.SetSourceDriverFilesPath("D:\\Other");

    target = windowsMe;

    EXPECT_EQ(target.OsKind(), KELVANE_OS_WINDOWS_ME);
    EXPECT_STREQ(target.SourceFolder(), "C:\\Setup\\Drivers");
    EXPECT_STREQ(target.InfSourceFolder(), "C:\\Setup\\Drivers");
}

TEST(KelvaneClass, OsKindFollowsTheVersionNumber)
{
    // Major and minor count together: of the 4.x versions listed only 4.90 is known, and 5.0 to
    // 5.2 form one kind. Versions below and above these must come out as unsupported, not as the
    // nearest known kind.
    const std::pair<DWORD, int> cases[] = {
        {Version(4, 0), KELVANE_OS_UNSUPPORTED},
        {Version(4, 10), KELVANE_OS_UNSUPPORTED},
        {Version(4, 90), KELVANE_OS_WINDOWS_ME},
        {Version(4, 3), KELVANE_OS_UNSUPPORTED},
        {Version(5, 0), KELVANE_OS_WINDOWS_2000_LINE},
        {Version(5, 1), KELVANE_OS_WINDOWS_2000_LINE},
        {Version(5, 2), KELVANE_OS_WINDOWS_2000_LINE},
        {Version(3, 51), KELVANE_OS_UNSUPPORTED},
        {Version(6, 1), KELVANE_OS_UNSUPPORTED},
        {Version(10, 0), KELVANE_OS_UNSUPPORTED},
    };
    for (const auto& [version, kind] : cases) {
        // The version is handed to the constructor, so the table gives the same answers whatever
        // system runs the test.
        const CKelvane kelvane(version);
        // The shift yields the minor number alone only because Version leaves the upper word zero.
        EXPECT_EQ(kelvane.OsKind(), kind)
            << "version " << (version & 0xFF) << "." << (version >> 8);
        EXPECT_EQ(kelvane.IsValidOS(), kind != KELVANE_OS_UNSUPPORTED);
    }
}

TEST(KelvaneClass, FolderThatLeavesNoRoomForItsPathsIsNotStored)
{
    // 260 characters with the terminator, less "\zelmadaptraw.inf".
    const std::string longest = "C:\\" + std::string(242 - 3, 'f');
    // The sum is 259 usable characters less the 17 of the longest file part, which leaves 242:
    // "C:\" and 239 letters.
    CKelvane kelvane(Version(5, 0));
    kelvane.SetSourceDriverFilesPath(longest.c_str());
    EXPECT_EQ(kelvane.InfSourceFolder(), longest);

    // The lengths tried are 243, one more than fits, and 250. A refused folder must leave the
    // earlier one in place, neither cut short nor cleared.
    for (const std::string& refused : {longest + "g", "C:\\" + std::string(247, 'x')}) {
        kelvane.SetSourceDriverFilesPath(refused.c_str());
        EXPECT_EQ(kelvane.SourceFolder(), longest) << refused.size() << " characters";
        EXPECT_EQ(kelvane.InfSourceFolder(), longest);
    }
    // A null folder is ignored in the same way and does not reset the stored one.
    kelvane.SetSourceDriverFilesPath(nullptr);
    EXPECT_EQ(kelvane.SourceFolder(), longest);
}

TEST(KelvaneClass, SourceFolderCheckWantsAnAbsoluteFolderOfThreeInfFiles)
{
    const SourceFolder good("check-good");
    const SourceFolder missing("check-missing");
    missing.Remove("zelmvorn.inf");
    const SourceFolder notInf("check-not-inf");
    notInf.Write("zelmadapt.inf", "This is not an INF file.\r\n");
    // Relative to the current folder, made the test program's, it names the
    // good one.
    ::SetCurrentDirectoryA(TestFolder().c_str());
    const std::string relative = "sources\\check-good";
    // Proves that the relative path really reaches the good folder from here, so its refusal below
    // can only come from its being relative.
    ASSERT_TRUE(ReadWholeFile(relative + "\\zelmadapt.inf").has_value());

    // The last entry starts at the root but names no drive, so it still depends on the current
    // drive and does not count as absolute.
    const std::pair<std::string, bool> cases[] = {
        {good.Path(), true},
        {missing.Path(), false},
        {notInf.Path(), false},
        {relative, false},
        {"", false},
        {"\\sources\\check-good", false},
    };
    for (const auto& [folder, usable] : cases) {
        // A new object for each case: a folder that is refused leaves the previous one stored, and
        // the check would then judge the wrong folder.
        CKelvane kelvane(Version(5, 0));
        kelvane.SetSourceDriverFilesPath(folder.c_str());
        EXPECT_EQ(kelvane.CheckSourceFolder(), usable) << "'" << folder << "'";
    }
    EXPECT_FALSE(CKelvane(Version(5, 0)).CheckSourceFolder()) << "no folder set";
}

// Reads the import table of a module already loaded in this process. The handle is the image's
// base address, so the relative addresses in the headers can be added to it directly; a file read
// from disk would need them translated to file offsets first.
std::vector<std::string> ImportedModules(HMODULE module)
{
    const auto* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    // The table carries no count: it ends with a descriptor whose fields are zero, which the Name
    // test detects.
    for (const auto* entry =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        names.emplace_back(reinterpret_cast<const char*>(base + entry->Name));
    }
    return names;
}

TEST(KelvaneLibrary, ExportsItsEntryUndecoratedAndImportsOnlySystemLibraries)
{
    // This only looks up a module that is already loaded. The DLL is there because the test
    // program itself uses its functions.
    const HMODULE library = ::GetModuleHandleA("Kelvane.dll");
    ASSERT_NE(library, nullptr);
    // The lookup by plain name would give null if the export carried a decorated name, and the
    // comparison shows that it is the same function the program is linked to.
    EXPECT_EQ(reinterpret_cast<void*>(::GetProcAddress(library, "fnKelvane")),
              reinterpret_cast<void*>(&fnKelvane));
    // For exported data GetProcAddress returns the address of the variable, so the value is read
    // through the pointer.
    const auto* counter = reinterpret_cast<const int*>(::GetProcAddress(library, "nKelvane"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 0);

    char system[MAX_PATH] = {};
    ::GetSystemDirectoryA(system, MAX_PATH);
    const auto imports = ImportedModules(library);
    // With an empty list the loop below would pass without having checked anything.
    EXPECT_FALSE(imports.empty());
    // Each imported name must exist as a file in the system directory, so a dependency on a
    // library that would have to be shipped along fails here.
    for (const auto& name : imports) {
        const std::string path = std::string(system) + "\\" + name;
        EXPECT_NE(::GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES)
            << name << " is not a system library";
    }
}

} // namespace
} // namespace kelvane_test
