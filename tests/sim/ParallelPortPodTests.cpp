// The simulated pod alone, driven through its three port registers the way a
// PC drives the parallel port: FPGA configuration, the byte handshake,
// command records, protocol violations, fault knobs and the target seam.
#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "bitstreams/SimBitstreams.h"
#include "pod/ParallelPortPod.h"

namespace {

using zelmsim::EventLog;
using zelmsim::ParallelPortPod;
using zelmsim::PodEvent;
using zelmsim::PodEventKind;
using zelmsim::PodFaults;
namespace lpt = zelmsim::lpt;

// The pod's delays are counted in status reads, not in time, so this limit gives the same result
// on a fast or a slow machine.
constexpr int kWaitReads = 10000;

// The same bytes serve as the pod's expected bitstream and as what the PC sends; done rises only
// when the two agree.
std::vector<std::uint8_t> Prepared()
{
    return zelmsim::PreparedBitstream(zelmsim::BitstreamKind::Trowel);
}

// The PC's side of the port, written from the pod's documented protocol.
class Pc {
public:
    explicit Pc(ParallelPortPod& pod) : pod_(pod) {}

    std::uint8_t Status() { return pod_.ReadRegister(lpt::Status); }
    void Control(std::uint8_t value) { pod_.WriteRegister(lpt::Control, value); }
    void Data(std::uint8_t value) { pod_.WriteRegister(lpt::Data, value); }

    // Reads status until the bit shows the level; the number of reads, or
    // nullopt when `limit` reads did not show it.
    std::optional<int> ReadsUntil(std::uint8_t bit, bool level, int limit = kWaitReads)
    {
        // Counting starts at 1, so a level that is already there gives 1, and one that appears
        // after a single further read gives 2.
        for (int reads = 1; reads <= limit; ++reads) {
            if (((Status() & bit) != 0) == level) {
                return reads;
            }
        }
        return std::nullopt;
    }

    // The data goes out while control bit 1 is set, and the byte is clocked when the bit falls
    // from 6 to 4. Writing the data after the second control value would clock the previous byte.
    void Strobe(std::uint8_t byte)
    {
        Control(6);
        Data(byte);
        Control(4);
    }

    // Control 0 clears the FPGA and 4 lets it start, each confirmed on nINIT before going on. Then
    // the bytes are clocked, followed by extra zero strobes that give a late done line time to
    // rise. The result is false when nINIT does not follow or done is still low at the end.
    bool Configure(const std::vector<std::uint8_t>& bytes, int extraStrobes = 2)
    {
        Control(0);
        if (!ReadsUntil(lpt::StatusNInit, false)) {
            return false;
        }
        Control(4);
        if (!ReadsUntil(lpt::StatusNInit, true)) {
            return false;
        }
        for (const auto byte : bytes) {
            Strobe(byte);
        }
        for (int i = 0; i < extraStrobes; ++i) {
            Strobe(0);
        }
        return (Status() & lpt::StatusDone) != 0;
    }

    // One byte with the handshake; false when the pod did not answer. The
    // control register is back at rest either way.
    bool Write(std::uint8_t byte)
    {
        Data(byte);
        // The levels are worked out from the resting value by exclusive or, so the handshake does
        // not depend on what that value is.
        const std::uint8_t rest = pod_.Control();
        Control(rest ^ 0x01);
        // Bit 0 changes one step before bit 1, and the pod acknowledges by pulling ready low. On a
        // timeout the control register is put back, so the next attempt starts from rest.
        Control(rest ^ 0x03);
        if (!ReadsUntil(lpt::StatusReady, false)) {
            Control(rest);
            return false;
        }
        // Bit 1 goes back first, and bit 0 is held until ready is high again. The byte counts as
        // written only when this second half completes too.
        Control(rest ^ 0x01);
        const bool released = ReadsUntil(lpt::StatusReady, true).has_value();
        Control(rest);
        return released;
    }

    // This stops at the first byte the pod does not answer, so the rest of a record is not sent
    // after a failure.
    bool Write(std::initializer_list<std::uint8_t> bytes)
    {
        return std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return Write(b); });
    }

    std::optional<std::uint8_t> Read()
    {
        const std::uint8_t rest = pod_.Control();
        // 0x22 flips bit 1, the strobe, and bit 5, which on a PC parallel port turns the data
        // lines round for input.
        Control(rest ^ 0x22);
        const bool answered = ReadsUntil(lpt::StatusReady, false).has_value();
        // The byte must be taken before control returns to rest, which ends the strobe. It is read
        // even when the pod did not answer, but is then discarded in favour of nullopt.
        const std::uint8_t byte = pod_.ReadRegister(lpt::Data);
        Control(rest);
        const bool released = ReadsUntil(lpt::StatusReady, true).has_value();
        return answered && released ? std::optional(byte) : std::nullopt;
    }

private:
    ParallelPortPod& pod_;
};

std::vector<PodEventKind> Kinds(const std::vector<PodEvent>& events)
{
    std::vector<PodEventKind> kinds;
    for (const auto& e : events) {
        kinds.push_back(e.kind);
    }
    return kinds;
}

class PodTest : public ::testing::Test {
protected:
    PodTest() : pod_(0, Prepared(), log_), pc_(pod_) {}

    // The events of the configuration itself are cleared, so tests that start here can count
    // events from zero.
    void Configure()
    {
        ASSERT_TRUE(pc_.Configure(Prepared()));
        log_.Clear();
    }

    std::vector<PodEvent> EventsOfKind(PodEventKind kind) const
    {
        auto events = log_.Snapshot();
        std::erase_if(events, [kind](const PodEvent& e) { return e.kind != kind; });
        return events;
    }

    std::vector<PodEvent> Violations() const
    {
        auto events = log_.Snapshot();
        std::erase_if(events, [](const PodEvent& e) { return !e.IsViolation(); });
        return events;
    }

    // Members are built in this order: the pod takes the log and the PC side takes the pod, so
    // neither may move ahead of what it refers to.
    EventLog log_{EventLog::kTestCapacity};
    ParallelPortPod pod_;
    Pc pc_;
};

TEST_F(PodTest, ConfigurationClearsWaitsForNInitAndRaisesDoneAfterTheLastByte)
{
    const auto bytes = Prepared();
    pc_.Control(0);
    // nINIT follows the program line after one status read by default.
    EXPECT_EQ(pc_.ReadsUntil(lpt::StatusNInit, false), 2);
    pc_.Control(4);
    EXPECT_EQ(pc_.ReadsUntil(lpt::StatusNInit, true), 2);
    // The last byte is held back so that done can be checked both just before it and just after
    // it.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        pc_.Strobe(bytes[i]);
    }
    EXPECT_EQ(pc_.Status() & lpt::StatusDone, 0) << "done before the last byte";
    pc_.Strobe(bytes.back());
    EXPECT_NE(pc_.Status() & lpt::StatusDone, 0);
    pc_.Strobe(0);
    pc_.Strobe(0);

    const auto log = log_.Snapshot();
    EXPECT_EQ(Kinds(log), (std::vector{PodEventKind::FpgaCleared, PodEventKind::NInitLow,
                                       PodEventKind::NInitHigh, PodEventKind::FpgaBytesClocked,
                                       PodEventKind::FpgaDone, PodEventKind::StrobeAfterDone,
                                       PodEventKind::StrobeAfterDone}));
    // Clocked bytes are gathered into one event with their number, not logged one by one.
    EXPECT_EQ(log[3].count, bytes.size());
    EXPECT_EQ(log[3].value, 1);
    // Each strobe after done gets its own event with a running count, so the second one carries 2.
    EXPECT_EQ(log[6].count, 2u);
    EXPECT_EQ(pod_.Fpga().Clocked(), bytes);
}

TEST_F(PodTest, AWrongBitstreamNeverRaisesDone)
{
    auto bytes = Prepared();
    // One flipped bit in one byte is enough. The 2000 further strobes show that done is refused,
    // not merely late.
    bytes[100] ^= 0x01;
    EXPECT_FALSE(pc_.Configure(bytes, 2000));
    EXPECT_TRUE(EventsOfKind(PodEventKind::FpgaDone).empty());
}

TEST_F(PodTest, KnobsMoveTheDoneLine)
{
    const auto bytes = Prepared();
    struct Case {
        const char* name;
        PodFaults faults;
        // The count includes the strobe that raised done. Byte 5 of the last 20 is counted from 0,
        // so it is strobe size - 20 + 6.
        std::size_t strobesUntilDone; // from the first byte; 0: never
    };
    PodFaults early;
    early.doneEarlyAt = 5;
    PodFaults late;
    late.doneExtraStrobes = 7;
    PodFaults never;
    never.doneNeverRises = true;
    const Case cases[] = {
        {"normal", PodFaults{}, bytes.size()},
        {"early at byte 5 of the last 20", early, bytes.size() - 20 + 6},
        {"7 further strobes", late, bytes.size() + 7},
        {"never", never, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog log;
        // Each case gets its own pod, so a done line raised in one case cannot show up in the
        // next.
        ParallelPortPod pod(0, bytes, log);
        pod.SetFaults(c.faults);
        Pc pc(pod);
        pc.Control(0);
        ASSERT_TRUE(pc.ReadsUntil(lpt::StatusNInit, false));
        pc.Control(4);
        ASSERT_TRUE(pc.ReadsUntil(lpt::StatusNInit, true));
        std::size_t strobes = 0;
        std::size_t doneAt = 0;
        // Fifty strobes past the end leave room for the 7 late ones and still end the case where
        // done never rises; doneAt then stays 0. Beyond the bitstream, zeros are sent.
        while (strobes < bytes.size() + 50 && doneAt == 0) {
            pc.Strobe(strobes < bytes.size() ? bytes[strobes] : 0);
            ++strobes;
            if (pc.Status() & lpt::StatusDone) {
                doneAt = strobes;
            }
        }
        EXPECT_EQ(doneAt, c.strobesUntilDone);
    }
}

TEST_F(PodTest, NInitKnobsHoldTheLine)
{
    PodFaults faults;
    faults.nInitNeverLow = true;
    pod_.SetFaults(faults);
    pc_.Control(0);
    EXPECT_FALSE(pc_.ReadsUntil(lpt::StatusNInit, false, 500));

    faults = {};
    faults.nInitNeverHigh = true;
    pod_.SetFaults(faults);
    // Control was left at 0 by the first half, so it is raised and lowered again to give the pod a
    // new falling edge.
    pc_.Control(4);
    pc_.Control(0);
    EXPECT_TRUE(pc_.ReadsUntil(lpt::StatusNInit, false));
    pc_.Control(4);
    EXPECT_FALSE(pc_.ReadsUntil(lpt::StatusNInit, true, 500));
}

TEST_F(PodTest, NoHandshakeIsAnsweredBeforeDone)
{
    // Each refused handshake leaves one violation, and both must return the control register to
    // rest although nothing answered.
    EXPECT_FALSE(pc_.Write(0x00));
    EXPECT_FALSE(pc_.Read());
    EXPECT_EQ(Violations().size(), 2u);
    EXPECT_EQ(pod_.Control(), pod_.RestControl());
}

TEST_F(PodTest, RecordsAreAppliedWithBigEndianAddresses)
{
    Configure();
    // The two address bytes differ, so a swapped order would reach 0x2381 and show up in the log
    // text.
    ASSERT_TRUE(pc_.Write({0x01, 0x81, 0x23, 0x9A})); // write space 1, 0x8123
    // A read record has no data byte. The pod holds the answer until the read strobe fetches it.
    ASSERT_TRUE(pc_.Write({0x41, 0x81, 0x23}));       // read it back
    EXPECT_EQ(pc_.Read(), 0x9A);
    ASSERT_TRUE(pc_.Write({0x30, 0xFF, 0xFF, 0x80})); // code memory
    EXPECT_EQ(pod_.Model().CodeMemory()[0xFFFF], 0x80);

    const auto log = log_.Snapshot();
    // Three complete records give three events; the bytes of the handshake are not logged
    // separately.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].Describe(), "LPT1 write 0x01:0x8123=0x9A");
    EXPECT_EQ(log[1].Describe(), "LPT1 read 0x01:0x8123=0x9A");
    EXPECT_EQ(log[2].Describe(), "LPT1 write 0x30:0xFFFF=0x80");
    EXPECT_EQ(pod_.Control(), pod_.RestControl());
}

TEST_F(PodTest, ProtocolViolationsAreLogged)
{
    Configure();
    EXPECT_EQ(pc_.Read(), 0xFF); // nothing asked for: the lines float
    // This read is left waiting on purpose. The four bytes that follow are all answered and cause
    // one violation between them, not one each.
    ASSERT_TRUE(pc_.Write({0x40, 0x01, 0x22}));
    ASSERT_TRUE(pc_.Write({0x00, 0x01, 0x22, 0x05})); // the read's byte never fetched
    const auto violations = Violations();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_EQ(violations[0].kind, PodEventKind::ReadStrobeWithoutPendingRead);
    EXPECT_EQ(violations[1].kind, PodEventKind::RecordByteWhileReadPending);
}

TEST_F(PodTest, HandshakeKnobs)
{
    Configure();
    PodFaults faults;
    // The count covers handshake bytes; the bitstream clocked in earlier does not use it up.
    faults.silentAfterBytes = 2;
    pod_.SetFaults(faults);
    EXPECT_TRUE(pc_.Write({0x00, 0x01}));
    EXPECT_FALSE(pc_.Write(0x22)) << "a pod silent after two bytes answered a third";
    EXPECT_EQ(pod_.Control(), pod_.RestControl());

    pod_.SetFaults({});
    Configure(); // a fresh configuration also drops the partial record
    faults = {};
    // Only the read side goes quiet: the three bytes of the record are still acknowledged, and
    // then the read strobe times out.
    faults.readStrobesUnanswered = true;
    pod_.SetFaults(faults);
    EXPECT_TRUE(pc_.Write({0x40, 0x01, 0x22}));
    EXPECT_FALSE(pc_.Read());

    faults = {};
    faults.ackDelayReads = 37;
    pod_.SetFaults(faults);
    // The handshake is done by hand here because Write hides how many reads it took. With a delay
    // of 37 the change shows on read 38, and the delay applies both when ready falls and when it
    // rises.
    pc_.Data(0x11);
    const std::uint8_t rest = pod_.Control();
    pc_.Control(rest ^ 1);
    pc_.Control(rest ^ 3);
    EXPECT_EQ(pc_.ReadsUntil(lpt::StatusReady, false), 38);
    pc_.Control(rest ^ 1);
    EXPECT_EQ(pc_.ReadsUntil(lpt::StatusReady, true), 38);
    pc_.Control(rest);
}

TEST_F(PodTest, InterruptLineFollowsItsKnob)
{
    // The interrupt line rests high, and the knob pulls it low.
    EXPECT_NE(pc_.Status() & lpt::StatusInterrupt, 0);
    PodFaults faults;
    faults.interruptLow = true;
    pod_.SetFaults(faults);
    EXPECT_EQ(pc_.Status() & lpt::StatusInterrupt, 0);
}

TEST(PodModelTest, LinkTestRegisterKnobs)
{
    zelmsim::PodModel model;
    model.Write(0x00, 0x122, 0x39);
    EXPECT_EQ(model.Read(0x00, 0x122), 0x39);

    PodFaults faults;
    // The register answers 0x22 whatever was stored, here 0x39.
    faults.linkTestReads22 = true;
    model.SetFaults(faults);
    EXPECT_EQ(model.Read(0x00, 0x122), 0x22);

    faults = {};
    // Bit 4 is 0x10. Stuck low it turns 0xFF into 0xEF, and stuck high it turns 0x01 into 0x11.
    faults.linkTestStuckBit = 4;
    model.SetFaults(faults);
    model.Write(0x00, 0x122, 0xFF);
    EXPECT_EQ(model.Read(0x00, 0x122), 0xEF);
    faults.linkTestStuckHigh = true;
    model.SetFaults(faults);
    model.Write(0x00, 0x122, 0x01);
    EXPECT_EQ(model.Read(0x00, 0x122), 0x11);
}

TEST(PodModelTest, SpacesAreSeparateMemories)
{
    zelmsim::PodModel model;
    const std::uint8_t spaces[] = {0x00, 0x01, 0x02, 0x10, 0x20, 0x30};
    for (const auto space : spaces) {
        // Every space gets a different value at the same address, so two spaces sharing memory
        // would be noticed when all are read back afterwards.
        model.Write(space, 0x0123, static_cast<std::uint8_t>(0x80 + space));
    }
    for (const auto space : spaces) {
        EXPECT_EQ(model.Read(space, 0x0123), 0x80 + space) << "space " << int(space);
    }
    // Target RAM is 8 pages of 256 bytes.
    EXPECT_EQ(model.Read(0x20, 0x0123 + 0x800), 0xA0);
    // Space 0x05 has no memory behind it and reads 0xFF.
    EXPECT_EQ(model.Read(0x05, 0x0123), 0xFF);
}

// A chip model stand-in that records what reaches it through the seam.
class RecordingTarget final : public zelmsim::PodTarget {
public:
    std::uint8_t ReadTarget(std::uint8_t space, std::uint16_t address) override
    {
        reads.push_back({space, address});
        // The fixed answer shows that a value came from the chip and not from the pod's own
        // memory.
        return 0x5A;
    }
    void WriteTarget(std::uint8_t space, std::uint16_t address, std::uint8_t data) override
    {
        writes.push_back({space, address, data});
    }
    void PodRegisterWritten(std::uint16_t address, std::uint8_t data) override
    {
        registerWrites.push_back({0, address, data});
    }
    std::uint8_t PodRegisterRead(std::uint16_t address, std::uint8_t stored) override
    {
        // The chip gets the stored register value and decides what the reader sees; at 0x100 it
        // adds bit 3.
        return address == 0x100 ? static_cast<std::uint8_t>(stored | 0x08) : stored;
    }

    struct Access {
        std::uint8_t space;
        std::uint16_t address;
        std::uint8_t data = 0;
        // The comparison lets the tests match whole lists of accesses. Reads leave the data at 0.
        bool operator==(const Access&) const = default;
    };
    std::vector<Access> reads, writes, registerWrites;
};

// Spaces 0x10 and 0x20 go to the chip, and 0x30 stays in the pod. Space 0 stays in the pod as
// well, but the chip is told of each write and may alter what is read.
TEST(PodModelTest, AChipAttachesBehindTheTargetSpaces)
{
    zelmsim::PodModel model;
    RecordingTarget chip;
    model.AttachTarget(&chip);
    model.Write(0x10, 0x00FF, 0x13);
    model.Write(0x20, 0x00F8, 0x01);
    EXPECT_EQ(model.Read(0x10, 0x00F0), 0x5A);
    model.Write(0x30, 0x0000, 0x30); // the pod's own code memory
    model.Write(0x00, 0x130, 0x01);
    model.Write(0x00, 0x100, 0x43);

    using A = RecordingTarget::Access;
    EXPECT_EQ(chip.writes, (std::vector{A{0x10, 0x00FF, 0x13}, A{0x20, 0x00F8, 0x01}}));
    EXPECT_EQ(chip.reads, (std::vector{A{0x10, 0x00F0}}));
    EXPECT_EQ(chip.registerWrites, (std::vector{A{0, 0x130, 0x01}, A{0, 0x100, 0x43}}));
    EXPECT_EQ(model.CodeMemory()[0], 0x30);
    // The stored 0x43 with bit 3 added is 0x4B.
    EXPECT_EQ(model.Read(0x00, 0x100), 0x4B) << "the chip reports busy in bit 3";

    // With the chip detached, the same space falls back to the pod's own memory, and the chip's
    // list stays at two writes.
    model.AttachTarget(nullptr);
    model.Write(0x10, 0x00FF, 0x12);
    EXPECT_EQ(model.Read(0x10, 0x00FF), 0x12);
    EXPECT_EQ(chip.writes.size(), 2u);
}

} // namespace
