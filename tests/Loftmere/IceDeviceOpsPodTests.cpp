// The pod engine over the real chain: engine -> Tarnwick.dll's parallel-port
// link on "LPT1" -> port kit -> simulated pod -> simulated chip, with strict
// timing. A round trip over every chip preset, banks, the chip's fault knobs
// (error byte, never finishing, a silent pod), calibration and timing, input
// checks and the supervisory keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>

#include "PodChainTest.h"
#include "PodLinkErrors.h"
#include "RunProgram.h"
#include "ZelmException.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace chiperror = zelmsim::chiperror;

// Put into a status or sum before a call, so that a value the engine wrote, 0 included, can be
// told from one it left alone.
constexpr long kUnset = 0x77;

// Blocks must differ, or a block written to the wrong place would go unnoticed. From one block to
// the next the bytes shift by 64 * 13 + 7 = 839, which is 71 modulo 256, so two blocks are alike
// only when their numbers differ by a multiple of 256.
Bytes Image(std::size_t size, unsigned seed)
{
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<unsigned char>(i * 13 + (i >> 6) * 7 + seed);
    }
    return image;
}

// Every fourth protection byte gives its four blocks the codes 3, 2, 1, 0:
// free, write-protected, and read- and write-protected twice.
Bytes ProtectionImage(std::size_t count)
{
    Bytes bytes(count, 0xFF);
    for (std::size_t i = 0; i < count; i += 4) {
        // The lowest block sits in the lowest two bits, so the byte is 3 + 8 + 16 + 0 = 0x1B.
        bytes[i] = 3 | 2 << 2 | 1 << 4 | 0 << 6;
    }
    return bytes;
}

// One byte holds four blocks of 2 bits each: block 6 is in byte 1, shifted down by 4. Codes 0 and
// 1 protect against reading, while 2 protects against writing alone and 3 leaves the block free.
bool ReadProtected(const Bytes& protection, std::size_t block)
{
    return ((protection[block / 4] >> (2 * (block % 4))) & 3) <= 1;
}

// The chip's checksum is compared modulo 65536, so the sum is cut to its low 16 bits.
unsigned Sum16(const Bytes& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFFF;
}

// The image must hold the whole 64-byte block, because the range is not checked here.
Bytes BlockOf(const Bytes& image, std::size_t block)
{
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(block * 64),
                 image.begin() + static_cast<std::ptrdiff_t>(block * 64 + 64));
}

// What the programming algorithm makes of a silicon id read: the family, with
// its fix-ups, and the table that holds the timings.
struct Identity {
    long family;
    long timingTable;
};

// The high byte of XA is the family and the low byte the revision. 0x8800 is turned into family 0
// with table 7, 0x1201 gives family 0x12 with table 3, and a family that already reads as 0 also
// takes table 7.
Identity IdentityOf(long xa)
{
    const long x = (xa >> 8) & 0xFF;
    const long a = xa & 0xFF;
    if (x == 0x88 && a == 0) {
        return {0x00, 7};
    }
    return {x, x == 0x00 ? 7 : 3};
}

// The calls the chip started, from the log: function, bank, FA.
struct LoggedCall {
    unsigned function;
    unsigned bank;
    unsigned fa;
};

std::vector<LoggedCall> LoggedCalls(const std::vector<std::string>& lines)
{
    std::vector<LoggedCall> calls;
    for (const auto& line : lines) {
        LoggedCall call{};
        // A line counts only when all three fields parse, so other log lines are skipped and the
        // calls keep their order in the log. The bank is decimal, FA hexadecimal.
        if (std::sscanf(line.c_str(), "LPT1 call started function 0x%x bank %u FA %x",
                        &call.function, &call.bank, &call.fa) == 3) {
            calls.push_back(call);
        }
    }
    return calls;
}

// The error byte of every call the chip finished, from the log.
std::vector<unsigned> FinishedErrors(const std::vector<std::string>& lines)
{
    std::vector<unsigned> errors;
    for (const auto& line : lines) {
        unsigned function = 0;
        unsigned error = 0;
        if (std::sscanf(line.c_str(), "LPT1 call finished function 0x%x error 0x%x", &function,
                        &error) == 2) {
            errors.push_back(error);
        }
    }
    return errors;
}

std::size_t CountLines(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(),
        [&](const std::string& line) { return line.find(part) != std::string::npos; }));
}

// The code of the pod link exception an operation lets through, or S_OK
// when it answers instead.
HRESULT Thrown(const std::function<HRESULT()>& operation, std::string* text = nullptr)
{
    try {
        operation();
    } catch (const CZelmException& failure) {
        if (text) {
            *text = failure.Text();
        }
        return failure.Code();
    }
    // The operation's own HRESULT is dropped: S_OK here means that nothing was thrown, not that
    // the operation succeeded. Exceptions of other types pass through to the test framework.
    return S_OK;
}

// Shared steps for the tests below. A test opens a chain, usually through OpenIdentified, then
// runs engine calls and turns chip or pod knobs between them. It judges the outcome from three
// sides: what the engine answered, what the simulated chip holds, and which calls the log shows.
class DeviceOpsOnThePod : public PodChainTest {
protected:
    // Reads the silicon id and sets the chip parameters as the programming
    // algorithm does; the id table.
    Bytes Identify()
    {
        long xa = 0;
        Bytes table;
        EXPECT_EQ(Engine().SetBank(0), S_OK);
        EXPECT_EQ(Engine().TableRead(&xa, table, 0, nullptr), S_OK);
        // Table 0 has to come first, because its XA decides whether the timings are in table 3 or
        // 7. The identity is taken before the next read is handed the same xa.
        const Identity identity = IdentityOf(xa);
        Bytes timings;
        EXPECT_EQ(Engine().TableRead(&xa, timings, identity.timingTable, nullptr), S_OK);
        // The checked at() turns a table that came back too short into an exception instead of a
        // read past its end. Byte 1 of table 0 is the id, and bytes 3 to 5 of the timing table are
        // the three parameters.
        Engine().SetDevice(identity.family, table.at(1));
        Engine().SetParameters(timings.at(3), timings.at(4), timings.at(5));
        return table;
    }

    using Change = std::function<void(portkit::SimulationSettings&)>;

    // Opens the chain on a fresh chip of `preset` with its settings changed
    // by `change`, reads the silicon id and sets the chip parameters; calls
    // then wait in counted time only.
    void OpenIdentified(const std::string& preset, const Change& change = {})
    {
        auto settings = Settings(preset);
        // Calling an empty std::function would throw, and the default argument is an empty one.
        if (change) {
            change(settings);
        }
        // A fatal assertion returns from its own function only, so this stops here when the chain
        // did not open. Callers wrap OpenIdentified in the same macro for the same reason.
        ASSERT_NO_FATAL_FAILURE(Open(settings));
        CountTimeOnly();
        Identify();
    }

    // Changes the knobs of the open chain.
    void Turn(const Change& change)
    {
        // Starting from the current settings keeps the knobs that earlier calls turned. An error
        // byte set once stays in force until a test resets it, and the tests rely on this when
        // they change just the function that fails.
        auto settings = Current();
        change(settings);
        Knobs(settings);
    }

    // The log lines from line `from` on.
    std::vector<std::string> LogSince(std::size_t from) const { return From(LogLines(), from); }
    // The call lines from call line `from` on.
    std::vector<std::string> CallsSince(std::size_t from) const { return From(CallLines(), from); }
    static std::vector<std::string> From(std::vector<std::string> lines, std::size_t from)
    {
        // The clamp makes a start beyond the last line give an empty list instead of an invalid
        // iterator.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(from, lines.size())));
        return lines;
    }

    // Erases and writes every block of the image.
    void Program(const Bytes& image)
    {
        long status = kUnset;
        // The erase clears protection as well as flash, so an image can be programmed over a chip
        // that an earlier round protected. The blocks then go out in ascending order, which the
        // round trip uses to match logged calls to blocks.
        ASSERT_EQ(Engine().EraseAll(&status), S_OK);
        ASSERT_EQ(status, 0);
        for (std::size_t block = 0; block * 64 < image.size(); ++block) {
            ASSERT_EQ(Engine().WriteBlock(BlockOf(image, block), static_cast<long>(block), &status),
                      S_OK)
                << "block " << block << ", status 0x" << std::hex << status;
        }
    }
};

TEST_F(DeviceOpsOnThePod, EveryPresetMakesTheRoundTrip)
{
    for (const auto& preset : zelmsim::ChipPresets()) {
        SCOPED_TRACE(preset.name);
        const auto started = std::chrono::steady_clock::now();
        // A new chain for each preset, so neither flash nor protection carries over from the
        // preset before.
        Open(preset.name);
        CountTimeOnly();

        // 1. The id table and XA.
        long xa = 0;
        Bytes table;
        ASSERT_EQ(Engine().TableRead(&xa, table, 0, nullptr), S_OK);
        EXPECT_EQ(table, Bytes(preset.table0.begin(), preset.table0.end()));
        // XA carries the family in its high byte and the revision in its low one, the same layout
        // that IdentityOf takes apart.
        EXPECT_EQ(xa, preset.family << 8 | preset.revision);

        // 2. The geometry and the timings from the right table.
        Identify();
        const unsigned blocks = preset.flashSize / 64;
        ASSERT_EQ(Engine().GetFlashBanks(), preset.banks);
        // The engine counts blocks per bank, so the product with the number of banks must give the
        // chip's 64-byte blocks.
        ASSERT_EQ(Engine().GetFlashBlocksPerBank() * preset.banks, blocks);
        EXPECT_EQ(Engine().Chip().ExtendedSupervisor, !preset.Family0());

        // 3, 4. Erase, then write every block.
        const Bytes image = Image(preset.flashSize, preset.table0[0]);
        Program(image);

        // 5. Read every block back.
        for (unsigned block = 0; block < blocks; ++block) {
            Bytes data(64);
            // Starting from kUnset, a status of 0 proves that the engine wrote it.
            long status = kUnset;
            ASSERT_EQ(Engine().ReadBlock(data, static_cast<long>(block), &status), S_OK);
            ASSERT_EQ(status, 0) << "block " << block;
            ASSERT_EQ(data, BlockOf(image, block)) << "block " << block;
        }

        // 6. The checksum over the whole chip.
        long sum = 0;
        ASSERT_EQ(Engine().Checksum(static_cast<long>(blocks), &sum), S_OK);
        EXPECT_EQ(static_cast<unsigned>(sum), Sum16(image));
        // Compares the chip's memory directly. The reads alone could not tell a correct layout
        // from one where writing and reading misplace blocks in the same way.
        EXPECT_EQ(State().Flash(), image);

        // Banks: every write went to its bank, and the checksum made one call per bank.
        const auto calls = LoggedCalls(CallLines());
        const unsigned perBank = blocks / preset.banks;
        unsigned writes = 0;
        std::vector<LoggedCall> sums;
        for (const auto& call : calls) {
            if (call.function == 0x02) {
                // Blocks were written in ascending order, so write n belongs to bank n / perBank
                // at position n % perBank. With 128 blocks per bank, write 130 must go to bank 1
                // with FA 2.
                EXPECT_EQ(call.bank, writes / perBank) << "write " << writes;
                EXPECT_EQ(call.fa, writes % perBank);
                ++writes;
            } else if (call.function == 0x07) {
                sums.push_back(call);
            }
        }
        EXPECT_EQ(writes, blocks);
        ASSERT_EQ(sums.size(), preset.banks);
        for (unsigned bank = 0; bank < preset.banks; ++bank) {
            EXPECT_EQ(sums[bank].bank, bank);
            // FA is a single byte, so a bank of 256 blocks shows up as 0.
            EXPECT_EQ(sums[bank].fa, perBank & 0xFF);
        }

        // 7. Protection, bank by bank, and as the supervisory reads give it back.
        const Bytes protection = ProtectionImage(blocks / 4);
        long status = kUnset;
        ASSERT_EQ(Engine().ProtectBlocks(protection, &status), S_OK);
        const auto state = State();
        EXPECT_EQ(state.Protection(), protection);
        for (unsigned bank = 0; bank < preset.banks; ++bank) {
            Bytes area;
            ASSERT_EQ(Engine().SetBank(static_cast<long>(bank)), S_OK);
            ASSERT_EQ(Engine().ReadSupervisory(area, 0, &status), S_OK);
            ASSERT_EQ(area.size(), 64u);
            // Four blocks share a byte, so with 128 blocks per bank the codes of bank 1 start at
            // byte 128 / 4 = 32. The supervisory block is 64 bytes long, and just its first
            // perBank / 4 bytes are compared.
            const auto begin = protection.begin() + static_cast<std::ptrdiff_t>(bank * perBank / 4);
            EXPECT_EQ(Bytes(area.begin(), area.begin() + perBank / 4),
                      Bytes(begin, begin + perBank / 4))
                << "bank " << bank;
            EXPECT_EQ(state.protection.at(bank), Bytes(begin, begin + perBank / 4));
        }

        // 8. Read-protected blocks read with a non-zero status (1 on family 0).
        for (unsigned block = 0; block < std::min(blocks, 16u); ++block) {
            Bytes data(64);
            status = kUnset;
            ASSERT_EQ(Engine().ReadBlock(data, static_cast<long>(block), &status), S_OK);
            if (ReadProtected(protection, block)) {
                // ReadBlock answers S_OK even for a block the chip refuses to give out. The
                // refusal is in the status alone, so a caller has to look at both.
                EXPECT_EQ(status, preset.Family0() ? 1 : chiperror::ReadProtected) << block;
            } else {
                EXPECT_EQ(status, 0) << block;
                EXPECT_EQ(data, BlockOf(image, block));
            }
        }

        // 9. Erase clears flash and protection.
        ASSERT_EQ(Engine().EraseAll(&status), S_OK);
        // The chip's state can still be read after the chain is closed, and by then the target
        // must have stopped running.
        Close();
        EXPECT_EQ(State().Flash(), Bytes(preset.flashSize, 0xFF));
        EXPECT_EQ(State().Protection(), Bytes(blocks / 4, 0xFF));
        EXPECT_FALSE(State().running);
        std::printf("%s: %lld ms\n", preset.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count()));
    }
}

// Differs from kUnset, so a status that the engine left alone cannot pass for the chip's error.
constexpr std::uint8_t kErrorByte = 0x42;

TEST_F(DeviceOpsOnThePod, TheErrorByteKnobFailsEachOperationWithItsOwnCode)
{
    ASSERT_NO_FATAL_FAILURE(OpenIdentified("4K"));
    const Bytes image = Image(4096, 3);
    long status = kUnset;
    ASSERT_EQ(Engine().EraseAll(&status), S_OK);
    {
        SCOPED_TRACE("WriteBlock of block 5");
        // errorFunction picks the kind of call that fails and errorBlock narrows it to one block,
        // so blocks 0 to 4 are still written and block 5 is refused.
        Turn([](auto& s) {
            s.chip.faults.errorByte = kErrorByte;
            s.chip.faults.errorFunction = 0x02;
            s.chip.faults.errorBlock = 5;
        });
        for (long block = 0; block < 5; ++block) {
            ASSERT_EQ(Engine().WriteBlock(BlockOf(image, block), block, &status), S_OK);
        }
        EXPECT_EQ(Engine().WriteBlock(BlockOf(image, 5), 5, &status), DEVOPS_E_WRITEBLOCK);
        EXPECT_EQ(status, kErrorByte);
        const Bytes flash = State().Flash();
        ASSERT_EQ(flash.size(), image.size());
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 5 * 64),
                  Bytes(image.begin(), image.begin() + 5 * 64))
            << "the earlier blocks stay written";
        EXPECT_EQ(Bytes(flash.begin() + 5 * 64, flash.begin() + 6 * 64), Bytes(64, 0xFF));
    }
    {
        SCOPED_TRACE("EraseAll");
        // The error byte is still set from the scope above. The limit to block 5 is lifted, so the
        // erase is refused as a whole.
        Turn([](auto& s) {
            s.chip.faults.errorFunction = 0x05;
            s.chip.faults.errorBlock.reset();
        });
        status = kUnset;
        EXPECT_EQ(Engine().EraseAll(&status), DEVOPS_E_ERASEALL);
        EXPECT_EQ(status, kErrorByte);
        const Bytes flash = State().Flash();
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 64), BlockOf(image, 0)) << "nothing erased";
    }
    {
        SCOPED_TRACE("Calibrate0");
        Turn([](auto& s) { s.chip.faults.errorFunction = 0x08; });
        // Recognisable values: if the failed calibration had stored timings from a table, the 1
        // would be gone.
        Engine().SetParameters(1, 2, 3);
        EXPECT_EQ(Engine().Calibrate0(0), DEVOPS_E_CALIBRATE0);
        EXPECT_EQ(Engine().Chip().a, 1);
    }
    {
        SCOPED_TRACE("TableRead: nothing of a refused table is kept");
        Turn([](auto& s) { s.chip.faults.errorFunction = 0x06; });
        // The old contents must not survive: the caller gets eight bytes of 0xFF and an XA of
        // 0xFF, which cannot be mistaken for what was passed in.
        Bytes table{1, 2, 3};
        long xa = 0;
        status = kUnset;
        EXPECT_EQ(Engine().TableRead(&xa, table, 0, &status), DEVOPS_E_TABLEREAD);
        EXPECT_EQ(status, kErrorByte);
        EXPECT_EQ(table, Bytes(8, 0xFF));
        EXPECT_EQ(xa, 0xFF);
        Engine().SetParameters(1, 2, 3);
        status = kUnset;
        // Calibrate0 reads a timing table as part of its work, so with table reads refused it
        // reports the table read's code rather than its own.
        EXPECT_EQ(Engine().Calibrate0(&status), DEVOPS_E_TABLEREAD);
        EXPECT_EQ(status, kErrorByte);
        EXPECT_EQ(Engine().Chip().a, 1) << "the timings stay";
        EXPECT_EQ(Engine().Chip().b, 2);
        EXPECT_EQ(Engine().Chip().c, 3);
    }
    {
        SCOPED_TRACE("Checksum: the error byte, never a sum");
        Turn([](auto& s) { s.chip.faults.errorFunction = 0x07; });
        long sum = kUnset;
        // On failure the output holds the error byte instead of a sum, so it means nothing without
        // the HRESULT. The 4K chip has 64 blocks, which both calls cover completely.
        EXPECT_EQ(Engine().BankChecksum(64, 0, &sum), DEVOPS_E_CHECKSUM);
        EXPECT_EQ(sum, kErrorByte);
        sum = kUnset;
        EXPECT_EQ(Engine().Checksum(64, &sum), DEVOPS_E_CHECKSUM);
        EXPECT_EQ(sum, kErrorByte);
    }
    {
        SCOPED_TRACE("ReadSupervisory");
        Turn([](auto& s) { s.chip.faults.errorFunction = 0x10; });
        Bytes data{1, 2, 3};
        status = kUnset;
        EXPECT_EQ(Engine().ReadSupervisory(data, 0, &status), DEVOPS_E_READSUPERVISORY);
        EXPECT_EQ(status, kErrorByte);
        EXPECT_EQ(data, (Bytes{1, 2, 3})) << "the data stay as they were";
    }
    {
        SCOPED_TRACE("ProtectBlocks failing at bank 1 of 4");
        // Opens a new chain, which drops the knobs turned above. 32K is 512 blocks in four banks,
        // so each bank has 128 blocks and 32 protection bytes.
        ASSERT_NO_FATAL_FAILURE(OpenIdentified("32K", [](auto& s) {
            s.chip.faults.errorByte = kErrorByte;
            s.chip.faults.errorFunction = 0x04;
            s.chip.faults.errorBank = 1;
        }));
        const Bytes protection = ProtectionImage(128);
        status = kUnset;
        EXPECT_EQ(Engine().ProtectBlocks(protection, &status), DEVOPS_E_PROTECT);
        // The bank is in the second byte: bank 1 with error 0x42 gives 0x142.
        EXPECT_EQ(status, 0x100 | kErrorByte) << "the failing bank and its error byte";
        const auto state = State();
        ASSERT_EQ(state.protection.size(), 4u);
        EXPECT_EQ(state.protection[0], Bytes(protection.begin(), protection.begin() + 32))
            << "bank 0 stays protected";
        for (std::size_t bank = 1; bank < 4; ++bank) {
            EXPECT_EQ(state.protection[bank], Bytes(32, 0xFF)) << "bank " << bank;
        }
        std::vector<unsigned> protectedBanks;
        // The chip's state cannot show whether banks 2 and 3 were tried and refused or not tried
        // at all, but the log can: the engine stops at the first bank that fails.
        for (const auto& call : LoggedCalls(CallLines())) {
            if (call.function == 0x04) {
                protectedBanks.push_back(call.bank);
            }
        }
        EXPECT_EQ(protectedBanks, (std::vector<unsigned>{0, 1})) << "banks 2 and 3 untouched";
    }
}

// Keys whose Key2 one block's sum can reach (a block sums to at most
// 0x3FC0): a sum that reads as Key2 and an error byte is still a sum, also
// when the blocks after the first sum to 0 modulo 65536, so that a call over
// another count answers the same. A refusing chip never passes with another
// number than the blocks' own sum: with another error byte it fails; with the
// one that makes up that very sum its answer is the chip's sum, as the blocks
// read. A block that does not read leaves such an answer unconfirmed.
TEST_F(DeviceOpsOnThePod, ASumThatReadsLikeARefusalIsToldFromOneUnderAnyKey)
{
    static constexpr std::uint8_t kLowByte = 0x12;
    static constexpr std::uint8_t kOtherError = 0x34;
    constexpr std::size_t kFlash = 2048;
    // Block 0 sums to `sum`, the rest of the chip to `rest` x 65536.
    const auto image = [](unsigned sum, unsigned rest) {
        Bytes bytes(kFlash, 0x00);
        for (std::size_t i = 0; i < 64; ++i) {
            // Spreads the sum evenly and gives the remainder to the first bytes. For 0x2012 = 8210
            // that is 128 with 18 left over: 18 bytes of 129 and 46 of 128. A sum above 64 * 255 =
            // 0x3FC0 would not fit in bytes.
            bytes[i] = static_cast<unsigned char>(sum / 64 + (i < sum % 64 ? 1 : 0));
        }
        // 65536 = 257 x 255 + 1: bytes of 0xFF and one 0x01.
        for (unsigned n = 0; n < rest; ++n) {
            const auto at = bytes.begin() + 64 + 258 * static_cast<long>(n);
            std::fill(at, at + 257, 0xFF);
            at[257] = 0x01;
        }
        return bytes;
    };
    // Blocks 4 and 5: read- and write-protected.
    Bytes protection(kFlash / 256, 0xFF);
    // Byte 1 covers blocks 4 to 7. Its low half is 0, which gives blocks 4 and 5 code 0, and its
    // high half leaves blocks 6 and 7 free.
    protection[1] = 0xF0;

    const struct {
        const char* name;
        bool lookalike; // the chip's sum reads as Key2 and kLowByte
        unsigned rest;
        bool readProtected;
    } kImages[] = {
        {"zero padding", true, 0, false},
        {"later blocks summing to 65536", true, 1, false},
        {"a chip of zeros", false, 0, false},
        {"zero padding, blocks 4 and 5 protected against reading", true, 0, true},
    };
    // 0x3F is near the top of the range: 0x3F12 still fits into one block's sum. With Key2 0x00
    // even the chip of zeros is a lookalike, since its sum 0 reads as Key2 followed by an error
    // byte of 0.
    for (const std::uint8_t key2 : {0x20, 0x00, 0x3F}) {
        // The scope has to exist before the chain is opened, so that engine and chip both work
        // with these keys.
        simtest::SupervisoryKeyScope keys(std::vector<std::uint8_t>{0x5A, key2, 0x3C});
        ASSERT_NO_FATAL_FAILURE(OpenIdentified("2K"));
        for (const auto& row : kImages) {
            SCOPED_TRACE(testing::Message()
                         << "Key2 0x" << std::hex << unsigned{key2} << ", " << row.name);
            const long chipSum = row.lookalike ? key2 << 8 | kLowByte : 0;
            const Bytes flash = image(static_cast<unsigned>(chipSum), row.rest);
            // Checks the test's own image first, so that a mistake in building it is not taken for
            // an engine failure.
            ASSERT_EQ(static_cast<long>(Sum16(flash)), chipSum);
            ASSERT_NO_FATAL_FAILURE(Program(flash));
            if (row.readProtected) {
                ASSERT_EQ(Engine().ProtectBlocks(protection, nullptr), S_OK);
            }
            const auto unconfirmed = [&](std::uint8_t low) {
                // An unconfirmed answer is handed on with a marker: the flag, then Key2 and the
                // low byte just as the chip gave them. The caller can tell it from both a sum and
                // a plain error byte.
                return DEVOPS_CHECKSUM_UNCONFIRMED | key2 << 8 | low;
            };
            long sum = kUnset;
            // Nothing is refused yet. The protected row fails all the same: its true sum looks
            // like a refusal, and blocks 4 and 5 cannot be read to settle which it is.
            EXPECT_EQ(Engine().Checksum(32, &sum), row.readProtected ? DEVOPS_E_CHECKSUM : S_OK);
            EXPECT_EQ(sum, row.readProtected ? unconfirmed(kLowByte) : chipSum);

            // Refused with an error byte, and with the one that makes up the sum.
            for (const std::uint8_t error : {kOtherError, kLowByte}) {
                SCOPED_TRACE(testing::Message()
                             << "refused with 0x" << std::hex << unsigned{error});
                Turn([&](auto& s) {
                    s.chip.faults.errorFunction = 0x07;
                    s.chip.faults.errorByte = error;
                });
                // With Key2 0x20 and blocks summing to 0x2012, a refusal with 0x12 answers 0x2012,
                // equal to the blocks' own sum, and so passes as that sum. A refusal with 0x34
                // answers 0x2034, which the blocks contradict, so the call fails and returns 0x34.
                const bool theSum = error == kLowByte && row.lookalike;
                sum = kUnset;
                EXPECT_EQ(Engine().Checksum(32, &sum),
                          theSum && !row.readProtected ? S_OK : DEVOPS_E_CHECKSUM);
                EXPECT_EQ(sum, row.readProtected ? unconfirmed(error)
                               : theSum          ? chipSum
                                                 : long{error});
            }
            // Otherwise the first checksum of the next row, which expects a willing chip, would be
            // refused.
            Turn([](auto& s) {
                s.chip.faults.errorFunction.reset();
                s.chip.faults.errorByte.reset();
            });
        }
    }
}

// A chip busy for ever: every operation fails, none takes a key the chip
// left in RAM for a result, and every call is cut short by the halt.
TEST_F(DeviceOpsOnThePod, CallsThatNeverFinishFailEveryOperationAndLeaveTheTargetHalted)
{
    ASSERT_NO_FATAL_FAILURE(OpenIdentified("2K"));
    long status = kUnset;
    ASSERT_EQ(Engine().EraseAll(&status), S_OK);
    // Turned on after the identification and the erase, because both need calls that finish. The
    // erase also gives the known 0xFF state that the end of the test compares against.
    Turn([](auto& s) { s.chip.faults.neverFinishFunctions = 0xFFFFFFFF; });

    Bytes data(64, 0x11);
    Bytes table;
    long xa = 0;
    long sum = 0;
    // A long has 32 bits on Windows, so a sum of -1 becomes 0xFFFFFFFF. The loop sets sum to 0
    // before each case, so an earlier case cannot supply this value.
    const auto noSum = [&] { EXPECT_EQ(static_cast<unsigned long>(sum), 0xFFFFFFFFul); };
    const auto untouched = [&] { EXPECT_EQ(data, Bytes(64, 0x11)); };
    struct Case {
        const char* name;
        std::function<HRESULT()> run;
        HRESULT expected;
        std::function<void()> then;
    };
    // Each row keeps its call as a closure over the locals above, so nothing runs until the loop
    // gets to it. The last member holds further checks and may be empty.
    const Case cases[] = {
        {"SWBoot", [&] { return Engine().SWBoot(0); }, E_FAIL, {}},
        {"ReadBlock", [&] { return Engine().ReadBlock(data, 3, &status); }, E_FAIL, untouched},
        {"WriteBlock", [&] { return Engine().WriteBlock(Bytes(64, 0x5A), 3, &status); }, E_FAIL,
         {}},
        {"TableRead", [&] { return Engine().TableRead(&xa, table, 0, &status); }, E_FAIL,
         [&] {
             EXPECT_EQ(table, Bytes(8, 0xFF));
             EXPECT_EQ(xa, 0xFF);
         }},
        {"BankChecksum", [&] { return Engine().BankChecksum(32, 0, &sum); }, E_FAIL, noSum},
        {"Checksum", [&] { return Engine().Checksum(32, &sum); }, E_FAIL, noSum},
        {"EraseAll", [&] { return Engine().EraseAll(&status); }, DEVOPS_E_ERASEALL, {}},
        {"ProtectBlocks", [&] { return Engine().ProtectBlocks(Bytes(8, 0xAA), &status); },
         DEVOPS_E_PROTECT, {}},
        {"Calibrate0", [&] { return Engine().Calibrate0(0); }, DEVOPS_E_CALIBRATE0, {}},
        {"Calibrate1", [&] { return Engine().Calibrate1(&status); }, DEVOPS_E_CALIBRATE1, {}},
        {"ReadSupervisory", [&] { return Engine().ReadSupervisory(data, 0, &status); },
         DEVOPS_E_READSUPERVISORY, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = CallLines().size();
        sum = 0;
        EXPECT_EQ(c.run(), c.expected);
        if (c.then) {
            c.then();
        }
        const auto lines = CallsSince(from);
        // One call for each operation, also for those that would go on to further calls: the
        // engine gives up at the first call that does not finish and does not try again.
        EXPECT_EQ(CountLines(lines, "call started"), 1u);
        EXPECT_EQ(CountLines(lines, "call cancelled"), 1u) << "the target was halted";
        EXPECT_EQ(CountLines(lines, "call finished"), 0u);
    }
    Close();
    EXPECT_FALSE(State().running);
    EXPECT_EQ(State().Flash(), Bytes(2048, 0xFF)) << "nothing took effect";
    EXPECT_EQ(State().Protection(), Bytes(8, 0xFF));
}

// The pod goes silent in the middle of a block write: the pod link's
// exception leaves Tarnwick.dll and the engine as it was raised.
TEST_F(DeviceOpsOnThePod, ASilentPodsExceptionComesOutOfTheEngineUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(OpenIdentified("4K"));
    long status = kUnset;
    ASSERT_EQ(Engine().EraseAll(&status), S_OK);
    // The chain is identified and the chip erased before the pod's limit is set, so the silence
    // falls into the block write below.
    Turn([](auto& s) { s.pod.silentAfterBytes = 100; });
    status = kUnset;
    std::string text;
    const HRESULT code =
        Thrown([&] { return Engine().WriteBlock(Bytes(64, 0x5A), 7, &status); }, &text);
    // The silence can be noticed while sending or while waiting for an answer, so either code is
    // accepted.
    EXPECT_TRUE(code == ICE_E_WRITEFAILED || code == ICE_E_READFAILED)
        << "0x" << std::hex << static_cast<unsigned long>(code);
    EXPECT_NE(text.find("parallel-port pod"), std::string::npos) << text;
    // The exception leaves before any status is stored, so the caller's variable keeps its old
    // value.
    EXPECT_EQ(status, kUnset);
}

TEST_F(DeviceOpsOnThePod, Calibrate0FeedsTheTimingsThatStrictTimingChecks)
{
    const zelmsim::ChipPreset& chip = *zelmsim::FindChipPreset("4K");
    // Opened without OpenIdentified, which would set the timing parameters that the first scope
    // needs to be missing.
    ASSERT_NO_FATAL_FAILURE(Open(Settings(chip.name)));
    CountTimeOnly();
    long status = kUnset;
    {
        SCOPED_TRACE("an erase before any SetParameters");
        EXPECT_EQ(Engine().SetDevice(chip.family, chip.table0[1]), S_OK);
        EXPECT_EQ(Engine().EraseAll(&status), DEVOPS_E_ERASEALL);
        EXPECT_EQ(status, chiperror::Timing);
        // The same erase passes once the check is off, which shows that the timings alone caused
        // the refusal.
        Turn([](auto& s) { s.chip.faults.strictTiming = false; });
        EXPECT_EQ(Engine().EraseAll(&status), S_OK) << "with strict timing off";
        Turn([](auto& s) { s.chip.faults.strictTiming = true; });
    }
    {
        SCOPED_TRACE("good tables");
        EXPECT_EQ(Engine().Calibrate0(0), S_OK);
        EXPECT_EQ(Engine().Chip().a, chip.table3[3]);
        EXPECT_EQ(Engine().Chip().b, chip.table3[4]);
        EXPECT_EQ(Engine().Chip().c, chip.table3[5]);
        EXPECT_EQ(Engine().EraseAll(&status), S_OK);
        EXPECT_EQ(status, 0);
    }
    {
        SCOPED_TRACE("table 3 never read");
        Engine().SetParameters(1, 2, 3);
        // One bit for each table number: 1 << 3 makes table 3 hang, while other tables can still
        // be read.
        Turn([](auto& s) { s.chip.faults.neverFinishTables = 1u << 3; });
        EXPECT_TRUE(FAILED(Engine().Calibrate0(0)));
        EXPECT_EQ(Engine().Chip().a, 1);
        EXPECT_EQ(Engine().Chip().b, 2);
        EXPECT_EQ(Engine().Chip().c, 3);
    }
    {
        SCOPED_TRACE("the 16K formula on a family-0 chip");
        const zelmsim::ChipPreset& family0 = *zelmsim::FindChipPreset("F0-4K");
        ASSERT_NO_FATAL_FAILURE(Open(Settings(family0.name)));
        CountTimeOnly();
        long xa = 0;
        Bytes timings;
        ASSERT_EQ(Engine().TableRead(&xa, timings, 7, nullptr), S_OK);
        // Tells the engine a wrong family on purpose. The timing bytes are the chip's own, but the
        // family decides how they are converted, so the strict check refuses the erase.
        Engine().SetDevice(0x10, family0.table0[1]);
        Engine().SetParameters(timings.at(3), timings.at(4), timings.at(5));
        EXPECT_EQ(Engine().EraseAll(&status), DEVOPS_E_ERASEALL);
        EXPECT_EQ(status, chiperror::Timing);
        Engine().SetDevice(0x00, family0.table0[1]);
        // The parameters are given again after the family changes, in the same order as in
        // Identify. The bytes are the same as before, so the family is all that differs between
        // the two erases.
        Engine().SetParameters(timings.at(3), timings.at(4), timings.at(5));
        EXPECT_EQ(Engine().EraseAll(&status), S_OK) << "the family-0 formula passes";
    }
}

TEST_F(DeviceOpsOnThePod, InputIsCheckedBeforeAnythingIsSentAndShortProtectionIsPadded)
{
    ASSERT_NO_FATAL_FAILURE(
        OpenIdentified("16K", [](auto& s) { s.chip.faults.ramPattern = 0x00; }));
    long status = kUnset;
    ASSERT_EQ(Engine().EraseAll(&status), S_OK);
    status = kUnset;
    // The erase above is already in the log, so the check for silence starts from this position.
    const std::size_t before = LogLines().size();
    // A block must be exactly 64 bytes, neither shorter nor longer. 16K is 256 blocks, so 255 is
    // the last valid number and 256 the first refused.
    EXPECT_EQ(Engine().WriteBlock(Bytes(10, 0), 0, &status), E_INVALIDARG);
    EXPECT_EQ(Engine().WriteBlock(Bytes(100, 0), 0, &status), E_INVALIDARG);
    EXPECT_EQ(Engine().WriteBlock(Bytes(64, 0), 256, &status), E_INVALIDARG);
    EXPECT_EQ(Engine().WriteBlock(Bytes(64, 0), -1, &status), E_INVALIDARG);
    EXPECT_EQ(status, kUnset);
    EXPECT_EQ(LogSince(before), std::vector<std::string>{}) << "nothing was sent";

    // RAM 0x80 on holds the power-up zeros, which as protection codes would
    // read-protect every block the 10 bytes do not cover.
    const Bytes ten(10, 0xAA); // blocks 0-39 write-protected
    ASSERT_EQ(Engine().ProtectBlocks(ten, &status), S_OK);
    // 256 blocks at four to a byte make 64 protection bytes. The engine has to fill the 54 that
    // the caller did not give with 0xFF, the code for free blocks.
    Bytes expected(64, 0xFF);
    std::copy(ten.begin(), ten.end(), expected.begin());
    EXPECT_EQ(State().Protection(), expected) << "blocks 40-255 stay unprotected";

    // Null status pointers, on success and on failure.
    Bytes data(64);
    EXPECT_EQ(Engine().ReadBlock(data, 100, nullptr), S_OK);
    // No function is named this time, so the error byte applies to the different kinds of call
    // below.
    Turn([](auto& s) { s.chip.faults.errorByte = kErrorByte; });
    EXPECT_EQ(Engine().WriteBlock(Bytes(64, 0), 100, nullptr), DEVOPS_E_WRITEBLOCK);
    // The chip's error byte would be reported through the status. With a null pointer the caller
    // sees S_OK and learns nothing of it.
    EXPECT_EQ(Engine().ReadBlock(data, 100, nullptr), S_OK);
    EXPECT_EQ(Engine().EraseAll(nullptr), DEVOPS_E_ERASEALL);
    EXPECT_EQ(Engine().ProtectBlocks(ten, 0, nullptr), DEVOPS_E_PROTECT);
    EXPECT_EQ(Engine().Calibrate1(nullptr), DEVOPS_E_CALIBRATE1);
    EXPECT_EQ(Engine().ReadSupervisory(data, 0, nullptr), DEVOPS_E_READSUPERVISORY);
}

TEST_F(DeviceOpsOnThePod, EngineAndChipShareOneKeySettingAndOtherKeysFailEveryCall)
{
    {
        SCOPED_TRACE("other keys in the installation's setting reach engine and chip alike");
        simtest::SupervisoryKeyScope other(std::vector<std::uint8_t>{0x21, 0x43, 0x65});
        ASSERT_NO_FATAL_FAILURE(OpenIdentified("2K"));
        long status = kUnset;
        EXPECT_EQ(Engine().EraseAll(&status), S_OK);
        EXPECT_EQ(Engine().ProtectBlocks(Bytes(8, 0xAA), &status), S_OK);
        Close();
        std::size_t keyRecords = 0;
        for (const auto& line : LogLines()) {
            if (line.find("write 0x20:0x00F8=") != std::string::npos ||
                line.find("write 0x20:0x00F9=") != std::string::npos) {
                // The two RAM addresses are where the keys are written, and their values must
                // appear masked in the log.
                ++keyRecords;
                EXPECT_NE(line.find("=0x**"), std::string::npos) << "a key in the log: " << line;
            }
        }
        // Without this the check above would pass for a log that contains no key writes at all.
        EXPECT_GT(keyRecords, 0u);
    }
    {
        SCOPED_TRACE("a chip with keys of its own");
        auto settings = Settings("2K");
        settings.chip.keys = zelmsim::ChipKeys{0x11, 0x22, 0x33};
        // OpenIdentified cannot be used here: it expects the silicon id to be read, and this chip
        // refuses that call.
        ASSERT_NO_FATAL_FAILURE(Open(settings));
        CountTimeOnly();
        const std::size_t before = CallLines().size();
        long status = kUnset;
        Bytes data(64);
        Bytes table;
        long xa = 0;
        EXPECT_EQ(Engine().EraseAll(&status), DEVOPS_E_ERASEALL);
        EXPECT_EQ(status, chiperror::Key1);
        EXPECT_EQ(Engine().WriteBlock(Bytes(64, 0), 0, &status), DEVOPS_E_WRITEBLOCK);
        // As with protected blocks, a refused read answers S_OK and puts the reason into the
        // status.
        EXPECT_EQ(Engine().ReadBlock(data, 0, &status), S_OK);
        EXPECT_EQ(status, chiperror::Key1);
        EXPECT_EQ(Engine().TableRead(&xa, table, 0, &status), DEVOPS_E_TABLEREAD);
        EXPECT_EQ(status, chiperror::Key1);
        EXPECT_EQ(Engine().Calibrate0(0), DEVOPS_E_CALIBRATE0);
        EXPECT_EQ(Engine().ProtectBlocks(Bytes(8, 0xAA), &status), DEVOPS_E_PROTECT);
        const auto errors = FinishedErrors(CallsSince(before));
        // Six operations, six finished calls: each one, Calibrate0 included, stops after the first
        // call that the chip refuses.
        EXPECT_EQ(errors, std::vector<unsigned>(6, chiperror::Key1));
    }
}

// The simulation setting is a registry value, so another process (here
// reg.exe) can turn a knob of the chip that Tarnwick.dll runs in this one.
TEST_F(DeviceOpsOnThePod, KnobsSetByAnotherProcessReachTheChip)
{
    ASSERT_NO_FATAL_FAILURE(OpenIdentified("2K"));
    // The string ends in /v so that the value's name and its /d data can be appended. /f
    // overwrites an existing value without asking, which would otherwise leave the program waiting
    // for input.
    const std::string add =
        std::string("reg.exe add \"HKCU\\") + portkit::kSimulationKey + "\" /t REG_DWORD /f /v ";
    // 66 is 0x42 in decimal, and function 5 below is the erase. An exit code of 0 means that the
    // value was stored.
    ASSERT_EQ(simtest::RunProgram(add + portkit::kKnobChipErrorByte + " /d 66"), 0ul);
    ASSERT_EQ(simtest::RunProgram(add + portkit::kKnobChipErrorFunction + " /d 5"), 0ul);
    ::Sleep(20);
    long status = kUnset;
    EXPECT_EQ(Engine().EraseAll(&status), DEVOPS_E_ERASEALL);
    EXPECT_EQ(status, 66);
    EXPECT_EQ(Engine().WriteBlock(Bytes(64, 0x12), 1, &status), S_OK) << "other calls pass";
    Close();
    // Block 1 occupies bytes 64 to 127. Reading it from the chip confirms that the write took
    // effect while erases were being refused.
    const Bytes flash = State().Flash();
    EXPECT_EQ(Bytes(flash.begin() + 64, flash.begin() + 128), Bytes(64, 0x12));
}

} // namespace
