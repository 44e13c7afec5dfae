// The pod memory cache over a recording core and a clock the test moves:
// what each operation sends (read records, exchanges, status reads), which
// copies serve and which are fetched again, the status-mirrored registers
// and their triggers, the mode bits, the interrupt poll, failed reads and
// status reads, ranges that wrap, and the resizable block.
#include <gtest/gtest.h>

#include <array>

#include "PodLinkErrors.h"
#include "TarnwickTestSupport.h"
#include "ZelmException.h"
#include "pod/PodModel.h"
#include "usb/IceCache.h"

namespace {

using tarnwick_test::Thrown;

// Runs the cache against a core that answers from a PodModel and logs each call, so a test can
// tell a copy from a fetch. The usual pattern is to let the cache take a copy, change the model
// behind its back, and read again: the old value means the copy served, the new one means the pod
// was asked. The fixture owns the clock, the core and the cache, and time moves only through
// Advance. Status reads take their register values from the same model, so one model write changes
// what both paths report. Counters start from zero after EnableFresh or Clear.
constexpr std::int64_t kTicksPerMs = 1000;

// A core without a pod: records answered from a pod model, every exchange,
// write stream and status read counted, and knobs for failures.
class RecordingCore : public CVornUSBCore {
public:
    explicit RecordingCore(const std::int64_t& clock) : clock_(clock) {}

    bool Read(ByteVector& records, std::uint32_t& length) override
    {
        // A record is four bytes: space with flags, address high, address low, data. The flag is
        // set before the log entry is made, so the log shows the records as sent, with the data
        // byte not yet filled in.
        for (std::size_t at = 0; at < records.size(); at += 4) {
            records[at] |= IceCommandRecord::kReadFlag;
        }
        exchanges.push_back(records);
        // The failed exchange is already logged and the data bytes are untouched, so a test can
        // count the attempt and the cache has nothing valid to keep.
        if (failReads) {
            return false;
        }
        for (std::size_t at = 0; at < records.size(); at += 4) {
            // The mask takes the read flag off the space, so 0x41 reads space 1 of the model.
            records[at + 3] =
                model.Read(records[at] & 0x3F,
                           static_cast<std::uint16_t>(records[at + 1] << 8 | records[at + 2]));
        }
        // After the swap lastReply holds this exchange's answer, ready to come late in its turn.
        // Only an exchange of the same size is swapped, so the reply has the right length and
        // nothing but its addresses gives it away.
        if (lateReply && !lastReply.empty() && lastReply.size() == records.size()) {
            std::swap(records, lastReply); // the reply to the exchange before
        } else {
            lastReply = records;
        }
        length = static_cast<std::uint32_t>(records.size());
        return true;
    }
    bool WriteBuffer(ByteVector& bytes, std::uint32_t& length) override
    {
        streams.push_back(bytes);
        Apply(bytes);
        length = static_cast<std::uint32_t>(bytes.size());
        return true;
    }
    // Records run in order, so a read placed after a write to the same address returns the new
    // value. Only records without the read flag change the model.
    HRESULT RunCommand(ByteVector& records) override
    {
        commands.push_back(records);
        for (std::size_t at = 0; at < records.size(); at += 4) {
            const auto address = static_cast<std::uint16_t>(records[at + 1] << 8 | records[at + 2]);
            if (records[at] & IceCommandRecord::kReadFlag) {
                records[at + 3] = model.Read(records[at] & 0x3F, address);
            } else {
                model.Write(records[at], address, records[at + 3]);
            }
        }
        return S_OK;
    }
    bool ReadRange(std::uint8_t space, std::uint16_t start, ByteVector& out,
                   std::uint32_t& count) override
    {
        blockReads.push_back({space, start, out.size()});
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The cast lets a range that passes 0xFFFF go on at 0x0000.
            out[i] = model.Read(space & 0x3F, static_cast<std::uint16_t>(start + i));
        }
        count = static_cast<std::uint32_t>(out.size());
        return !failReads;
    }
    const CPodStatus::Bytes& ReadPodStatus() override
    {
        ++statusReads;
        CPodStatus::Bytes bytes{};
        // The bit is low while an interrupt is pending, so 0x00 means pending and 0x08 means none.
        bytes[9] = interruptPending ? 0x00 : 0x08;
        bytes[12] = cacheOffByte;
        bytes[39] = byte39;
        // Copying the registers from the model is what makes a register write visible in the next
        // status read, without a read record.
        for (const auto& [reg, byte] : kMirroredRegisters) {
            bytes[byte] = model.Read(0, reg);
        }
        if (failStatus) {
            bytes.fill(0xFF);
        }
        // The status is handed over before the exception leaves, so a failed read does put its
        // 0xFF bytes in the core, marked as not valid. The cache must then refuse to serve
        // registers from them.
        AcceptStatus(bytes, !failStatus, clock_);
        if (failStatus) {
            throw CUSBCoreException(kStatusReadFailed);
        }
        return CurrentStatus().GetBytes();
    }

    // Counts records sent through Read only; block reads, write streams and commands have their
    // own logs. Counting records instead of exchanges leaves open how the cache groups them.
    std::size_t RecordsSent() const
    {
        std::size_t records = 0;
        for (const ByteVector& exchange : exchanges) {
            records += exchange.size() / 4;
        }
        return records;
    }
    // Empties the logs but keeps the model, the failure knobs and lastReply, so a test can set up
    // a state first and count from there.
    void Clear()
    {
        exchanges.clear();
        streams.clear();
        commands.clear();
        blockReads.clear();
        statusReads = 0;
    }

    struct BlockRead {
        std::uint8_t space;
        std::uint16_t start;
        std::size_t count;
        // Lets a test compare a whole block read in one EXPECT_EQ.
        bool operator==(const BlockRead&) const = default;
    };

    zelmsim::PodModel model;
    std::vector<ByteVector> exchanges;
    std::vector<ByteVector> streams;
    std::vector<ByteVector> commands;
    std::vector<BlockRead> blockReads;
    int statusReads = 0;
    bool failReads = false;
    bool lateReply = false; // each reply is that of the exchange before
    ByteVector lastReply;
    bool failStatus = false;
    bool interruptPending = false;
    std::uint8_t cacheOffByte = 0;
    std::uint8_t byte39 = 0;

private:
    void Apply(const ByteVector& records)
    {
        for (std::size_t at = 0; at + 4 <= records.size(); at += 4) {
            model.Write(records[at],
                        static_cast<std::uint16_t>(records[at + 1] << 8 | records[at + 2]),
                        records[at + 3]);
        }
    }

    // A reference, so each status read is stamped with the fixture's time at that moment. The
    // clock variable must outlive the core.
    const std::int64_t& clock_;
};

template <typename Cache = CIceCache> class CacheFixture : public ::testing::Test {
protected:
    // Members are built in the order of their declaration: now comes before core, which holds a
    // reference to it, and core before the cache that is attached to it. Destruction runs the
    // other way round, so the cache goes first.
    CacheFixture() : core(now), cache(CacheClock{[this] { return now; }, kTicksPerMs})
    {
        cache.Attach(core);
    }

    // Whole milliseconds become ticks: Advance(5) adds 5 * 1000 = 5000.
    void Advance(std::int64_t ms) { now += ms * kTicksPerMs; }
    void EnableFresh()
    {
        cache.Enable();
        core.Clear();
    }
    // Makes every register block and the first blocks of spaces 1, 2, 0x20
    // and 0x30 fresh, all at one status time.
    void FreshenEverything()
    {
        for (const std::uint8_t space : {0x01, 0x02, 0x20, 0x30}) {
            cache.Read(space, 0x0000);
        }
        // Reading the first register of a block is enough, because freshness belongs to the block
        // and not to the single address.
        for (const auto& [first, length] : kRegisterBlocks) {
            cache.Read(0, first);
        }
        core.Clear();
    }
    // The block serving an address now, as an operation would find it.
    CCacheBlock* Block(std::uint8_t space, std::uint16_t address)
    {
        // Mode may read the status, so the count is put back to keep this look from upsetting a
        // test's expectations. Only the count is restored: the status it fetched stays in force.
        const int reads = core.statusReads;
        CCacheBlock* block = cache.FindBlock(space, address, cache.Mode());
        core.statusReads = reads;
        return block;
    }

    std::int64_t now = 1'000'000;
    RecordingCore core;
    Cache cache;
};

using IceCacheTest = CacheFixture<>;

TEST_F(IceCacheTest, DisabledCacheSendsOneRecordPerByte)
{
    core.model.Write(1, 0x1234, 0x5A);
    EXPECT_EQ(cache.Read(1, 0x1234), 0x5A);
    ASSERT_EQ(core.exchanges.size(), 1u);
    // 0x41 is space 1 with the read flag, followed by the address in two bytes, high byte first.
    EXPECT_EQ(core.exchanges[0], (ByteVector{0x41, 0x12, 0x34, 0x00})) << "as sent";

    core.Clear();
    ByteVector out(16);
    cache.ReadRange(1, 0x1000, out);
    EXPECT_EQ(core.RecordsSent(), 16u);
    EXPECT_EQ(core.statusReads, 0) << "a disabled cache needs no mode";
}

// Shows that a memory block lives by use and not by time: the clock stands still, yet after the
// fetch one further read is served from the copy and the next goes to the pod. That is why 0x1235
// gives the old 0x22 first and 0x33 afterwards.
TEST_F(IceCacheTest, StaleBlockIsFetchedWholeAndServesOneReadFromItsCopy)
{
    core.model.Write(1, 0x1234, 0x11);
    core.model.Write(1, 0x1235, 0x22);
    EnableFresh();
    EXPECT_EQ(cache.Read(1, 0x1234), 0x11);
    ASSERT_EQ(core.exchanges.size(), 1u);
    EXPECT_EQ(core.exchanges[0].size(), 8192u * 4) << "the block 0x0000-0x1FFF";
    EXPECT_EQ(core.exchanges[0][0], 0x41);

    core.model.Write(1, 0x1235, 0x33); // the copy does not see this
    EXPECT_EQ(cache.Read(1, 0x1235), 0x22);
    EXPECT_EQ(core.exchanges.size(), 1u) << "served from the copy";
    EXPECT_EQ(cache.Read(1, 0x1235), 0x33);
    ASSERT_EQ(core.exchanges.size(), 2u);
    EXPECT_EQ(core.exchanges[1].size(), 8192u * 4) << "fetched again";
}

// The record sent carries neither page nor bank, so both copies of page 3 have to take the new
// byte. If only the current bank were updated, a change of mode would bring up an old value. The
// write itself fetches nothing.
TEST_F(IceCacheTest, WriteToARamPageUpdatesBothBanksAndSendsOneRecord)
{
    EnableFresh();
    cache.SetRamPage(3);
    cache.Write(0x20, 0x10, 0x55);
    ASSERT_EQ(core.streams.size(), 1u);
    EXPECT_EQ(core.streams[0], (ByteVector{0x20, 0x00, 0x10, 0x55}));
    EXPECT_TRUE(core.exchanges.empty());
    for (const std::uint8_t mode : {0, 2}) {
        CCacheBlock* block = cache.FindBlock(0x20, 0x10, mode);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->ReadByte(0x10), 0x55) << "bank of mode " << int(mode);
        EXPECT_EQ(block->Place().page, 3);
    }
    EXPECT_EQ(core.model.Read(0x20, 0x10), 0x55);
}

// The range 0x1FF0 to 0x200F takes 16 bytes from each of two 8192-byte blocks. One exchange holds
// all 16384 records, and the values 1 to 32 show that the halves are joined in order.
TEST_F(IceCacheTest, RangeAcrossTwoBlocksFetchesBothInOneExchange)
{
    for (int i = 0; i < 32; ++i) {
        core.model.Write(1, static_cast<std::uint16_t>(0x1FF0 + i),
                         static_cast<std::uint8_t>(i + 1));
    }
    EnableFresh();
    ByteVector out(32);
    cache.ReadRange(1, 0x1FF0, out);
    ASSERT_EQ(core.exchanges.size(), 1u);
    EXPECT_EQ(core.exchanges[0].size(), 2u * 8192 * 4);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(out[i], i + 1) << i;
    }
}

TEST_F(IceCacheTest, ReadIndirectTakesEachAddressFromItsOwnPlace)
{
    core.model.Write(1, 0x0010, 0xAA);
    core.model.Write(1, 0x3000, 0xBB);
    EnableFresh();
    cache.Read(1, 0x0010); // the block of 0x0010 is fresh now
    // The pod now holds 0xCC while the fresh copy holds 0xAA, so the 0xAA expected below can only
    // come from the copy. The results follow the order of the addresses asked for, whichever
    // source they come from.
    core.model.Write(1, 0x0010, 0xCC);
    core.Clear();
    ByteVector out;
    cache.ReadIndirect(1, {0x3000, 0x0010}, out);
    EXPECT_EQ(out, (ByteVector{0xBB, 0xAA}));
    ASSERT_EQ(core.exchanges.size(), 1u);
    EXPECT_EQ(core.exchanges[0].size(), 8192u * 4) << "only the stale block";
    EXPECT_EQ(core.exchanges[0][1], 0x20) << "the block from 0x2000";
}

// These addresses have no block, so each read costs one record and a repeat is sent again. A null
// from the lookup is the normal answer for them and must be handled by whoever calls FindBlock.
TEST_F(IceCacheTest, TargetRegistersAndUncachedRegistersAlwaysGoToThePod)
{
    core.model.Write(0x10, 0x01FA, 0x05);
    EnableFresh();
    EXPECT_EQ(cache.Read(0x10, 0x01FA), 0x05);
    EXPECT_EQ(cache.Read(0x10, 0x01FA), 0x05);
    EXPECT_EQ(core.exchanges.size(), 2u);
    EXPECT_EQ(core.RecordsSent(), 2u);
    EXPECT_EQ(Block(0x10, 0x01FA), nullptr);
    EXPECT_EQ(Block(0x00, 0x0101), nullptr);
    EXPECT_EQ(Block(0x00, 0x0122), nullptr);
}

// Pins the layout on which the other tests rely. The address is rounded down to its block: 0x0201
// in space 0x30 falls in the 512 bytes from 0x0200, and register 0x0104 in the three from 0x0102.
// Cases that find nothing leave the remaining fields at their defaults.
TEST_F(IceCacheTest, LookupsFindTheBlockOfTheirSpacePageAndBank)
{
    struct Case {
        std::uint8_t space;
        std::uint16_t address;
        std::uint8_t page;
        std::uint8_t mode;
        bool found;
        std::uint16_t start = 0;
        std::uint32_t size = 0;
        std::uint8_t bank = 0;
    };
    const Case cases[] = {
        {0x01, 0x1FFF, 0, 0, true, 0x0000, 8192},
        {0x02, 0x2000, 0, 0, true, 0x2000, 8192},
        {0x41, 0xFFFF, 0, 0, true, 0xE000, 8192}, // the read flag does not count
        {0x30, 0x0201, 0, 0, true, 0x0200, 512},
        {0x20, 0x00FF, 7, 0, true, 0x0000, 256, 0},
        {0x20, 0x0000, 0, 2, true, 0x0000, 256, 2},
        {0x20, 0x0100, 0, 0, false},
        {0x20, 0x0000, 8, 0, false}, // pages 0 to 7 only
        {0x00, 0x0100, 0, 0, true, 0x0100, 1},
        {0x00, 0x0104, 0, 0, true, 0x0102, 3},
        {0x00, 0x0111, 0, 0, true, 0x0110, 2},
        {0x00, 0x0101, 0, 0, false},
        {0x00, 0x0133, 0, 0, false},
        {0x10, 0x0000, 0, 3, false},
        {0x03, 0x0000, 0, 0, false},
    };
    cache.Enable();
    for (const Case& c : cases) {
        cache.SetRamPage(c.page);
        CCacheBlock* block = cache.FindBlock(c.space, c.address, c.mode);
        ASSERT_EQ(block != nullptr, c.found) << std::hex << int(c.space) << ":" << c.address;
        if (block) {
            EXPECT_EQ(block->Start(), c.start) << std::hex << c.address;
            EXPECT_EQ(block->Size(), c.size);
            EXPECT_EQ(block->Place().bank, c.bank);
            // Only blocks of space 0x20 carry the chosen page; the others stay at page 0 whatever
            // was set.
            EXPECT_EQ(block->Place().page, (c.space & 0x3F) == 0x20 ? c.page : 0);
        }
    }
    cache.Disable();
    EXPECT_EQ(cache.FindBlock(0x01, 0x0000, 0), nullptr) << "a disabled cache finds nothing";
}

// With a size of 16 the block covers 0x00 to 0x0F, so 0x10 is the first address that finds none.
// Bank 2 of page 7 and the blocks of page 6 keep their 256 bytes.
TEST_F(IceCacheTest, CacheParameterResizesOnlyPageSevensKeyZeroBlock)
{
    EXPECT_EQ(cache.SetCacheParameters(16), S_OK);
    cache.Enable();
    cache.SetRamPage(7);
    EXPECT_EQ(cache.FindBlock(0x20, 0x00, 0)->Size(), 16u);
    EXPECT_EQ(cache.FindBlock(0x20, 0x10, 0), nullptr);
    EXPECT_EQ(cache.FindBlock(0x20, 0x10, 2)->Size(), 256u) << "the key-2 block of page 7";
    cache.SetRamPage(6);
    EXPECT_EQ(cache.FindBlock(0x20, 0x10, 0)->Size(), 256u);

    core.Clear();
    cache.SetRamPage(7);
    cache.Read(0x20, 0x05);
    EXPECT_EQ(core.RecordsSent(), 16u);

    // Accepted sizes lie between 1 and 256. A refused value changes neither the stored parameter
    // nor the block, so the 16 from before stays in force.
    for (const std::uint32_t refused : {0u, 257u, 0xFFFFFFFFu}) {
        EXPECT_EQ(cache.SetCacheParameters(refused), E_INVALIDARG) << refused;
        EXPECT_EQ(cache.CacheParameter(), 16u);
        EXPECT_EQ(cache.FindBlock(0x20, 0x00, 0)->Size(), 16u);
    }
    EXPECT_EQ(cache.SetCacheParameters(256), S_OK);
    EXPECT_EQ(cache.FindBlock(0x20, 0xFF, 0)->Size(), 256u);
}

// Follows two ages that are kept apart, the root's status for the mode and the block's own
// refresh. At 5 ms both are recent enough; at 5 + 6 = 11 ms the limit of 10 ms has passed and the
// status is read again.
TEST_F(IceCacheTest, MirroredRegisterReadsTheStatusOnlyWhenItMustAndNoticesChanges)
{
    EnableFresh();
    EXPECT_EQ(cache.Read(0, 0x100), 0x00);
    EXPECT_EQ(core.statusReads, 2) << "once for the mode, once for the block";
    EXPECT_TRUE(core.exchanges.empty());

    Advance(5);
    EXPECT_EQ(cache.Read(0, 0x100), 0x00);
    EXPECT_EQ(core.statusReads, 2) << "the same value within 10 ms: no status read";

    core.model.Write(0, 0x100, 0x08);
    Advance(6);
    EXPECT_EQ(cache.Read(0, 0x100), 0x08) << "the mode's status read shows the change";
    EXPECT_EQ(core.statusReads, 3);
    EXPECT_TRUE(Block(0, 0x100)->IsStale()) << "a changed value leaves the block stale";
    EXPECT_EQ(cache.Read(0, 0x100), 0x08);
    EXPECT_EQ(core.statusReads, 4) << "so the next read reads the status again";
    EXPECT_FALSE(Block(0, 0x100)->IsStale());
    EXPECT_TRUE(core.exchanges.empty()) << "mirrored registers send no read records";
}

// Each block compares the status with the value it last took itself, so a change that came in with
// another register's read is not lost. It takes effect only when 0x131 is read: until then the
// memories stay fresh, afterwards they are stale.
TEST_F(IceCacheTest, ChangeOfTargetControlInvalidatesOtherRegistersAndTheMemoriesButNotCode)
{
    EnableFresh();
    FreshenEverything();
    // The change shows first in a status that another register's read
    // brings: 0x131's own block must still notice it.
    core.model.Write(0, 0x131, 0x01);
    cache.Write(0, 0x100, 0x00); // invalidates only the 0x100 block
    cache.Read(0, 0x100);
    EXPECT_EQ(core.statusReads, 1);
    for (const std::uint8_t space : {0x01, 0x02, 0x20, 0x30}) {
        EXPECT_FALSE(Block(space, 0)->IsStale()) << int(space);
    }

    EXPECT_EQ(cache.Read(0, 0x131), 0x01);
    EXPECT_EQ(core.statusReads, 1) << "the block's refresh is recent enough";
    EXPECT_TRUE(Block(0, 0x131)->IsStale());
    for (const auto& [first, length] : kRegisterBlocks) {
        // The block of 0x132 is the one register block left fresh; 0x131 itself goes stale because
        // its value changed.
        EXPECT_EQ(Block(0, first)->IsStale(), first != 0x132) << std::hex << first;
    }
    for (const std::uint8_t space : {0x01, 0x02, 0x20}) {
        EXPECT_TRUE(Block(space, 0)->IsStale()) << int(space);
    }
    EXPECT_FALSE(Block(0x30, 0)->IsStale()) << "code memory is not triggered";
}

// A write to 0x132 makes its own block stale along with the others, and a stale block does not
// spread a second time. So the write of 0x05 leaves space 1 fresh, and only after 0x132 has been
// read back to fresh does the write of 0x06 reach it again.
TEST_F(IceCacheTest, WriteToTargetControlSpreadsOnlyFromAFreshBlock)
{
    EnableFresh();
    FreshenEverything();
    cache.Write(0, 0x132, 0x04);
    for (const auto& [first, length] : kRegisterBlocks) {
        EXPECT_EQ(Block(0, first)->IsStale(), first != 0x131) << std::hex << first;
    }
    for (const std::uint8_t space : {0x01, 0x02, 0x20}) {
        EXPECT_TRUE(Block(space, 0)->IsStale()) << int(space);
    }
    EXPECT_FALSE(Block(0x30, 0)->IsStale());

    cache.Read(1, 0x0000); // fresh again
    ASSERT_FALSE(Block(1, 0)->IsStale());
    cache.Write(0, 0x132, 0x05);
    EXPECT_FALSE(Block(1, 0)->IsStale()) << "the 0x132 block was not refreshed in between";

    // Two reads are needed: a value that differs from the last one leaves the block stale, and
    // only a repeat of the same value makes it fresh.
    cache.Read(0, 0x132); // sees the change: stale again
    cache.Read(0, 0x132); // the same value: fresh
    cache.Read(1, 0x0000);
    ASSERT_FALSE(Block(1, 0)->IsStale());
    cache.Write(0, 0x132, 0x06);
    EXPECT_TRUE(Block(1, 0)->IsStale()) << "refreshed, the block spreads again";
    EXPECT_EQ(core.model.Read(0, 0x132), 0x06);
}

// With the cache on, a pending interrupt can go unseen until the status is more than 10 ms old:
// the poll at 3 ms still says no, and the one at 3 + 8 = 11 ms says yes. Clearing the flag does
// not clear the cause, so the next poll sets it again.
TEST_F(IceCacheTest, InterruptPollReadsTheStatusOnlyWhenItIsOld)
{
    EXPECT_FALSE(cache.PollStatus());
    EXPECT_FALSE(cache.PollStatus());
    EXPECT_EQ(core.statusReads, 2) << "disabled: every poll reads the status";

    cache.Enable();
    Advance(3);
    core.interruptPending = true;
    EXPECT_FALSE(cache.PollStatus()) << "the root's status read 3 ms ago still counts";
    EXPECT_EQ(core.statusReads, 2);
    Advance(8);
    EXPECT_TRUE(cache.PollStatus());
    EXPECT_EQ(core.statusReads, 3);

    cache.ClearInterruptFlag();
    EXPECT_FALSE(cache.InterruptFlag());
    EXPECT_TRUE(cache.PollStatus()) << "set again from the status";
}

// Register 0x130 and status byte 39 together give mode 3, and mode 3 selects bank 2 just as mode 2
// does in the lookup table. Both bits are worked out from one status read.
TEST_F(IceCacheTest, ModeBitsFollowTheStatusAndChooseTheRamBank)
{
    core.model.Write(0, 0x130, 0x01);
    core.byte39 = 0x10;
    EnableFresh();
    EXPECT_EQ(cache.Mode(), 3);
    EXPECT_EQ(core.statusReads, 1) << "the second bit finds the root fresh";
    cache.SetRamPage(2);
    EXPECT_EQ(Block(0x20, 0x40)->Place().bank, 2);

    core.cacheOffByte = 1;
    // 11 ms make the status old; without the step the mode would still come from the earlier one
    // and byte 12 would go unnoticed.
    Advance(11);
    EXPECT_EQ(cache.Mode(), 0) << "byte 12 turns both bits off";
    EXPECT_EQ(Block(0x20, 0x40)->Place().bank, 0);
}

// Runs the three kinds of read first with the cache off and then with it on, as they take
// different paths to the pod. Space 0x10 has no block, so its failure also covers the uncached
// path of an enabled cache.
TEST_F(IceCacheTest, FailedReadThrowsAndLeavesTheBlockStaleWithTheCacheOnOrOff)
{
    core.failReads = true;
    ByteVector out(4, 0xEE);
    EXPECT_EQ(Thrown([&] { cache.Read(1, 0x0010); }), ICE_E_READFAILED);
    EXPECT_EQ(Thrown([&] { cache.ReadRange(1, 0x0010, out); }), ICE_E_READFAILED);
    EXPECT_EQ(Thrown([&] { cache.ReadIndirect(1, {0x10, 0x11}, out); }), ICE_E_READFAILED);

    EnableFresh();
    EXPECT_EQ(Thrown([&] { cache.Read(1, 0x0010); }), ICE_E_READFAILED);
    EXPECT_EQ(Thrown([&] { cache.ReadRange(0x10, 0x0010, out); }), ICE_E_READFAILED);
    EXPECT_EQ(Thrown([&] { cache.ReadIndirect(1, {0x2000}, out); }), ICE_E_READFAILED);
    EXPECT_TRUE(Block(1, 0x0010)->IsStale());
    EXPECT_TRUE(Block(1, 0x2000)->IsStale());

    core.failReads = false;
    core.model.Write(1, 0x0010, 0x77);
    // The cleared log makes the count below that of the retry alone: 8192 records, the whole
    // block.
    core.Clear();
    EXPECT_EQ(cache.Read(1, 0x0010), 0x77);
    EXPECT_EQ(core.RecordsSent(), 8192u)
        << "the block is fetched, never served from the failed reply";
}

// A reply that answers other addresses is the pod's late answer to an
// earlier exchange: refused, and the core is told the link is out of step.
TEST_F(IceCacheTest, ReplyForOtherAddressesIsRefusedAndPutsTheLinkOutOfStep)
{
    ByteVector out(2);
    // This read leaves the reply that comes late in the next one. Both ranges are two bytes long,
    // because the core swaps replies of equal size only.
    cache.ReadRange(1, 0x0010, out);
    core.lateReply = true;
    EXPECT_FALSE(core.OutOfStep());
    EXPECT_EQ(Thrown([&] { cache.ReadRange(1, 0x0020, out); }), ICE_E_READFAILED);
    EXPECT_TRUE(core.OutOfStep());
}

// From 0xFFF0 the first 16 bytes reach 0xFFFF and byte 16 comes from 0x0000. Space 1 needs its
// last and its first block for this, while space 0x10 has no blocks and sends single records, so
// both paths have to wrap.
TEST_F(IceCacheTest, RangesWrapPast0xFFFFWithTheCacheOnAndOff)
{
    for (std::uint32_t i = 0; i < 32; ++i) {
        const auto address = static_cast<std::uint16_t>(0xFFF0 + i);
        core.model.Write(0x01, address, static_cast<std::uint8_t>(0x80 + i));
        core.model.Write(0x10, address, static_cast<std::uint8_t>(0x40 + i));
    }
    for (const bool enabled : {false, true}) {
        enabled ? cache.Enable() : cache.Disable();
        for (const std::uint8_t space : {0x01, 0x10}) {
            ByteVector out(32);
            cache.ReadRange(space, 0xFFF0, out);
            for (std::uint32_t i = 0; i < 32; ++i) {
                EXPECT_EQ(out[i], (space == 1 ? 0x80 : 0x40) + i)
                    << "space " << int(space) << " enabled " << enabled << " at " << i;
            }
        }
    }
}

TEST_F(IceCacheTest, FailedStatusReadLeavesNoMirrorToServe)
{
    EnableFresh();
    cache.Read(0, 0x105);     // fresh
    cache.Write(0, 0x100, 0); // the 0x100 block needs a status read
    core.failStatus = true;   // which fails within 10 ms of the good one
    EXPECT_THROW(cache.Read(0, 0x100), CUSBCoreException);
    core.failStatus = false;
    // Taken after the failure, so the two reads below belong to the good attempt alone. The clock
    // has not moved, which shows that a failed status read counts as no status and not as a recent
    // one.
    const int before = core.statusReads;
    EXPECT_EQ(cache.Read(0, 0x105), 0x00) << "not the 0xFF the failed read left";
    EXPECT_EQ(core.statusReads, before + 2) << "root and block read the status again";
}

TEST_F(IceCacheTest, WritesThroughRunCommandUpdateTheCopies)
{
    EnableFresh();
    cache.Read(1, 0x1234); // fresh copy of 0x0000-0x1FFF
    // One command holds a write of 0x99 to 0x1235 and, with the read flag set, a read of 0x1234;
    // the cache has to pick out the writes.
    ByteVector records{0x01, 0x12, 0x35, 0x99, 0x41, 0x12, 0x34, 0x00};
    EXPECT_EQ(cache.RunCommand(records), S_OK);
    EXPECT_EQ(core.commands.size(), 1u);
    EXPECT_EQ(cache.Read(1, 0x1235), 0x99);
}

// The write to 0x110 must make its mirror stale, or the second read would return the value from
// before it. Both registers come from the status, so no read records are sent.
TEST_F(IceCacheTest, ReadIndirectOfAWrittenMirroredRegisterReadsTheStatusAgain)
{
    EnableFresh();
    ByteVector out;
    cache.ReadIndirect(0, {0x110, 0x131}, out);
    cache.Write(0, 0x110, 0x07);
    cache.ReadIndirect(0, {0x110, 0x131}, out);
    EXPECT_EQ(out, (ByteVector{0x07, 0x00}));
    EXPECT_TRUE(core.exchanges.empty());
}

using VornCacheTest = CacheFixture<CVornIceCache>;

// The range 0xFE to 0x101 runs past the 256-byte block of the page. The first two bytes come from
// a block read of 0x0000 to 0x00FF, the other two from single records.
TEST_F(VornCacheTest, RangeFetchesEveryBlockItMeetsWholeWithTheCallersSpace)
{
    cache.SetRamPage(1);
    for (int i = 0; i < 4; ++i) {
        core.model.Write(0x20, static_cast<std::uint16_t>(0xFE + i),
                         static_cast<std::uint8_t>(i + 1));
    }
    EnableFresh();
    ByteVector out(4);
    cache.ReadRange(0xA0, 0xFE, out);
    EXPECT_EQ(out, (ByteVector{1, 2, 3, 4})) << "0x100 and 0x101 lie beyond the page's block";
    ASSERT_EQ(core.blockReads.size(), 1u);
    EXPECT_EQ(core.blockReads[0], (RecordingCore::BlockRead{0xA0, 0x0000, 256}));
    ASSERT_EQ(core.exchanges.size(), 1u);
    // The caller's 0xA0 keeps its top bit on the way to the pod: with the read flag added it
    // becomes 0xE0, while the lookup uses only 0xA0 & 0x3F = 0x20.
    EXPECT_EQ(core.exchanges[0], (ByteVector{0xE0, 0x01, 0x00, 0, 0xE0, 0x01, 0x01, 0}));

    core.Clear();
    cache.ReadRange(0xA0, 0x10, out);
    EXPECT_EQ(core.blockReads.size(), 1u) << "fetched whole even when fresh";
}

} // namespace
