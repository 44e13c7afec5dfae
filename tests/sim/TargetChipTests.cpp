// The simulated target chip alone, behind a pod model driven the way the pod
// link drives it: acquire, the checks and effects of supervisory calls, busy
// counting, protection codes, family-0 behaviour, fault knobs, the state text
// and the concealed keys.
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chip/ChipState.h"
#include "chip/TargetChip.h"
#include "pod/CommandRecordParser.h"
#include "pod/PodModel.h"

namespace {

using zelmsim::ChipFaults;
using zelmsim::ChipKeys;
using zelmsim::EventLog;
using zelmsim::PodEventKind;
using zelmsim::PodModel;
using zelmsim::PortLog;
using zelmsim::TargetChip;
namespace chiperror = zelmsim::chiperror;
using Bytes = std::vector<std::uint8_t>;

constexpr ChipKeys kKeys{0x5A, 0xC3, 0x3C};
constexpr std::uint8_t kPreamble[] = {0x40, 0x40, 0x40, 0x40, 0x40, 0x40, 0x8F, 0xFF};

// Starts from the default knobs with the keys that Bench::Run sends, then lets `change` edit them.
// The change runs last, so it can replace or remove the keys. It is a plain function pointer: null
// keeps the defaults, and a lambda passed here cannot capture, so values from local variables have
// to be set on the returned object.
ChipFaults Knobs(void (*change)(ChipFaults&) = nullptr)
{
    ChipFaults faults;
    faults.keys = kKeys;
    if (change) {
        change(faults);
    }
    return faults;
}

// One supervisory call as the pod link sends it.
struct Call {
    std::uint8_t function = 0;
    std::uint8_t fa = 0;
    // RAM address of the data: 0x10 for block reads and writes, where WriteBlock puts its bytes;
    // the protect and supervisory calls use 0x80 instead.
    std::uint8_t fb = 0x10;
    std::uint8_t fc = 0;
    std::uint8_t fe = 0;
    std::uint8_t ff = 0;
    std::uint8_t bank = 0;
    // An empty optional lets Run fill in the value that suits the function; setting one forces
    // that byte, which is how the failing cases break one check at a time.
    std::optional<std::uint8_t> key1 = {};
    std::optional<std::uint8_t> key2 = {};
    std::optional<std::uint8_t> f4 = {};
    std::optional<std::uint8_t> f6 = {};
};

// A pod model with the chip behind it, and the host's side of the traffic.
class Bench {
public:
    explicit Bench(const char* preset, const ChipFaults& faults = Knobs())
        : chip_(*zelmsim::FindChipPreset(preset), PortLog(log_, 0), faults)
    {
        chip_.AttachTo(model_);
    }

    TargetChip& Chip() { return chip_; }
    PodModel& Model() { return model_; }
    EventLog& Log() { return log_; }

    // Space 0x00 is the pod's own registers. The chip sits behind 0x10 for its registers, 0x20 for
    // RAM and 0x30 for code memory, and reads of 0x10 and 0x20 give 0xFF until it is acquired.
    std::uint8_t Pod(std::uint16_t reg) { return model_.Read(0x00, reg); }
    void Pod(std::uint16_t reg, std::uint8_t value) { model_.Write(0x00, reg, value); }

    // One acquire attempt (without its waits); the target status it reads.
    std::uint8_t Acquire(const char* mode = "Reset", int attempt = 0, bool pallet = false,
                         bool preamble = true)
    {
        // "Power" turns pod power off and on again through bit 1 of 0x130; "Reset" leaves it off
        // and instead raises and drops 0x131. The strings are compared exactly, so "reset" would
        // never raise 0x131.
        const bool power = std::string(mode) == "Power";
        Pod(0x132, 1);
        for (std::uint16_t i = 0; i < 8; ++i) {
            model_.Write(0x30, i, preamble ? kPreamble[i] : 0x00);
        }
        // Bit 3 is the strobe and has to fall before its later rise counts; without this write a
        // bit left set by an earlier attempt would make no edge.
        std::uint8_t r = Pod(0x130) & 0xF7;
        Pod(0x130, r);
        if (power) {
            Pod(0x131, 0);
        }
        // Bit 1 set means pod power off, so both modes start with the supply removed. In power
        // mode the bit is cleared again only after the strobe has risen.
        r |= 0x02;
        Pod(0x130, r);
        if (std::string(mode) == "Reset") {
            Pod(0x131, 1);
        }
        // The 24-bit value grows with the attempt and goes out low byte first: attempt 0 sends
        // 3125 = 0x000C35 as 0x35, 0x0C, 0x00.
        const std::uint32_t v = (attempt + 1) * 3125u;
        Pod(0x181, v & 0xFF);
        Pod(0x182, (v >> 8) & 0xFF);
        Pod(0x183, (v >> 16) & 0xFF);
        Pod(0x184, pallet ? 1 : 0);
        r = power ? r & 0xDF : r | 0x20;
        Pod(0x130, r);
        r |= 0x08;
        Pod(0x130, r);
        if (power) {
            r &= 0xFD;
            Pod(0x130, r);
        } else {
            Pod(0x131, 0);
        }
        // Bit 0 is raised only around the status read and the register is then put back as found,
        // leaving the power and strobe bits unchanged for the next step. The status is 0x01 when
        // acquired and 0xFF when nothing answers.
        const std::uint8_t t = Pod(0x130);
        Pod(0x130, t | 1);
        const std::uint8_t status = model_.Read(0x10, 0x00FF);
        Pod(0x130, t);
        return status;
    }

    // Sends the call, then reads 0x100 up to `polls` times; the read at which
    // bit 3 was clear (0: never). `halt`: halts afterwards, as the link does.
    int Run(const Call& call, int polls = 5, bool halt = true)
    {
        // Writing 0x10 to 0xF7 selects the upper IO bank, where 0xFA holds the flash bank. The
        // 0x00 written to 0xF7 afterwards must come before the parameters, or 0xF0 and the rest
        // would land in the upper bank.
        model_.Write(0x10, 0x01F7, 0x10); // the flash bank, upper IO bank
        model_.Write(0x10, 0x01FA, call.bank);
        model_.Write(0x10, 0x00F7, 0x00);
        model_.Write(0x10, 0x00FF, 0x13);
        const bool protect = call.function == 4;
        // The eight bytes go to RAM 0xF8 to 0xFF in order: Key1 at 0xF8, Key2 at 0xF9, then FA,
        // FB, FC, a zero, FE and FF. A finished call overwrites 0xF8 with its error or result, so
        // the block is written anew for each run.
        const std::uint8_t block[] = {call.key1.value_or(kKeys.key1),
                                      call.key2.value_or(protect ? kKeys.protectKey2 : kKeys.key2),
                                      call.fa, call.fb, call.fc, 0, call.fe, call.ff};
        for (std::uint16_t i = 0; i < 8; ++i) {
            model_.Write(0x20, 0xF8 + i, block[i]);
        }
        // F0 takes the function and F4 must be 3 to pass the register check. F6 is 0xC0 for a
        // protect call and 0x60 for the rest.
        const std::uint8_t registers[] = {call.function, call.f4.value_or(3), 0,
                                          call.f6.value_or(protect ? 0xC0 : 0x60), 0};
        const std::uint16_t addresses[] = {0xF0, 0xF4, 0xF5, 0xF6, 0xF7};
        for (int i = 0; i < 5; ++i) {
            model_.Write(0x10, addresses[i], registers[i]);
        }
        model_.Write(0x10, 0xF8, 0x00);
        model_.Write(0x10, 0xF9, 0x30);
        model_.Write(0x10, 0xFA, 0x40);
        for (std::uint16_t i = 0; i < 5; ++i) {
            // These five bytes in code memory are the supervisory entry; when the third is
            // changed, a run starts but no call is made.
            model_.Write(0x30, i, 0x30);
        }
        model_.Write(0x10, 0x00FF, 0x12);
        int finishedAt = 0;
        // Unless real time is set, reads of 0x100 drive the chip's busy count, so the number of
        // the read measures how long the call took. With `polls` 0 no read happens and the result
        // is 0.
        for (int read = 1; read <= polls; ++read) {
            if (!(Pod(0x100) & 0x08)) {
                finishedAt = read;
                break;
            }
        }
        if (halt) {
            model_.Write(0x10, 0x00FF, 0x13);
        }
        return finishedAt;
    }

    // Runs the call and gives the error byte (RAM 0xF8), or -1 when it never finished.
    int ErrorOf(const Call& call)
    {
        // -1 cannot be mistaken for a byte from RAM. Checksum and table calls put result data in
        // 0xF8, so for them this value is no error code and only its sign tells anything.
        return Run(call) ? Ram(0xF8) : -1;
    }

    std::uint8_t Ram(std::uint16_t address) { return model_.Read(0x20, address); }
    Bytes RamBytes(std::uint16_t address, std::size_t count)
    {
        Bytes bytes;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.push_back(Ram(static_cast<std::uint16_t>(address + i)));
        }
        return bytes;
    }
    void PutRam(std::uint16_t address, const Bytes& bytes)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            model_.Write(0x20, static_cast<std::uint16_t>(address + i), bytes[i]);
        }
    }

    // Calls with the chip's own timing bytes.
    Call Write(std::uint8_t block, std::uint8_t bank = 0)
    {
        return {.function = 2, .fa = block, .fc = Byte(chip_.WriteTiming()), .fe = 86, .bank = bank};
    }
    Call Read(std::uint8_t block, std::uint8_t bank = 0)
    {
        return {.function = 1, .fa = block, .fc = 3, .bank = bank};
    }
    Call Erase() { return {.function = 5, .fc = Byte(chip_.EraseTiming()), .fe = 86}; }
    Call Protect(std::uint8_t bank = 0)
    {
        // Function 4 makes Run pick the protect Key2 and 0xC0 for F6. FB points at RAM 0x80, where
        // ProtectBank has put the bytes.
        return {.function = 4, .fb = 0x80, .fc = Byte(chip_.WriteTiming()), .fe = 86, .bank = bank};
    }
    Call Sum(std::uint8_t count, std::uint8_t bank = 0)
    {
        // FA is a number of blocks here, not a block index, and the sum starts at block 0. The
        // timing byte is 6, against 3 for a read.
        return {.function = 7, .fa = count, .fc = 6, .bank = bank};
    }
    Call Supervisory(std::uint8_t offset, std::uint8_t bank = 0)
    {
        // Family 0 has no function 0x10 and reads its supervisory area by 0x09. FE carries 0xC0,
        // without which the 4K chip reports a timing error; the result arrives at RAM 0x80.
        const std::uint8_t function = chip_.Preset().Family0() ? 0x09 : 0x10;
        return {.function = function, .fb = 0x80, .fe = 0xC0, .ff = offset, .bank = bank};
    }

    static std::uint8_t Byte(std::int32_t value) { return static_cast<std::uint8_t>(value); }

    // Writes `data` (64 bytes) to a block; the error byte.
    int WriteBlock(std::uint8_t block, const Bytes& data, std::uint8_t bank = 0)
    {
        PutRam(0x10, data);
        return ErrorOf(Write(block, bank));
    }
    int ProtectBank(const Bytes& bytes, std::uint8_t bank = 0)
    {
        // Pass the bytes of the whole bank, two bits per block: 32 bytes for a bank of 128 blocks.
        // The chip takes that many from RAM whatever was put there.
        PutRam(0x80, bytes);
        return ErrorOf(Protect(bank));
    }

private:
    // Order matters: members are built top down and destroyed bottom up, so the log exists before
    // the chip gets its PortLog, and the chip goes before the model it is attached to.
    EventLog log_{EventLog::kTestCapacity};
    PodModel model_;
    TargetChip chip_;
};

int CountOf(const EventLog& log, PodEventKind kind)
{
    int count = 0;
    for (const auto& event : log.Snapshot()) {
        count += event.kind == kind ? 1 : 0;
    }
    return count;
}

Bytes Pattern(std::uint8_t seed)
{
    // The step of 7 is odd, so the 64 bytes all differ modulo 256 and a shifted or swapped byte
    // shows. Seed 3 gives 3, 10, 17 and so on, wrapping to 6 at index 37.
    Bytes bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// --- Presets ----------------------------------------------------------------

TEST(ChipPresets, EachKindOfChipIsOfferedWithConsistentTables)
{
    struct Expected {
        const char* name;
        std::uint8_t family;
        std::uint32_t size;
        std::uint32_t banks;
        bool family0;
    };
    const Expected expected[] = {
        {"16K", 0x10, 16384, 1, false},        {"16K-2BANKS", 0x17, 16384, 2, false},
        {"32K", 0x11, 32768, 4, false},        {"2K", 0x12, 2048, 1, false},
        {"4K-STRIDE32", 0x12, 4096, 1, false}, {"4K", 0x14, 4096, 1, false},
        {"8K-STRIDE32", 0x30, 8192, 1, false}, {"F0-4K", 0x00, 4096, 1, true},
        {"F0-8K", 0x00, 8192, 1, true},        {"F0-16K-X88", 0x88, 16384, 1, true},
        {"F0-16K-AMBIGUOUS", 0x00, 16384, 1, true},
    };
    ASSERT_EQ(zelmsim::ChipPresets().size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto* preset = zelmsim::FindChipPreset(e.name);
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(preset->family, e.family);
        EXPECT_EQ(preset->flashSize, e.size);
        EXPECT_EQ(preset->banks, e.banks);
        EXPECT_EQ(preset->Family0(), e.family0);
        EXPECT_NE(preset->table3, preset->table7) << "a timing read from the wrong table must show";
        EXPECT_EQ(preset->Table(0), preset->table0);

        Bench bench(e.name);
        // Only the low byte is sent, so a timing that is a multiple of 256 would look just like
        // one that was never set.
        EXPECT_NE(bench.Chip().EraseTiming() & 0xFF, 0) << "an unset engine's 0 must not pass";
        EXPECT_NE(bench.Chip().WriteTiming() & 0xFF, 0);
    }
    EXPECT_EQ(zelmsim::FindChipPreset("f0-8k"), zelmsim::FindChipPreset("F0-8K"));
    EXPECT_EQ(zelmsim::FindChipPreset("64K"), nullptr);
}

TEST(ChipPresets, TheChipComputesItsTimingsFromItsOwnTable)
{
    // 16K, table 3 = 32, 100, 64: (100 - 64/256) x 3 = 299, sent as 0x2B; 43 x 64 / 64.
    Bench large("16K");
    EXPECT_EQ(large.Chip().EraseTiming(), 299);
    EXPECT_EQ(large.Chip().WriteTiming(), 43);
    // Family 0, table 7 = 48, 52, 80: no factor 3; 52 x 80 / 64 = 65.
    Bench family0("F0-8K");
    EXPECT_EQ(family0.Chip().EraseTiming(), 52);
    EXPECT_EQ(family0.Chip().WriteTiming(), 65);
    // A zero calibration byte stands for 16, 46, 64 on family 0.
    Bench zero("F0-16K-X88");
    EXPECT_EQ(zero.Chip().EraseTiming(), 46);
    EXPECT_EQ(zero.Chip().WriteTiming(), 46);
}

// --- Acquire ----------------------------------------------------------------

TEST(ChipAcquire, AnAttemptAcquiresOnlyWhenEveryConditionHolds)
{
    struct Case {
        const char* name;
        void (*knobs)(ChipFaults&);
        const char* mode;
        int attempt;
        bool pallet;
        bool preamble;
        std::uint8_t status;
    };
    // The threshold rows set 3 x 3125 = 9375: attempt 1 sends 6250 and stays silent, attempt 2
    // sends 9375 and is accepted, so the comparison includes equality.
    const Case cases[] = {
        {"reset mode, self-supplied chip", nullptr, "Reset", 0, false, true, 0x01},
        {"power mode", nullptr, "Power", 0, false, true, 0x01},
        {"no chip", [](ChipFaults& f) { f.absent = true; }, "Reset", 0, false, true, 0xFF},
        {"reset mode leaves pod power off", [](ChipFaults& f) { f.needsPodPower = true; }, "Reset",
         0, false, true, 0xFF},
        {"power mode powers the chip", [](ChipFaults& f) { f.needsPodPower = true; }, "Power", 0,
         false, true, 0x01},
        {"below the threshold", [](ChipFaults& f) { f.acquireThreshold = 3 * 3125; }, "Reset", 1,
         false, true, 0xFF},
        {"at the threshold", [](ChipFaults& f) { f.acquireThreshold = 3 * 3125; }, "Reset", 2,
         false, true, 0x01},
        {"a PALLET part without 0x184", [](ChipFaults& f) { f.pallet = true; }, "Reset", 0, false,
         true, 0xFF},
        {"a PALLET part", [](ChipFaults& f) { f.pallet = true; }, "Reset", 0, true, true, 0x01},
        {"0x184 for another part", nullptr, "Reset", 0, true, true, 0xFF},
        {"no preamble", nullptr, "Reset", 0, false, false, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench("2K", Knobs(c.knobs));
        EXPECT_EQ(bench.Acquire(c.mode, c.attempt, c.pallet, c.preamble), c.status);
        EXPECT_EQ(bench.Chip().Acquired(), c.status == 0x01);
    }
}

TEST(ChipAcquire, TheStrobeMustFallAndRiseAndTheResetLineBeReleased)
{
    Bench bench("2K");
    bench.Pod(0x132, 1);
    for (std::uint16_t i = 0; i < 8; ++i) {
        bench.Model().Write(0x30, i, kPreamble[i]);
    }
    // 0x0C35 = 3125 is the value Acquire sends on its first attempt, so the strobe and the reset
    // line are left as the only causes of silence.
    bench.Pod(0x181, 0x35);
    bench.Pod(0x182, 0x0C);
    bench.Pod(0x130, 0x28); // bit 3 set, but it never fell
    EXPECT_EQ(bench.Model().Read(0x10, 0xFF), 0xFF);
    // This is the fall. The rise that follows counts although reset is held, so dropping 0x131
    // later is enough to acquire and no second strobe is needed.
    bench.Pod(0x130, 0x20);
    bench.Pod(0x131, 1);
    bench.Pod(0x130, 0x28);
    EXPECT_EQ(bench.Model().Read(0x10, 0xFF), 0xFF) << "held in reset";
    bench.Pod(0x131, 0);
    EXPECT_EQ(bench.Model().Read(0x10, 0xFF), 0x01);
}

TEST(ChipAcquire, ARelease0x132OrPowerLossDropsTheTarget)
{
    Bench bench("2K", Knobs([](ChipFaults& f) { f.needsPodPower = true; }));
    ASSERT_EQ(bench.Acquire("Power"), 0x01);
    bench.Pod(0x130, bench.Pod(0x130) | 0x02); // pod power off
    EXPECT_FALSE(bench.Chip().Acquired());
    EXPECT_EQ(bench.Model().Read(0x10, 0xFF), 0xFF);

    ASSERT_EQ(bench.Acquire("Power"), 0x01);
    bench.Pod(0x132, 1);
    EXPECT_FALSE(bench.Chip().Acquired());
    EXPECT_EQ(bench.Chip().Attempts(), 3u);
}

TEST(ChipAcquire, WithoutTheTargetNothingAnswersAndARunNeverEnds)
{
    Bench bench("2K");
    bench.Model().Write(0x20, 0x40, 0x77);
    EXPECT_EQ(bench.Ram(0x40), 0xFF);
    EXPECT_EQ(bench.Model().Read(0x10, 0xF0), 0xFF);
    // `halt` is false, so the run is still going after 100 reads and the next check can see the
    // busy bit; the halt below is what ends it.
    EXPECT_EQ(bench.Run(bench.Read(0), 100, false), 0);
    EXPECT_TRUE(bench.Pod(0x100) & 0x08) << "running until halted";
    bench.Model().Write(0x10, 0xFF, 0x13);
    EXPECT_FALSE(bench.Pod(0x100) & 0x08);

    ASSERT_EQ(bench.Acquire(), 0x01);
    EXPECT_EQ(bench.Ram(0x40), 0x00) << "the write was never taken";
}

TEST(ChipAcquire, StartAcquiredNeedsNoSequence)
{
    Bench bench("4K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    EXPECT_TRUE(bench.Chip().Acquired());
    EXPECT_EQ(bench.Model().Read(0x10, 0xFF), 0x01);
    EXPECT_EQ(bench.ErrorOf(bench.Read(0)), 0);
}

// --- Registers ----------------------------------------------------------------

TEST(ChipRegisters, TwoIoBanksShareOnlyTheBankSelectAndControl)
{
    Bench bench("2K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    auto& model = bench.Model();
    // Address 0xFA has a cell in each bank: 0x40 goes to the lower one here and 0x00 to the upper
    // one after 0xF7 selects it, so reading 0x40 near the end proves they do not share storage.
    model.Write(0x10, 0x00FA, 0x40);
    model.Write(0x10, 0x00F7, 0x10);
    EXPECT_EQ(model.Read(0x10, 0x00F7), 0x10) << "0xF7 reads in both banks";
    model.Write(0x10, 0x01FA, 0x00); // the high byte is ignored: upper 0xFA
    model.Write(0x10, 0x01E0, 0x5C);
    EXPECT_EQ(model.Read(0x10, 0x00E0), 0x5C);
    model.Write(0x10, 0x00F7, 0x00);
    EXPECT_EQ(model.Read(0x10, 0x00FA), 0x40);
    EXPECT_EQ(bench.Chip().Io(true, 0xFA), 0x00);
    EXPECT_EQ(bench.Chip().Io(false, 0xE0), 0x00);
}

TEST(ChipRegisters, HostWritesTo0x100NeverShowInTheBusyBit)
{
    Bench bench("2K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    // 0x4B is 0100 1011 in binary; without bit 3 it reads 0x43 while halted, and the chip puts bit
    // 3 back itself while running.
    bench.Pod(0x100, 0x4B);
    EXPECT_EQ(bench.Pod(0x100), 0x43);
    bench.Model().Write(0x10, 0xFF, 0x12);
    EXPECT_EQ(bench.Pod(0x100), 0x4B) << "running: bit 3 set, the other bits kept";
}

// --- Calls --------------------------------------------------------------------

TEST(ChipCalls, EveryCheckFailsWithItsOwnErrorByte)
{
    // `call` is a function of the bench because timing bytes come from the chip under test, which
    // exists only once the row's preset and knobs are applied. `error` is compared with RAM 0xF8,
    // and 0 means success.
    struct Case {
        const char* name;
        const char* preset;
        void (*knobs)(ChipFaults&);
        Call (*call)(Bench&);
        int error;
    };
    const Case cases[] = {
        {"a good read", "2K", nullptr, [](Bench& b) { return b.Read(0); }, 0},
        {"wrong Key1", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Read(0);
             c.key1 = 0x00;
             return c;
         },
         chiperror::Key1},
        {"wrong Key2", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Read(0);
             c.key2 = kKeys.protectKey2;
             return c;
         },
         chiperror::Key2},
        {"protect with Key2", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Protect();
             c.key2 = kKeys.key2;
             return c;
         },
         chiperror::Key2},
        {"protect without 0xC0 in F6", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Protect();
             c.f6 = 0x60;
             return c;
         },
         chiperror::RegisterBlock},
        {"F4 not 3", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Read(0);
             c.f4 = 2;
             return c;
         },
         chiperror::RegisterBlock},
        {"a chip with other keys", "2K",
         [](ChipFaults& f) { f.keys = ChipKeys{0x11, 0x22, 0x33}; },
         [](Bench& b) { return b.Read(0); }, chiperror::Key1},
        {"no keys at all", "2K", [](ChipFaults& f) { f.keys.reset(); },
         [](Bench& b) { return b.Read(0); }, chiperror::Key1},
        {"bank 1 of one", "2K", nullptr, [](Bench& b) { return b.Read(0, 1); }, chiperror::Bank},
        {"bank 3 of four", "32K", nullptr, [](Bench& b) { return b.Read(0, 3); }, 0},
        {"block 32 of 32", "2K", nullptr, [](Bench& b) { return b.Read(32); }, chiperror::Block},
        {"no function 0x03", "2K", nullptr, [](Bench&) { return Call{.function = 3}; },
         chiperror::Function},
        {"no call 0x10 on family 0", "F0-4K", nullptr,
         [](Bench&) { return Call{.function = 0x10, .fb = 0x80, .fe = 0xC0}; },
         chiperror::Function},
        {"erase timing of a = b = c = 0", "2K", nullptr,
         [](Bench&) { return Call{.function = 5, .fc = 0, .fe = 86}; }, chiperror::Timing},
        {"the 16K formula on family 0", "F0-8K", nullptr,
         [](Bench& b) {
             // 51.625 x 3 = 154.875 rounds to 155. This chip's own erase timing is 52, without the
             // factor 3.
             Call c = b.Erase();
             c.fc = 155; // (52 - 96/256) x 3
             return c;
         },
         chiperror::Timing},
        {"write without the clock code", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Write(0);
             c.fe = 0;
             return c;
         },
         chiperror::Timing},
        {"read timing 6", "2K", nullptr,
         [](Bench& b) {
             // 6 is right for a checksum, and the next row gives a checksum the 3 of a read, so a
             // chip that took either value for both would not pass.
             Call c = b.Read(0);
             c.fc = 6;
             return c;
         },
         chiperror::Timing},
        {"checksum timing 3", "2K", nullptr,
         [](Bench& b) {
             Call c = b.Sum(1);
             c.fc = 3;
             return c;
         },
         chiperror::Timing},
        {"supervisory read without 0xC0", "4K", nullptr,
         [](Bench& b) {
             Call c = b.Supervisory(0);
             c.fe = 86;
             return c;
         },
         chiperror::Timing},
        {"lax timing takes any", "2K", [](ChipFaults& f) { f.strictTiming = false; },
         [](Bench&) { return Call{.function = 5, .fc = 0, .fe = 0}; }, 0},
        {"error knob on the function", "2K",
         [](ChipFaults& f) {
             f.errorByte = 0x42;
             f.errorFunction = 5;
         },
         [](Bench& b) { return b.Erase(); }, 0x42},
        {"error knob on another function", "2K",
         [](ChipFaults& f) {
             f.errorByte = 0x42;
             f.errorFunction = 5;
         },
         [](Bench& b) { return b.Read(0); }, 0},
        {"error knob on bank 1", "32K",
         [](ChipFaults& f) {
             f.errorByte = 0x43;
             f.errorBank = 1;
         },
         [](Bench& b) { return b.Read(5, 1); }, 0x43},
        {"error knob on absolute block 133", "32K",
         [](ChipFaults& f) {
             // Absolute numbers run through the banks: with 128 blocks in each, block 5 of bank 1
             // is 128 + 5 = 133, while block 5 of bank 0 stays 5 and is spared.
             f.errorByte = 0x44;
             f.errorBlock = 133;
         },
         [](Bench& b) { return b.Read(5, 1); }, 0x44},
        {"error knob on block 133, block 5 of bank 0", "32K",
         [](ChipFaults& f) {
             f.errorByte = 0x44;
             f.errorBlock = 133;
         },
         [](Bench& b) { return b.Read(5, 0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChipFaults faults = Knobs(c.knobs);
        faults.startAcquired = true;
        Bench bench(c.preset, faults);
        EXPECT_EQ(bench.ErrorOf(c.call(bench)), c.error);
    }
}

TEST(ChipCalls, FlashIsWrittenReadErasedAndSummedBlockByBlock)
{
    Bench bench("32K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    const Bytes data = Pattern(3);
    ASSERT_EQ(bench.WriteBlock(5, data, 2), 0);
    EXPECT_EQ(bench.Chip().Bank(2).subspan(5 * 64, 64).front(), data.front());
    // 2 x 8192 + 5 x 64 + 63 = 16767 is the last byte of the block, so this and the check of the
    // first byte cover both ends and tie the bank view to the flat array.
    EXPECT_EQ(bench.Chip().Flash()[2 * 8192 + 5 * 64 + 63], data[63]);

    ASSERT_EQ(bench.ErrorOf(bench.Read(5, 2)), 0);
    EXPECT_EQ(bench.RamBytes(0x10, 64), data);
    ASSERT_EQ(bench.ErrorOf(bench.Read(5, 1)), 0);
    EXPECT_EQ(bench.RamBytes(0x10, 64), Bytes(64, 0xFF)) << "bank 1 is untouched";

    // Bits only go from 1 to 0: writing over the block fails unless the data
    // keeps every 0 bit.
    EXPECT_EQ(bench.WriteBlock(5, Pattern(4), 2), chiperror::NotErased);
    // Pattern(4) begins with 0x04 where 0x03 is stored, so bit 2 would have to rise. This second
    // write can only succeed if the refused one cleared none of the stored bits.
    EXPECT_EQ(bench.WriteBlock(5, data, 2), 0) << "the same data again";

    // Sum over 6 blocks of bank 2: block 5 plus 5 erased blocks.
    unsigned sum = 5 * 64 * 0xFF;
    for (const auto byte : data) {
        sum += byte;
    }
    ASSERT_GE(bench.ErrorOf(bench.Sum(6, 2)), 0);
    // Blocks 0 to 5 give 81600 for the five erased ones and 7392 for the data, 88992 in all. Cut
    // to 16 bits that is 23456 = 0x5BA0: 0xA0 in 0xF8 and 0x5B in 0xF9.
    EXPECT_EQ(bench.Ram(0xF8) | bench.Ram(0xF9) << 8, sum & 0xFFFF);
    // Count 0 stands for 256 and is cut to the bank's 128 blocks.
    ASSERT_GE(bench.ErrorOf(bench.Sum(0, 1)), 0);
    // 128 x 64 x 255 = 0x1FE000, of which 0xE000 remains. Summing 256 blocks would leave 0xC000,
    // so the cut is visible.
    EXPECT_EQ(bench.Ram(0xF8) | bench.Ram(0xF9) << 8, (128u * 64 * 0xFF) & 0xFFFF);

    ASSERT_EQ(bench.ProtectBank(Bytes(32, 0x00), 3), 0);
    ASSERT_EQ(bench.ErrorOf(bench.Erase()), 0);
    EXPECT_EQ(Bytes(bench.Chip().Flash().begin(), bench.Chip().Flash().end()), Bytes(32768, 0xFF));
    EXPECT_EQ(bench.Chip().Protection(), Bytes(128, 0xFF)) << "erase clears protection too";
}

// Function 0x05 erases the whole device, whatever FA holds: the programming
// objects offer no single-block erase on it.
TEST(ChipCalls, TheEraseCallErasesEveryBankWhateverBlockItNames)
{
    Bench bench("32K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    ASSERT_EQ(bench.WriteBlock(3, Pattern(1), 0), 0);
    ASSERT_EQ(bench.WriteBlock(7, Pattern(2), 2), 0);
    ASSERT_EQ(bench.ProtectBank(Bytes(32, 0x00), 1), 0);
    Call erase = bench.Erase();
    erase.fa = 3;
    ASSERT_EQ(bench.ErrorOf(erase), 0);
    EXPECT_EQ(Bytes(bench.Chip().Flash().begin(), bench.Chip().Flash().end()), Bytes(32768, 0xFF));
    EXPECT_EQ(bench.Chip().Protection(), Bytes(128, 0xFF));
}

TEST(ChipCalls, ProtectionCodesDecideWhatABlockAllows)
{
    // Blocks 0-3 of one byte: codes 3, 2, 1, 0 (lowest block in the lowest bits).
    const std::uint8_t codes = 3 | 2 << 2 | 1 << 4 | 0 << 6;
    // The codes make 3 + 8 + 16 + 0 = 27 = 0x1B, or 00 01 10 11 in binary read from block 3 down
    // to block 0. Code 3 leaves a block open, 2 stops writes, 1 and 0 stop reads as well.
    struct Expected {
        std::uint8_t block;
        int read;
        int write;
    };
    const Expected expected[] = {{0, 0, 0},
                                 {1, 0, chiperror::WriteProtected},
                                 {2, chiperror::ReadProtected, chiperror::WriteProtected},
                                 {3, chiperror::ReadProtected, chiperror::WriteProtected}};
    Bench bench("4K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    for (std::uint8_t block = 0; block < 4; ++block) {
        ASSERT_EQ(bench.WriteBlock(block, Pattern(block)), 0);
    }
    Bytes protection(16, 0xFF);
    protection[0] = codes;
    ASSERT_EQ(bench.ProtectBank(protection), 0);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.block);
        // A buffer full of 0x55 matches neither expected result, so the zeros found after a
        // refused read were put there by the chip.
        bench.PutRam(0x10, Bytes(64, 0x55));
        EXPECT_EQ(bench.ErrorOf(bench.Read(e.block)), e.read);
        EXPECT_EQ(bench.RamBytes(0x10, 64), e.read ? Bytes(64, 0x00) : Pattern(e.block));
        EXPECT_EQ(bench.WriteBlock(static_cast<std::uint8_t>(e.block + 4), Bytes(64, 0)),
                  0) << "only the protected blocks are";
    }
    // Zeros never need a bit to rise, so the write cannot fail as not erased and protection is the
    // one reason left.
    bench.PutRam(0x10, Bytes(64, 0x00));
    EXPECT_EQ(bench.ErrorOf(bench.Write(1)), chiperror::WriteProtected);

    // Protection is ANDed in: 0xFF changes nothing, and nothing is undone.
    ASSERT_EQ(bench.ProtectBank(Bytes(16, 0xFF)), 0);
    EXPECT_EQ(bench.Chip().Protection()[0], codes);
    // The supervisory read of offset 0 gives the protection bytes.
    ASSERT_EQ(bench.ErrorOf(bench.Supervisory(0)), 0);
    Bytes area = bench.RamBytes(0x80, 64);
    EXPECT_EQ(area[0], codes);
    EXPECT_EQ(Bytes(area.begin() + 1, area.begin() + 16), Bytes(15, 0xFF));
}

TEST(ChipCalls, AProtectCallTakesExactlyTheBanksBytesFromRam)
{
    ChipFaults faults = Knobs([](ChipFaults& f) { f.startAcquired = true; });
    faults.ramPattern = 0x00;
    Bench bench("16K", faults);
    // 16K has one bank of 256 blocks and so 64 protection bytes. The host supplies 10; the other
    // 54 come from RAM filled with 0x00.
    bench.PutRam(0x80, Bytes(10, 0xFF));
    ASSERT_EQ(bench.ErrorOf(bench.Protect()), 0);
    const Bytes protection = bench.Chip().Protection();
    EXPECT_EQ(Bytes(protection.begin(), protection.begin() + 10), Bytes(10, 0xFF));
    EXPECT_EQ(Bytes(protection.begin() + 10, protection.end()), Bytes(54, 0x00))
        << "stale RAM beyond the host's bytes protects the rest: the host must pad";
}

TEST(ChipCalls, TableReadsFillTheResultBlockAndTheIdentityRegisters)
{
    Bench bench("F0-16K-X88", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    const auto& preset = bench.Chip().Preset();
    for (std::uint8_t table : {0, 3, 7, 9}) {
        SCOPED_TRACE(table);
        // Run is used in place of ErrorOf because a table read puts the first table byte in 0xF8,
        // where an error byte would be.
        ASSERT_EQ(bench.Run(Call{.function = 6, .fa = table, .fc = 3}), 1);
        const Bytes result = bench.RamBytes(0xF8, 8);
        const auto expected = preset.Table(table);
        EXPECT_EQ(result, Bytes(expected.begin(), expected.end()));
        EXPECT_EQ(bench.Model().Read(0x10, 0xF0), 0x00) << "A";
        EXPECT_EQ(bench.Model().Read(0x10, 0xF3), 0x88) << "X";
    }
}

TEST(ChipCalls, Family0ReportsReadsThroughFeAndReadsSupervisoryBy0x09)
{
    Bench bench("F0-4K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    ASSERT_EQ(bench.WriteBlock(1, Pattern(9)), 0);
    ASSERT_EQ(bench.ErrorOf(bench.Read(1)), 0);
    EXPECT_EQ(bench.Ram(0xFE), 1) << "a good read";
    EXPECT_EQ(bench.RamBytes(0x10, 64), Pattern(9));

    Bytes protection(16, 0xFF);
    // 0xF3 is 11 11 00 11 in binary: only the second pair from the right, which belongs to block
    // 1, gets code 0.
    protection[0] = 0xF3; // block 1 read-protected
    ASSERT_EQ(bench.ProtectBank(protection), 0);
    // On family 0 the refusal shows in 0xFE, so a caller that looks at the error byte alone takes
    // a refused read for a good one.
    ASSERT_EQ(bench.ErrorOf(bench.Read(1)), 0) << "no error byte on family 0";
    EXPECT_EQ(bench.Ram(0xFE), 0) << "stays as the host wrote it";
    EXPECT_EQ(bench.RamBytes(0x10, 64), Bytes(64, 0x00));

    // 240 + 16 = 256 does not fit the one-byte offset, which brings the first protection byte to
    // index 16.
    ASSERT_EQ(bench.ErrorOf(bench.Supervisory(0xF0)), 0);
    const Bytes area = bench.RamBytes(0x80, 64);
    EXPECT_EQ(area[16], 0xF3) << "offset 0xF0 wraps to offset 0 after 16 bytes";
}

// --- Busy time ----------------------------------------------------------------

TEST(ChipBusy, CallsFinishAtTheirReadOrNeverAndAHaltCancels)
{
    ChipFaults faults = Knobs([](ChipFaults& f) { f.startAcquired = true; });
    {
        Bench bench("2K", faults);
        EXPECT_EQ(bench.Run(bench.Read(0)), 1) << "by default at the first read";
    }
    {
        ChipFaults late = faults;
        late.finishAtRead = 7;
        late.finishFunction = 5;
        Bench bench("2K", late);
        EXPECT_EQ(bench.Run(bench.Erase(), 10), 7);
        EXPECT_EQ(bench.Run(bench.Read(0), 10), 1) << "only function 5 is late";
    }
    {
        ChipFaults never = faults;
        // Both masks hold one bit per number: bit 2 stops function 2, the write, and bit 3 stops
        // reads of table 3 while table 0 still finishes.
        never.neverFinishFunctions = 1u << 2;
        never.neverFinishTables = 1u << 3;
        Bench bench("2K", never);
        EXPECT_EQ(bench.Run(bench.Write(0), 5000), 0);
        EXPECT_EQ(bench.Ram(0xF8), kKeys.key1) << "a cancelled call leaves F8 as written";
        EXPECT_EQ(bench.Chip().Bank(0)[0], 0xFF) << "and takes no effect";
        EXPECT_FALSE(bench.Chip().Running());
        EXPECT_EQ(bench.Run(Call{.function = 6, .fa = 3, .fc = 3}, 100), 0);
        EXPECT_EQ(bench.Run(Call{.function = 6, .fa = 0, .fc = 3}, 100), 1);
        EXPECT_EQ(CountOf(bench.Log(), PodEventKind::CallCancelled), 2);
    }
}

TEST(ChipBusy, RealTimeModeWaitsForTheCallsBudget)
{
    ChipFaults faults = Knobs([](ChipFaults& f) {
        f.startAcquired = true;
        f.realTimePercent = 2; // EraseAll: 2 % of 1416 ms
    });
    Bench bench("2K", faults);
    const auto start = std::chrono::steady_clock::now();
    int reads = 0;
    // With no polls and no halt, Run only starts the erase and returns 0 at once; the loop below
    // does the polling.
    ASSERT_EQ(bench.Run(bench.Erase(), 0, false), 0);
    while (bench.Pod(0x100) & 0x08) {
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // 2 % of 1416 ms is 28.32 ms. Only a lower bound is checked, since sleeping and a busy machine
    // can stretch the time without limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(28));
    EXPECT_GT(reads, 1);
    EXPECT_EQ(bench.Ram(0xF8), 0);
}

TEST(ChipBusy, OnlyTheSupervisoryEntryInCodeMemoryStartsACall)
{
    Bench bench("2K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    // This good call leaves the entry bytes in code memory. It is not halted here, so the 0x13
    // below stops it before 0x12 makes a new start.
    ASSERT_EQ(bench.Run(bench.Read(0), 1, false), 1);
    bench.Model().Write(0x30, 0x0002, 0x00);
    bench.Model().Write(0x10, 0xFF, 0x13);
    bench.Model().Write(0x10, 0xFF, 0x12);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(bench.Pod(0x100) & 0x08);
    }
    EXPECT_EQ(CountOf(bench.Log(), PodEventKind::RunWithoutCall), 1);
}

// --- Knobs --------------------------------------------------------------------

TEST(ChipKnobs, ABadCellReadsBackWrongInReadsAndSums)
{
    ChipFaults faults = Knobs([](ChipFaults& f) { f.startAcquired = true; });
    // 74 is byte 10 of block 1. The knob alters what the chip reads, not what it stores, so the
    // flash view still holds 0x47 while reads give 0x46.
    faults.badReadAddress = 64 + 10;
    Bench bench("2K", faults);
    Bytes data = Pattern(1);
    ASSERT_EQ(bench.WriteBlock(1, data), 0);
    EXPECT_EQ(bench.Chip().Flash()[74], data[10]) << "stored as written";
    ASSERT_EQ(bench.ErrorOf(bench.Read(1)), 0);
    Bytes read = bench.RamBytes(0x10, 64);
    EXPECT_EQ(read[10], data[10] ^ 0x01);
    read[10] = data[10];
    EXPECT_EQ(read, data);
    ASSERT_GE(bench.ErrorOf(bench.Sum(2)), 0);
    unsigned sum = 64 * 0xFF;
    for (const auto byte : data) {
        sum += byte;
    }
    // 0x46 - 0x47 is -1; added to an unsigned sum it wraps and so takes 1 off.
    sum += (data[10] ^ 0x01) - data[10];
    EXPECT_EQ(bench.Ram(0xF8) | bench.Ram(0xF9) << 8, sum & 0xFFFF);
}

TEST(ChipKnobs, RamHoldsThePatternAtEveryPowerUp)
{
    ChipFaults faults = Knobs([](ChipFaults& f) {
        f.needsPodPower = true;
        f.ramPattern = 0xA7;
    });
    Bench bench("2K", faults);
    ASSERT_EQ(bench.Acquire("Power"), 0x01);
    EXPECT_EQ(bench.Ram(0x123), 0xA7);
    bench.Model().Write(0x20, 0x123, 0x00);
    bench.Pod(0x130, bench.Pod(0x130) | 0x02);
    ASSERT_EQ(bench.Acquire("Power"), 0x01);
    EXPECT_EQ(bench.Ram(0x123), 0xA7);
}

// --- State text and the log ---------------------------------------------------

TEST(ChipState, TheStateTextRoundTripsAndIsReportedWhenItChanged)
{
    Bench bench("32K", Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    int reports = 0;
    std::string last;
    bench.Chip().SetStateListener([&](const TargetChip& chip) {
        ++reports;
        last = zelmsim::DescribeChipState(chip);
    });
    // Whichever of the two calls reports first, the count must be 1: an unchanged state is not
    // reported twice.
    bench.Chip().FlushState();
    EXPECT_EQ(reports, 1) << "a new listener hears the state once";
    ASSERT_EQ(bench.ErrorOf(bench.Read(0)), 0);
    EXPECT_EQ(reports, 1) << "a read changes nothing";
    ASSERT_EQ(bench.WriteBlock(2, Pattern(5), 1), 0);
    EXPECT_EQ(reports, 2);
    ASSERT_EQ(bench.ProtectBank(Bytes(32, 0xAA), 3), 0);
    EXPECT_EQ(reports, 3);

    // `last` holds the text of the third report, after both the write and the protect call, so the
    // parsed state can be compared with the chip as it is now.
    const auto state = zelmsim::ParseChipState(last);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->preset, "32K");
    EXPECT_TRUE(state->acquired);
    EXPECT_FALSE(state->running);
    EXPECT_EQ(state->banks, 4u);
    EXPECT_EQ(state->blocksPerBank, 128u);
    const Bytes flash = state->Flash();
    EXPECT_EQ(flash, Bytes(bench.Chip().Flash().begin(), bench.Chip().Flash().end()));
    EXPECT_EQ(Bytes(flash.begin() + 8192 + 2 * 64, flash.begin() + 8192 + 3 * 64), Pattern(5));
    EXPECT_EQ(state->Protection(), bench.Chip().Protection());
    EXPECT_EQ(state->protection[3], Bytes(32, 0xAA));
    EXPECT_FALSE(zelmsim::ParseChipState("not a state"));
}

TEST(ChipState, TheKeysNeverShowInTheLog)
{
    EventLog log{EventLog::kTestCapacity};
    PodModel model;
    TargetChip chip(*zelmsim::FindChipPreset("2K"), PortLog(log, 0), Knobs());
    chip.AttachTo(model);
    // The chip was built without startAcquired; replacing its knobs while it is attached makes it
    // answer with no acquire sequence.
    chip.SetFaults(Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    PortLog portLog(log, 0);
    zelmsim::CommandRecordParser parser(model, portLog);
    // A write is four bytes: space, address high, address low, value. The last three bytes ask for
    // a read of space 0x20, whose space byte has 0x40 added to make 0x60.
    const Bytes records = {0x20, 0x00, 0xF8, kKeys.key1, 0x20, 0x00, 0xF9, kKeys.key2,
                           0x20, 0x00, 0xFA, 0x07, 0x60, 0x00, 0xF8};
    for (const std::uint8_t byte : records) {
        parser.Byte(byte);
    }
    EXPECT_EQ(parser.TakePendingRead(), kKeys.key1) << "the host still reads the byte";
    std::vector<std::string> lines;
    for (const auto& event : log.Snapshot()) {
        if (event.IsRecord()) {
            lines.push_back(event.Describe());
            // Checks the stored value as well as the text: for the key addresses it must be 0, so
            // printing an event some other way cannot show a key.
            EXPECT_TRUE(event.address == 0xFA || event.value == 0);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "LPT1 write 0x20:0x00F8=0x**", "LPT1 write 0x20:0x00F9=0x**",
                         "LPT1 write 0x20:0x00FA=0x07", "LPT1 read 0x20:0x00F8=0x**"}));
}

} // namespace

// A fresh chip is attached before the one it replaces goes: the old chip's
// end leaves the new one behind the target spaces.
TEST(ChipReplacement, TheSuccessorStaysAttachedWhenTheOldChipGoes)
{
    EventLog log;
    PodModel model;
    auto old = std::make_unique<TargetChip>(*zelmsim::FindChipPreset("2K"), PortLog(log, 0),
                                            Knobs([](ChipFaults& f) { f.startAcquired = true; }));
    old->AttachTo(model);
    TargetChip successor(*zelmsim::FindChipPreset("2K"), PortLog(log, 0),
                         Knobs([](ChipFaults& f) {
                             f.startAcquired = true;
                             // The pattern differs from the 0x00 that RAM holds by default, so the
                             // byte read at the end tells the two chips apart.
                             f.ramPattern = 0x5A;
                         }));
    successor.AttachTo(model);
    old.reset();
    EXPECT_EQ(model.Read(PodSpace::TargetRam, 0x0010), 0x5A) << "read from the successor's RAM";
}
