// The private copy of the active HEX file: what it holds, where it goes, and
// which copies a program that starts removes of those that programs which
// are gone left in the temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <windows.h>

#include <HexFileCopy.h>
#include <winsupport/UniqueHandle.h>
#include <winsupport/Utf8.h>

#include "HeldProcess.h"
#include "TestFiles.h"

namespace {

// Any failure to read the attributes counts as absent, and a folder counts as present.
bool Exists(const std::string& path)
{
    return ::GetFileAttributesW(winsupport::Utf8ToWide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Fills a scratch folder with one file per naming case, runs the sweep once, then checks both the
// number it reports and the fate of each file.
TEST(HexFileCopyTest, CopiesWhoseProgramIsGoneAreRemovedAndNoOthers)
{
    ScratchFolder folder;
    // Declared after folder, so it is destroyed first, while the scratch folder object still
    // exists.
    const TemporaryFolderScope temporary(winsupport::Utf8ToWide(folder.Path()));
    HeldProcess running;
    HeldProcess killed;
    // Without a started process there is no handle to take a creation time from, so the tags below
    // would mean nothing.
    ASSERT_TRUE(running && killed);
    const std::string killedTag = killed.Tag();
    // The killed object keeps its handle open, so Windows may still open this id. The sweep has to
    // tell an ended process from a running one.
    killed.Kill();
    const std::string self = ProcessTag(::GetCurrentProcessId(), ::GetCurrentProcess());
    struct Case {
        const char* what;
        std::string name;
        bool removed;
    };
    // A tag names a live program only if id and start time both match: this process's own id with
    // start 0000000000000001 counts as gone. Names with no start part are judged by the id alone.
    // A name with a part too many stays, even with the killed program's tag.
    const std::vector<Case> cases = {
        {"this program's", "Wyvelin image " + self + "-1.hex", false},
        {"a running program's", "Wyvelin image " + running.Tag() + "-7.hex", false},
        {"a killed program's", "Wyvelin image " + killedTag + "-3.hex", true},
        {"half written by a killed program", "~Wyvelin image " + killedTag + "-4.hex.1a2b.tmp",
         true},
        {"an earlier program with this id",
         "Wyvelin image " + std::to_string(::GetCurrentProcessId()) + "-0000000000000001-2.hex",
         true},
        {"an earlier version's, program gone",
         "Wyvelin image " + std::to_string(killed.Id()) + "-5.hex", true},
        {"an earlier version's, program running",
         "Wyvelin image " + std::to_string(running.Id()) + "-6.hex", false},
        {"no copy's name", "Wyvelin image notes.hex", false},
        {"too many parts", "Wyvelin image " + killedTag + "-3-9.hex", false},
        {"another file", "other.hex", false},
    };
    size_t orphans = 0;
    for (const Case& c : cases) {
        folder.Write(c.name, ":00000001FF\r\n");
        orphans += c.removed ? 1 : 0;
    }
    // The count alone could hide a wrong choice, such as one file wrongly kept and another wrongly
    // removed, so each file is checked afterwards.
    EXPECT_EQ(orphans, HexFileCopy::RemoveOrphans());
    for (const Case& c : cases) {
        EXPECT_EQ(!c.removed, Exists(folder / c.name)) << c.what << ": " << c.name;
    }
}

TEST(HexFileCopyTest, ACopyIsNamedForItsProgramInTheTemporaryFolderAndOutlivesTheSweep)
{
    ScratchFolder folder;
    const TemporaryFolderScope temporary(winsupport::Utf8ToWide(folder.Path()));
    const std::string copyFolder = folder.Path() + "\\";
    const std::string bytes = ":00000001FF\r\n";
    HexFileCopy copy;
    ASSERT_TRUE(copy.Write(bytes)) << copy.Reason();
    const std::string self = ProcessTag(::GetCurrentProcessId(), ::GetCurrentProcess());
    // Searching backwards from position 0 can match only at the start, so 0 means the path begins
    // with this prefix.
    EXPECT_EQ(0u, copy.Path().rfind(copyFolder + "Wyvelin image " + self + "-", 0)) << copy.Path();
    EXPECT_EQ(0u, HexFileCopy::RemoveOrphans());
    EXPECT_TRUE(copy.Present());
    EXPECT_EQ(bytes, ScratchFolder::Read(copy.Path()));
}

// Whether a file still holds the bytes checked is told without reading the
// copy: every change is seen, in place with the size kept too.
TEST(HexFileCopyTest, HoldsTellsEveryChangeOfTheBytesCheckedWithoutTheCopy)
{
    std::string bytes;
    for (int line = 0; line < 40; ++line) {
        // Each line is 47 characters with its line end; the four digits at offsets 3 to 6 run from
        // 1000 to 1039.
        bytes += ":10" + std::to_string(1000 + line) + "00000102030405060708090A0B0C0D0E0F10AA\r\n";
    }
    HexFileCopy copy;
    ASSERT_TRUE(copy.Write(bytes)) << copy.Reason();
    ASSERT_TRUE(::DeleteFileW(winsupport::Utf8ToWide(copy.Path()).c_str()));
    EXPECT_TRUE(copy.Holds(bytes)) << "told from memory, not from the deleted copy";
    EXPECT_FALSE(copy.Present());

    std::vector<std::string> changed;
    for (const size_t at : {size_t{0}, size_t{7}, size_t{31}, size_t{32}, bytes.size() / 2,
                            bytes.size() - 33, bytes.size() - 1}) {
        std::string one = bytes;
        // Flipping the lowest bit always gives a different byte and keeps the size, as ':' becomes
        // ';' at offset 0.
        one[at] = static_cast<char>(one[at] ^ 0x01);
        changed.push_back(one);
    }
    // Two lines' numbers traded: the same bytes in another order.
    const size_t lineLength = bytes.find('\n') + 1;
    std::string swapped = bytes;
    // Offset 6 is the last digit of a line's number, so 1000 and 1001 change places.
    std::swap(swapped[6], swapped[lineLength + 6]);
    ASSERT_NE(bytes, swapped);
    changed.push_back(swapped);
    changed.push_back(bytes + "\n");
    changed.push_back(bytes.substr(0, bytes.size() - 1));
    changed.push_back("");
    for (const std::string& other : changed) {
        EXPECT_FALSE(copy.Holds(other)) << other.size() << " bytes";
    }
}

} // namespace
