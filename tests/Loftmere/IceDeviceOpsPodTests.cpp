// The pod engine over the real chain: engine -> Tarnwick.dll's parallel-port
// link on "LPT1" -> port kit -> simulated pod -> simulated chip, with strict
// timing. A round trip over every chip preset, banks, the chip's fault knobs
// (error byte, never finishing, a silent pod), calibration and timing, input
// checks and the supervisory keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>

#include "PodChainTest.h"
#include "PodLinkErrors.h"
#include "ZelmException.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace chiperror = zelmsim::chiperror;

constexpr long kUnset = 0x77;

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
        bytes[i] = 3 | 2 << 2 | 1 << 4 | 0 << 6;
    }
    return bytes;
}

bool ReadProtected(const Bytes& protection, std::size_t block)
{
    return ((protection[block / 4] >> (2 * (block % 4))) & 3) <= 1;
}

unsigned Sum16(const Bytes& bytes)
{
    return std::accumulate(bytes.begin(), bytes.end(), 0u) & 0xFFFF;
}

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
        if (std::sscanf(line.c_str(), "LPT1 call started function 0x%x bank %u FA %x",
                        &call.function, &call.bank, &call.fa) == 3) {
            calls.push_back(call);
        }
    }
    return calls;
}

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
        const Identity identity = IdentityOf(xa);
        Bytes timings;
        EXPECT_EQ(Engine().TableRead(&xa, timings, identity.timingTable, nullptr), S_OK);
        Engine().SetDevice(identity.family, table.at(1));
        Engine().SetParameters(timings.at(3), timings.at(4), timings.at(5));
        return table;
    }

    // Erases and writes every block of the image.
    void Program(const Bytes& image)
    {
        long status = kUnset;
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
        Open(preset.name);
        CountTimeOnly();

        // 1. The id table and XA.
        long xa = 0;
        Bytes table;
        ASSERT_EQ(Engine().TableRead(&xa, table, 0, nullptr), S_OK);
        EXPECT_EQ(table, Bytes(preset.table0.begin(), preset.table0.end()));
        EXPECT_EQ(xa, preset.family << 8 | preset.revision);

        // 2. The geometry and the timings from the right table.
        Identify();
        const unsigned blocks = preset.flashSize / 64;
        ASSERT_EQ(Engine().GetFlashBanks(), preset.banks);
        ASSERT_EQ(Engine().GetFlashBlocksPerBank() * preset.banks, blocks);
        EXPECT_EQ(Engine().Chip().ExtendedSupervisor, !preset.Family0());

        // 3, 4. Erase, then write every block.
        const Bytes image = Image(preset.flashSize, preset.table0[0]);
        Program(image);

        // 5. Read every block back.
        for (unsigned block = 0; block < blocks; ++block) {
            Bytes data(64);
            long status = kUnset;
            ASSERT_EQ(Engine().ReadBlock(data, static_cast<long>(block), &status), S_OK);
            ASSERT_EQ(status, 0) << "block " << block;
            ASSERT_EQ(data, BlockOf(image, block)) << "block " << block;
        }

        // 6. The checksum over the whole chip.
        long sum = 0;
        ASSERT_EQ(Engine().Checksum(static_cast<long>(blocks), &sum), S_OK);
        EXPECT_EQ(static_cast<unsigned>(sum), Sum16(image));
        EXPECT_EQ(State().Flash(), image);

        // Banks: every write went to its bank, and the checksum made one call per bank.
        const auto calls = LoggedCalls(LogLines());
        const unsigned perBank = blocks / preset.banks;
        unsigned writes = 0;
        std::vector<LoggedCall> sums;
        for (const auto& call : calls) {
            if (call.function == 0x02) {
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
                EXPECT_EQ(status, preset.Family0() ? 1 : chiperror::ReadProtected) << block;
            } else {
                EXPECT_EQ(status, 0) << block;
                EXPECT_EQ(data, BlockOf(image, block));
            }
        }

        // 9. Erase clears flash and protection.
        ASSERT_EQ(Engine().EraseAll(&status), S_OK);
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

} // namespace
