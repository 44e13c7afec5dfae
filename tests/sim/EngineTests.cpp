// The engine program's parts that need no link: its command line, the
// requests it serves from the pod model, the flash-file text it reads, and
// the chip's flash and protection loads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip/ChipPreset.h"
#include "chip/TargetChip.h"
#include "engine/EngineOptions.h"
#include "engine/EngineRequests.h"
#include "engine/FlashFileText.h"
#include "pod/PodModel.h"

namespace {

using namespace zelmsim;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::string>;

const Words kLinkArguments = {"-pdes", "-chip", "fenwick", "-fin", "flash_fenwick.in",
                              "-v2",   "-iapp"};

// The extra words go after a complete valid command line. Repeating one of its arguments therefore
// tests a duplicate, and anything else is judged by itself.
Words With(Words extra)
{
    Words words = kLinkArguments;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// --- Command line ---------------------------------------------------------------

TEST(EngineOptions, TakesTheLinksArgumentsAndEveryKnob)
{
    std::string error;
    // Knobs that concern one request take its number first and any detail after a colon: 3:1500 is
    // request 3 and 1500 ms, 9:700:storm adds a word as a third part. Numbers may be decimal,
    // negative for a length, or hexadecimal as in 0x1A4.
    const auto options = ParseEngineOptions(
        With({"-log", "e.log", "-delay", "3:1500", "-noreply", "4", "-crash", "2:held", "-badlen",
              "5:-1", "-nowrite", "6", "-twice", "8:30", "-early", "9:700:storm", "-ignoreclose",
              "-noline", "-irq", "7", "-probe", "0x1A4", "-giveup", "2500"}),
        {}, error);
    // The options are dereferenced from here on, so a refused command line must end the test and
    // show its error.
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->chip, "fenwick");
    EXPECT_EQ(options->flashInputFile, "flash_fenwick.in");
    EXPECT_TRUE(options->pdes && options->v2 && options->iapp);
    const EngineKnobs& k = options->knobs;
    EXPECT_EQ(k.logFile, "e.log");
    EXPECT_EQ(k.delayRequest, 3u);
    EXPECT_EQ(k.delayMs, 1500u);
    EXPECT_EQ(k.noReplyRequest, 4u);
    EXPECT_EQ(k.crashRequest, 2u);
    EXPECT_TRUE(k.crashHoldsMutex);
    EXPECT_EQ(k.badLengthRequest, 5u);
    EXPECT_EQ(k.badLength, -1);
    EXPECT_EQ(k.noWriteRequest, 6u);
    EXPECT_EQ(k.twiceRequest, 8u);
    EXPECT_EQ(k.twiceMs, 30u);
    EXPECT_EQ(k.earlyRequest, 9u);
    EXPECT_EQ(k.earlyMs, 700u);
    EXPECT_TRUE(k.earlyStorm);
    EXPECT_TRUE(k.ignoreClose && k.noLine && k.Hung());
    EXPECT_EQ(k.irqAfter, 7u);
    EXPECT_EQ(k.probeHandle, 0x1A4u);
    EXPECT_EQ(k.giveUpMs, 2500u);
}

TEST(EngineOptions, RefusesWhatTheLinkNeverSends)
{
    // The cases cover missing arguments, an unknown one, repeated ones, an unknown chip, and knobs
    // with a missing or malformed value. "ruskin" is a valid chip and is refused here because a
    // chip is already given. Request numbers start at 1, so 0 is refused, and 600001 is well
    // formed but too large.
    const Words cases[] = {
        {"-chip", "fenwick"},
        {"-fin", "f.in"},
        With({"-evil"}),
        With({"-pdes"}),
        With({"-chip", "ruskin"}),
        With({"-fin", "other.in"}),
        {"-chip", "gilder", "-fin", "f.in"},
        With({"-delay", "3"}),
        With({"-crash", "0"}),
        With({"-crash", "2:hold"}),
        With({"-badlen", "x"}),
        With({"-twice", "2:soon"}),
        With({"-early", "2"}),
        With({"-early", "2:700:rain"}),
        With({"-noreply"}),
        With({"-probe", "handle"}),
        With({"-giveup", "600001"}),
        With({"-giveup"}),
    };
    for (const Words& arguments : cases) {
        // The text is fresh for each case, so a message left by an earlier refusal cannot satisfy
        // the check below.
        std::string error;
        EXPECT_FALSE(ParseEngineOptions(arguments, {}, error)) << arguments.back();
        EXPECT_FALSE(error.empty()) << arguments.back();
    }
}

TEST(EngineOptions, TheCommandLineOverridesTheSetting)
{
    // The setting is the starting point and the command line changes only the knobs it names:
    // crashRequest goes from 3 to 5, while noLine stays set.
    EngineKnobs setting;
    setting.noLine = true;
    setting.crashRequest = 3;
    std::string error;
    const auto options = ParseEngineOptions(With({"-crash", "5", "-badlen", "2"}), setting, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->knobs.crashRequest, 5u);
    EXPECT_TRUE(options->knobs.noLine);
    EXPECT_EQ(options->knobs.badLength, std::nullopt); // one short of the right length

    // A hexadecimal length is taken as a 32-bit pattern, so 0xFFFFFFFF becomes -1, while
    // 0x7FFFFFFF stays the largest positive value.
    for (const auto& [text, length] : std::vector<std::pair<std::string, std::int32_t>>{
             {"4001", 4001}, {"0x7FFFFFFF", 0x7FFFFFFF}, {"0xFFFFFFFF", -1}}) {
        const auto parsed = ParseEngineOptions(With({"-badlen", "1:" + text}), {}, error);
        ASSERT_TRUE(parsed) << text << ": " << error;
        EXPECT_EQ(parsed->knobs.badLength, length) << text;
    }
}

TEST(EngineOptions, EachChipIsOneOfTheCatalogue)
{
    // This takes two steps: the link's chip name must map to a preset name, and that preset must
    // then be found in the catalogue. A name added to the mapping alone would fail the second
    // check.
    for (const char* chip : {"fenwick", "ruskin", "ospry", "tambour"}) {
        ASSERT_TRUE(EngineChipPreset(chip)) << chip;
        EXPECT_TRUE(FindChipPreset(EngineChipPreset(chip))) << chip;
    }
    EXPECT_FALSE(EngineChipPreset("gilder"));
}

// --- Requests ---------------------------------------------------------------------

EmuMessage Request(std::uint8_t type, Bytes payload)
{
    // The function returns a message, so it can't use the ASSERT macros, which need a void
    // function. A payload that does not fit is reported as a failure and the test goes on.
    EmuMessage message;
    message.type = type;
    message.reserved = EmuMessage::kReserved;
    EXPECT_TRUE(message.SetPayload(payload));
    return message;
}

Bytes PayloadOf(const EmuMessage& reply)
{
    // The bytes are copied, so the result outlives the reply, which is a local variable in Serve.
    return Bytes(reply.Payload().begin(), reply.Payload().end());
}

class EngineRequestsTest : public ::testing::Test {
protected:
    // This is for requests that must be accepted: it checks that there is no refusal and that the
    // reply repeats the request's type. Requests expected to fail call the engine's Serve
    // directly.
    Bytes Serve(std::uint8_t type, Bytes payload)
    {
        std::string refusal;
        const EmuMessage reply = requests.Serve(Request(type, std::move(payload)), refusal);
        EXPECT_EQ(refusal, "");
        EXPECT_EQ(reply.type, type);
        EXPECT_EQ(reply.reserved, EmuMessage::kReserved);
        return PayloadOf(reply);
    }

    // The model must be declared before the requests, which are built with a reference to it.
    PodModel model;
    EngineRequests requests{model};
};

TEST_F(EngineRequestsTest, EachTypeReachesTheModel)
{
    // A record is the space, the address with its high byte first, then the data. Adding 0x40 to
    // the space makes it a read, so 0x41 reads back what 0x01 wrote.
    EXPECT_EQ(Serve(EmuRequest::Write, {0x01, 0x12, 0x34, 0x55}), Bytes{});
    EXPECT_EQ(Serve(EmuRequest::Read, {0x41, 0x12, 0x34}), Bytes{0x55});
    // Three bytes from 0xFFFD end exactly at 0xFFFF, the last address allowed. The read after it
    // starts one byte lower, so its first byte is an untouched 0.
    EXPECT_EQ(Serve(EmuRequest::WriteRange, {0x02, 0xFF, 0xFD, 7, 8, 9}), Bytes{});
    EXPECT_EQ(Serve(EmuRequest::ReadRange, {0x42, 0xFF, 0xFC, 0x00, 0x04}), (Bytes{0, 7, 8, 9}));
    // Each address after the space is fetched by itself, in the order given. 0x1234 gives 0
    // because the 0x55 written earlier is in space 1, not space 2.
    EXPECT_EQ(Serve(EmuRequest::ReadIndirect, {0x02, 0xFF, 0xFF, 0x12, 0x34, 0xFF, 0xFD}),
              (Bytes{9, 0, 7}));
    // Records in order; a read record's byte goes nowhere.
    EXPECT_EQ(Serve(EmuRequest::WriteCmdSequence,
                    {0x01, 0x00, 0x10, 0xA1, 0x41, 0x00, 0x10, 0x00, 0x01, 0x00, 0x10, 0xA2}),
              Bytes{});
    // The sequence wrote 0xA1, passed a read record of the same four-byte size, and wrote 0xA2, so
    // the last value stands.
    EXPECT_EQ(model.Read(0x01, 0x0010), 0xA2);
    EXPECT_EQ(model.Read(0x01, 0x1234), 0x55);
}

TEST_F(EngineRequestsTest, TheInterruptLineIsReportedOnce)
{
    // Asking for the line also clears it: one raised interrupt gives a single 1, and the next
    // answer is 0 again.
    EXPECT_EQ(Serve(EmuRequest::TestInterruptFlag, {}), Bytes{0});
    requests.RaiseInterrupt();
    EXPECT_EQ(Serve(EmuRequest::TestInterruptFlag, {}), Bytes{1});
    EXPECT_EQ(Serve(EmuRequest::TestInterruptFlag, {}), Bytes{0});
}

TEST_F(EngineRequestsTest, TheFilesRegisterIsHeard)
{
    Bytes heard;
    // The callback hears writes to address 0x0108 in space 0, whether they come alone or inside a
    // sequence. The record for 0x0109 and the write in space 1 pass unheard.
    requests.OnFilesRegister([&](std::uint8_t data) { heard.push_back(data); });
    Serve(EmuRequest::Write, {0x00, 0x01, 0x08, 0x10});
    Serve(EmuRequest::WriteCmdSequence, {0x00, 0x01, 0x08, 0x20, 0x00, 0x01, 0x09, 0x20});
    Serve(EmuRequest::Write, {0x01, 0x01, 0x08, 0x10}); // another space
    EXPECT_EQ(heard, (Bytes{0x10, 0x20}));
}

TEST_F(EngineRequestsTest, ABrokenRequestChangesNothingAndGetsAnEmptyReply)
{
    // Payloads are wrong by as little as one byte. The read from 0xFFF0 asks for 0x11 bytes, which
    // is one more than remain. The command sequence holds one whole record and a stray byte, so it
    // must be checked in full before its first record is applied.
    const struct {
        std::uint8_t type;
        Bytes payload;
    } cases[] = {
        {0, {}},
        {10, {}},
        {EmuRequest::Write, {0x01, 0x00, 0x20}},
        {EmuRequest::Write, {0x01, 0x00, 0x20, 0x77, 0x00}},
        {EmuRequest::Read, {0x41, 0x00, 0x20, 0x00}},
        {EmuRequest::ReadRange, {0x41, 0x00, 0x00, 0x0F, 0xA1}}, // 4001 bytes
        {EmuRequest::ReadRange, {0x41, 0xFF, 0xF0, 0x00, 0x11}}, // past 0xFFFF
        {EmuRequest::WriteRange, {0x01, 0x00}},
        {EmuRequest::WriteRange, {0x01, 0xFF, 0xFF, 0x77, 0x77}},
        {EmuRequest::ReadIndirect, {0x01, 0x00, 0x20, 0x00}},
        {EmuRequest::WriteCmdSequence, {0x01, 0x00, 0x20, 0x77, 0x01}},
        {EmuRequest::TestInterruptFlag, {0x00}},
    };
    for (const auto& c : cases) {
        std::string refusal;
        const EmuMessage reply = requests.Serve(Request(c.type, c.payload), refusal);
        EXPECT_FALSE(refusal.empty()) << int(c.type) << "/" << c.payload.size();
        EXPECT_EQ(reply.type, c.type);
        EXPECT_EQ(reply.reserved, EmuMessage::kReserved);
        EXPECT_EQ(reply.length, 0);
    }
    // The refused writes aimed 0x77 at these two addresses. Zero shows that no part of them was
    // carried out, not even the bytes that would have fitted.
    EXPECT_EQ(model.Read(0x01, 0x0020), 0x00);
    EXPECT_EQ(model.Read(0x01, 0xFFFF), 0x00);
}

// --- Flash files --------------------------------------------------------------------

TEST(FlashFileText, ReadsWhatThePodLinkWrites)
{
    // The writer puts a space after every byte, including the last on a line, so trailing blanks
    // before the line end must be accepted.
    EXPECT_EQ(ParseFlashFileText("00 01 02 03 04 05 06 07 \r\n08 \r\n"),
              (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ParseFlashFileText("ff FE\n\t0a"), (Bytes{0xFF, 0xFE, 0x0A}));
    EXPECT_EQ(ParseFlashFileText(""), Bytes{});
    // A byte is exactly two hexadecimal digits, and blanks are the only separator. In "01 0" the
    // first byte is good, yet the whole text is refused.
    for (const char* malformed : {"0", "000", "0g", "01,02", "01 0"}) {
        EXPECT_EQ(ParseFlashFileText(malformed), std::nullopt) << malformed;
    }
}

TEST(FlashFileText, TheChipTakesFlashAndProtectionThatFit)
{
    EventLog log;
    TargetChip chip(*FindChipPreset("16K-2BANKS"), PortLog(log, 0));
    // A short image is accepted and the flash behind it reads 0xFF, as the fourth byte shows.
    ASSERT_TRUE(chip.LoadFlash(Bytes{1, 2, 3}));
    EXPECT_EQ(Bytes(chip.Flash().begin(), chip.Flash().begin() + 4), (Bytes{1, 2, 3, 0xFF}));
    // This is one byte more than 16K. The check after it shows that a refused load leaves the
    // earlier contents in place.
    EXPECT_FALSE(chip.LoadFlash(Bytes(16385, 0)));
    EXPECT_EQ(chip.Flash()[0], 1);

    // 128 blocks per bank: 32 protection bytes each.
    Bytes protection(40, 0xFF);
    // Forty bytes fill the first bank's 32 and reach 8 into the second, so index 33 is the second
    // bank's byte 1. Byte 63 was not supplied and reads 0xFF. The two banks take 64 bytes, so 65
    // are refused.
    protection[0] = 0xFC;
    protection[33] = 0xF3;
    ASSERT_TRUE(chip.LoadProtection(protection));
    const Bytes loaded = chip.Protection();
    ASSERT_EQ(loaded.size(), 64u);
    EXPECT_EQ(loaded[0], 0xFC);
    EXPECT_EQ(loaded[33], 0xF3);
    EXPECT_EQ(loaded[63], 0xFF);
    EXPECT_FALSE(chip.LoadProtection(Bytes(65, 0)));
}

} // namespace
