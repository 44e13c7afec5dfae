// The emulator link's parts that need no engine: the message record in the
// shared area, the option file's text, the command line, which tools folders
// may name the program, the port name, and the reader of the engine's output.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "EmuMessage.h"
#include "emulator/EmuCommandLine.h"
#include "emulator/EmuEngineOutput.h"
#include "emulator/EmuTransportFactory.h"
#include "winsupport/UniqueHandle.h"

namespace {

// --- The message record -------------------------------------------------------

TEST(EmuMessageArea, ARequestGoesInAsTheRecordSays)
{
    std::array<std::uint8_t, kEmuAreaSize> area;
    // Marks the bytes nobody has written, so the comparison also shows which ones PutEmuMessage
    // leaves alone.
    area.fill(0xCC);
    EmuMessage request;
    request.type = EmuRequest::Write;
    request.reserved = EmuMessage::kReserved;
    const std::uint8_t payload[] = {0x10, 0x12, 0x34, 0x55};
    ASSERT_TRUE(request.SetPayload(payload));
    PutEmuMessage(area, request);

    // The type is at offset 0, the reserved byte at 1, the length at 4 as a little-endian 32-bit
    // number and the payload from 8 on. Bytes 2 and 3 keep their 0xCC, and so does the byte right
    // after the four payload bytes.
    const std::uint8_t expected[] = {4, 0, 0xCC, 0xCC, 4, 0, 0, 0, 0x10, 0x12, 0x34, 0x55, 0xCC};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), area.begin()));

    EmuMessage back;
    ASSERT_TRUE(TakeEmuMessage(area, back));
    EXPECT_EQ(back.type, EmuRequest::Write);
    EXPECT_EQ(back.reserved, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(back.Payload().begin(), back.Payload().end()),
              std::vector<std::uint8_t>(std::begin(payload), std::end(payload)));
}

// A record followed by guard bytes, as a reply lands in the transport.
struct GuardedMessage {
    EmuMessage message;
    // Lies behind the message, so a copy running over the end of the payload shows up as a changed
    // byte here.
    std::array<std::uint8_t, 64> guard;
};

TEST(EmuMessageArea, LengthsOutOfBoundsCopyNothing)
{
    // Covers both sides of the valid range: 4001 is one more than the longest payload, 4088 goes
    // 88 bytes over, and -1 and INT_MIN would become huge sizes if they were taken as unsigned.
    for (const std::int32_t length : {-1, 4001, 0x7FFFFFFF, INT_MIN, 4088}) {
        std::array<std::uint8_t, kEmuAreaSize> area;
        area.fill(0x11);
        area[0] = EmuRequest::ReadRange;
        area[1] = EmuMessage::kReserved;
        PutEmuLength(area, length);
        GuardedMessage reply;
        reply.message.payload.fill(0xA5);
        reply.guard.fill(0xA5);

        EXPECT_FALSE(TakeEmuMessage(area, reply.message)) << length;
        // After a refusal the length must read 0, not the bad value found in the area.
        EXPECT_EQ(reply.message.length, 0) << length;
        EXPECT_TRUE(std::all_of(reply.message.payload.begin(), reply.message.payload.end(),
                                [](std::uint8_t b) { return b == 0xA5; }))
            << length;
        EXPECT_TRUE(std::all_of(reply.guard.begin(), reply.guard.end(), [](std::uint8_t b) {
            return b == 0xA5;
        })) << length;
    }
}

TEST(EmuMessageArea, AFullPayloadComesOutWhole)
{
    std::array<std::uint8_t, kEmuAreaSize> area;
    area.fill(0x11);
    // The upper limit itself, the counterpart to the 4001 refused above. The type byte keeps the
    // filler 0x11, so the record is taken for its length and not for a known type.
    PutEmuLength(area, 4000);
    GuardedMessage reply;
    reply.guard.fill(0xA5);
    ASSERT_TRUE(TakeEmuMessage(area, reply.message));
    EXPECT_EQ(reply.message.length, 4000);
    EXPECT_EQ(reply.message.payload[3999], 0x11);
    EXPECT_TRUE(std::all_of(reply.guard.begin(), reply.guard.end(),
                            [](std::uint8_t b) { return b == 0xA5; }));
}

// --- Option file and command line ---------------------------------------------

TEST(EmuOptionFile, EachLineGivesWhatStandsBeforeItsCommentAndABlank)
{
    // A line is cut at its first "//" and gets one blank in place of its line end. "-log x.log //
    // note" keeps the blank before the comment and gains one, and the line holding only a comment
    // adds another, which makes three. A last line without a line end still counts, while empty
    // text has no line and gives nothing.
    const struct {
        const char* text;
        const char* options;
    } cases[] = {
        {"", ""},
        {"-log x.log // note\r\n// only a note\r\n", "-log x.log   "},
        {"-log x.log // note\n// only a note\n", "-log x.log   "},
        {"-a\n-b", "-a -b "},
        {"//all\n", " "},
        {"-a//b//c\n", "-a "},
        {"\n\n", "  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EmuOptionsFromText(c.text), c.options) << c.text;
    }
}

TEST(EmuOptionFile, TheOptionsFollowTheFixedArguments)
{
    // The quotes let the program's path contain blanks. The options are appended unchanged, down
    // to their trailing blanks.
    EXPECT_EQ(
        EmuCommandLine("C:\\T\\tolk_run.exe", "fenwick", "flash_fenwick.in", "-log x  "),
        "\"C:\\T\\tolk_run.exe\" -pdes -chip fenwick -fin flash_fenwick.in -v2 -iapp -log x  ");
}

TEST(EmuToolsFolder, OnlyAPlainAbsoluteFolderNamesTheProgram)
{
    // A drive letter with colon and backslash, or a share, is accepted. "\tools\emu" and "C:tools"
    // are refused because Windows completes them from the current drive or folder. A quotation
    // mark is refused because it would end the quoted path in EmuCommandLine and turn the rest
    // into arguments.
    const struct {
        const char* folder;
        bool plain;
    } cases[] = {
        {"C:\\tools\\emu", true},
        {"z:\\", true},
        {"\\\\server\\share\\emu", true},
        {"", false},
        {"sub", false},
        {"\\tools\\emu", false},
        {"C:tools", false},
        {"C:/tools", false},
        {"C:\\sub2\" -evil x", false},
        {"C:\\a\tb", false},
        {"C:\\a\nb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPlainToolsFolder(c.folder), c.plain) << c.folder;
    }
}

// --- Port names ---------------------------------------------------------------

TEST(EmuPortName, SplitsIntoChipToolsAndWorkFolder)
{
    // Without a bar, the tools folder is built from the install folder "I" and the work folder is
    // the current one. One bar names both folders at once. With more, the last bar splits off the
    // work folder, so "a|b|c" gives "a|b" and "c". An empty tools field stays empty and does not
    // fall back to the default. The chip comes out in lower case.
    const struct {
        const char* port;
        const char* chip;
        const char* tools;
        const char* work;
    } cases[] = {
        {"emu_fenwick", "emu_fenwick", "I\\tools\\emu", "."},
        {"EMU_FENWICK|T|W", "emu_fenwick", "T", "W"},
        {"emu_ruskin|X", "emu_ruskin", "X", "X"},
        {"emu_ospry|a|b|c", "emu_ospry", "a|b", "c"},
        {"emu_tambour||W", "emu_tambour", "", "W"},
    };
    for (const auto& c : cases) {
        const auto parts = CEmuTransportFactory::Split(c.port, "I");
        EXPECT_EQ(parts.chip, c.chip) << c.port;
        EXPECT_EQ(parts.toolsFolder, c.tools) << c.port;
        EXPECT_EQ(parts.workFolder, c.work) << c.port;
    }
}

TEST(EmuPortName, OnlyTheFourChipsAreKnown)
{
    const auto* fenwick = CEmuTransportFactory::FindChip("emu_fenwick");
    ASSERT_TRUE(fenwick);
    EXPECT_STREQ(fenwick->engineChip, "fenwick");
    EXPECT_STREQ(fenwick->flashInputFile, "flash_fenwick.in");
    for (const char* chip : {"emu_ruskin", "emu_ospry", "emu_tambour"}) {
        EXPECT_TRUE(CEmuTransportFactory::FindChip(chip)) << chip;
    }
    // A bare prefix, a name with a letter too many and the engine's own chip name must all fail,
    // so the whole name has to match.
    for (const char* chip : {"emu_gilder", "emu_pallet", "emu_", "emu_fenwickx", "fenwick"}) {
        EXPECT_FALSE(CEmuTransportFactory::FindChip(chip)) << chip;
    }
    std::vector<std::string> ports;
    EXPECT_EQ(CEmuTransportFactory().GetPorts(ports), S_OK);
    // Listed in capitals, which Split() lowers before the chip is looked up.
    EXPECT_EQ(ports,
              (std::vector<std::string>{"EMU_FENWICK", "EMU_RUSKIN", "EMU_OSPRY", "EMU_TAMBOUR"}));
}

// --- The engine's output --------------------------------------------------------

struct Pipe {
    winsupport::UniqueFileHandle read;
    winsupport::UniqueFileHandle write;
    // Uses EXPECT because gtest's fatal assertions cannot be used in a constructor.
    Pipe()
    {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        // Size 0 takes the system's default buffer, which the test with the long output has to
        // exceed.
        EXPECT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
        read.Reset(r);
        write.Reset(w);
    }
    // Returns only when the whole text is in the pipe, so a text larger than the buffer waits for
    // someone to read. A failed assertion leaves this method, not the calling test.
    void Put(const std::string& text)
    {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(write.Get(), text.data(), static_cast<DWORD>(text.size()), &written,
                                nullptr));
        ASSERT_EQ(written, text.size());
    }
};

TEST(EmuEngineOutput, ReplyLinesComeOneAtATimeAndOtherLinesAreSkipped)
{
    Pipe output;
    Pipe error;
    EmuEngineOutput reader(std::move(output.read), std::move(error.read));
    output.Put("noise\r\nTolkRun ok 1\r\nTolkRun ok 2\n");
    // Starts with the wanted prefix but is seven characters over the limit, so it is its length
    // that rules it out. The reader has to find its way to the next line end and still deliver the
    // reply behind it.
    output.Put("TolkRun" + std::string(EmuEngineOutput::kMaxLine, 'x') + "\nTolkRun ok 3\n");
    error.Put("first\nsecond\n");

    EXPECT_EQ(reader.NextLine("TolkRun", 2000), "TolkRun ok 1");
    EXPECT_EQ(reader.NextLine("TolkRun", 2000), "TolkRun ok 2");
    EXPECT_EQ(reader.NextLine("TolkRun", 2000), "TolkRun ok 3"); // the overlong line is dropped
    EXPECT_EQ(reader.NextLine("TolkRun", 50), std::nullopt);     // the pipe stays open: a wait
    EXPECT_EQ(reader.LastErrorLine(), "second");
}

TEST(EmuEngineOutput, TheEndOfTheOutputEndsTheWait)
{
    Pipe output;
    Pipe error;
    EmuEngineOutput reader(std::move(output.read), std::move(error.read));
    output.Put("partial line");
    // Closes the only write handle. The reader gets what is still buffered and then the end of the
    // pipe.
    output.write.Reset();
    const auto start = std::chrono::steady_clock::now();
    // A minute's time-out: ended well before it, the wait was ended by the
    // output's end, not waited out.
    EXPECT_EQ(reader.NextLine("TolkRun", 60000), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(EmuEngineOutput, AWriterOfMoreThanAPipeHoldsNeverBlocks)
{
    Pipe output;
    Pipe error;
    HANDLE spare = nullptr; // to unblock the writer should the reader not drain
    // Duplicated before the move, after which output.read no longer holds the handle.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), output.read.Get(), ::GetCurrentProcess(),
                                  &spare, 0, FALSE, DUPLICATE_SAME_ACCESS));
    const winsupport::UniqueFileHandle spareRead(spare);
    EmuEngineOutput reader(std::move(output.read), std::move(error.read));
    std::string lines;
    // Adds up to 260,000 bytes. NextLine is not called, so the reader must drain the pipe of its
    // own accord.
    for (int i = 0; i < 2600; ++i) {
        lines += std::string(99, 'x') + "\n";
    }
    // Runs on its own thread so that the test can stop waiting for it. The future's destructor
    // waits for the thread, so a writer left blocked would hang the test; the loop below empties
    // the pipe for it first.
    auto written = std::async(std::launch::async, [&] { output.Put(lines); });
    const bool done = written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!done) {
        std::vector<char> sink(lines.size());
        DWORD read = 0;
        // A wait of zero only asks whether the writer has finished.
        while (written.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
               ::ReadFile(spareRead.Get(), sink.data(), static_cast<DWORD>(sink.size()), &read,
                          nullptr)) {
        }
    }
    EXPECT_TRUE(done) << "the writer blocked on a full pipe";
}

} // namespace
