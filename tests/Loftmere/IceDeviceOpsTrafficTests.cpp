// The pod engine's exact traffic against a recording pod link, with a clock
// that only counts: every operation's transfers, its answers and status, the
// poll window, time-outs, error bytes, input checks, a missing link or key
// setting, and what an exception from the link leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "IceDeviceOpsEngine.h"
#include "IceHighWayProxy.h"
#include "RecordingPodLink.h"
#include "SupervisoryKeyScope.h"
#include "ZelmException.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;
using simtest::kTestSupervisoryKeys;

// The status value the simulated chip gives while a call is still running. A poll that reads 0x00
// instead ends the wait.
constexpr std::uint8_t kBusy = 0x08;
// A marker put into status variables before a call. It differs from 0, from 0xFF and from the
// error bytes used here, so a status that still equals it was not written by the engine.
constexpr long kUnset = 0x77;

// Stands in for real time, so a poll of more than a thousand steps costs no waiting. Time moves
// only when the engine asks to wait, which makes the number of polls exactly repeatable.
class CountingClock final : public CallClock {
public:
    // A deadline that has already passed leaves the time where it is, because the clock must not
    // run backwards. A wait until 50.001 s from 50 s moves it on by 1 ms at once.
    void WaitUntil(Duration deadline) override { now = std::max(now, deadline); }
    Duration Now() override { return now; }
    // Starts well away from zero, so code that mistook an absolute time for an elapsed one would
    // get a visibly different number of polls.
    Duration now = std::chrono::seconds(50);
};

// An engine attached to a recording pod link, on the chip of `family`/`id`.
struct Bench {
    // By default the chip is family 0x10, which the cases below treat as one bank of 256 blocks.
    explicit Bench(long family = 0x10, long id = 0)
    {
        engine.SetDevice(family, id);
        // The proxy lives only until the constructor ends. The bench works afterwards because
        // Attach makes the engine hold its own reference to the link.
        IceHighWayProxy transport(pod.Interface());
        engine.Attach(nullptr, nullptr, &transport);
        engine.SetClock(&clock);
        // Attach itself logs a DISABLE_CACHE transfer. Clearing the log here lets each test
        // compare it with the traffic of its own operations alone.
        pod.transfers.clear();
    }

    // Bytes 0-7 of the parameter block, and the register block, of call n (from 0).
    Bytes Parameters(std::size_t n) const { return DataOf(n, 1, 8); }
    // Records 9 to 13 of the sequence, which go to 10:00F0 and 10:00F4 to 10:00F7. The first of
    // these five bytes is the function number.
    Bytes Registers(std::size_t n) const { return DataOf(n, 9, 5); }
    // Picks the data bytes out of `count` records starting at record `first`. Record 0 is the
    // halt, so the parameter block begins at record 1 and the register block at record 9.
    Bytes DataOf(std::size_t n, std::size_t first, std::size_t count) const
    {
        Bytes bytes;
        // at() throws when call n was not made or its sequence is too short, so a wrong call count
        // fails the test instead of reading past the end.
        const Bytes& sequence = pod.sequences.at(n);
        for (std::size_t r = first; r < first + count; ++r) {
            // A record is four bytes: space, address high, address low, data. For Parameters(0)[2]
            // the record is 3, so the byte is at index 4 * 3 + 3 = 15, the value bound for
            // 20:00FA.
            bytes.push_back(sequence.at(4 * r + 3));
        }
        return bytes;
    }
    // Holds for the polls made from now on. A case can therefore let one call finish and then use
    // this to make the next one time out.
    void NeverFinishing() { pod.status = [](int, int) { return kBusy; }; }

    // The link and the clock are declared before the engine because members are destroyed in
    // reverse order. The engine, which holds a reference to the one and a pointer to the other,
    // must go first.
    RecordingPodLink pod;
    CountingClock clock;
    IceDeviceOpsEngine engine;
};

// Joins pieces of expected traffic in the order they should appear. The left side is taken by
// value, so the caller's list is not changed.
Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Two upper-case digits per byte without separators, the form in which the link logs the data of a
// WR transfer.
std::string Hex(const Bytes& bytes)
{
    std::string text;
    for (const auto byte : bytes) {
        text += RecordingPodLink::Text("%02X", byte);
    }
    return text;
}

// Selecting a bank is a write to IO address 0x1FA. The link logs it as 00FA because 10:00F7=10 has
// switched to the upper IO bank first; the closing 10:00F7=00 switches back, so later accesses
// reach the lower bank again.
Lines SetBankTraffic(int bank)
{
    return {"R 00:0130", "W 00:0130=01", "W 10:00F7=10",
            RecordingPodLink::Text("WR 10:00FA %02X", bank), "W 10:00F7=00"};
}

// One supervisory call: the 92-byte sequence, `polls` reads of the status, and the halt. The
// read-back of the result is kept apart because a call that times out does not make it.
Lines CallTraffic(int polls = 1)
{
    Lines lines{"SEQ 92"};
    // The default of one poll fits a link that reports the call finished at the first status read.
    lines.insert(lines.end(), static_cast<std::size_t>(polls), "R 00:0100");
    lines.push_back("W 10:00FF=13");
    return lines;
}

// The byte count is logged in decimal and the address in hexadecimal, so 64 bytes from 0x10 give
// "RR 20:0010 64".
Lines ReadRamTraffic(int address, int count)
{
    return {"R 00:0130", "W 00:0130=01", RecordingPodLink::Text("RR 20:%04X %d", address, count)};
}

// The eight bytes from 0xF8 to 0xFF, where the parameter block was and where a finished call
// leaves its error byte or result.
Lines ReadBackTraffic()
{
    return ReadRamTraffic(0xF8, 8);
}

// Unlike the bank write, a range read is logged with its whole address: reading 0x1E0 gives "RR
// 10:01E0 1".
Lines ReadIoTraffic(int address, int count)
{
    // Addresses from 0x100 up need the upper IO bank. For a lower address 10:00F7=00 is written
    // both before and after the read, so the lower bank is selected whatever was set earlier.
    const char* bank = address >= 0x100 ? "W 10:00F7=10" : "W 10:00F7=00";
    return {"R 00:0130", "W 00:0130=01", bank,
            RecordingPodLink::Text("RR 10:%04X %d", address, count), "W 10:00F7=00"};
}

// One 64-byte block of rising values, so a shifted or swapped byte shows up. Block(9) holds 9 to
// 72.
Bytes Block(unsigned char seed)
{
    Bytes bytes(64);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast makes the values wrap at 256 for a large seed.
        bytes[i] = static_cast<unsigned char>(seed + i);
    }
    return bytes;
}

// F8 to FF as the key bytes leave them, with FA-FF given.
Bytes Parameters(std::uint8_t fa, std::uint8_t fb, std::uint8_t fc, std::uint8_t fe,
                 std::uint8_t ff, bool protect = false)
{
    // Only the second key byte changes for a protect call. The byte for 0xFD is 0 in every
    // expected block.
    return {kTestSupervisoryKeys.key1,
            protect ? kTestSupervisoryKeys.protectKey2 : kTestSupervisoryKeys.key2,
            fa, fb, fc, 0x00, fe, ff};
}

Bytes RegistersFor(std::uint8_t function)
{
    // Function 4, the protect call, is the one that carries 0xC0 in the fourth byte; the other
    // functions carry 0x60. That byte is sent to 10:00F6.
    return {function, 3, 0, static_cast<unsigned char>(function == 4 ? 0xC0 : 0x60), 0};
}

// Gives each test the known test keys, which the expected parameter blocks then name directly.
class DeviceOpsTraffic : public ::testing::Test {
protected:
    // Held as a member so the keys stay set for the whole test body. A test that needs another
    // setting opens a second scope inside it.
    simtest::SupervisoryKeyScope keys_;
};

// Pins the sequence byte by byte. The other tests look only at its length and its data bytes, so
// this is the one that would notice a changed address, space or record order.
TEST_F(DeviceOpsTraffic, ACallIsOneSequenceOfTwentyThreeRecordsThenPollsThenAHalt)
{
    Bench bench;
    // The parameter block is passed with zeros in its first two places, and the expected bytes
    // show the engine putting the two keys there.
    EXPECT_EQ(bench.engine.RunSupervisoryCall({0x01, 3, 0, 0x60, 0},
                                              {0, 0, 0x05, 0x10, 0x03, 0, 0, 0}, 20),
              S_OK);
    EXPECT_EQ(bench.pod.transfers, CallTraffic(1));
    // Four bytes per record: 1 halt, 8 parameters, 5 registers, 3 more IO writes, 5 entry bytes
    // and 1 run make 23 records, or 92 bytes. The halt has to come first so that nothing runs
    // while the blocks are loaded, and the run last so that everything is in place when the target
    // starts.
    const Bytes expected = {
        0x10, 0x00, 0xFF, 0x13, // halt
        0x20, 0x00, 0xF8, kTestSupervisoryKeys.key1, 0x20, 0x00, 0xF9, kTestSupervisoryKeys.key2,
        0x20, 0x00, 0xFA, 0x05, 0x20, 0x00, 0xFB, 0x10, 0x20, 0x00, 0xFC, 0x03,
        0x20, 0x00, 0xFD, 0x00, 0x20, 0x00, 0xFE, 0x00, 0x20, 0x00, 0xFF, 0x00,
        0x10, 0x00, 0xF0, 0x01, 0x10, 0x00, 0xF4, 0x03, 0x10, 0x00, 0xF5, 0x00,
        0x10, 0x00, 0xF6, 0x60, 0x10, 0x00, 0xF7, 0x00, // register block
        0x10, 0x00, 0xF8, 0x00, 0x10, 0x00, 0xF9, 0x30, 0x10, 0x00, 0xFA, 0x40,
        0x30, 0x00, 0x00, 0x30, 0x30, 0x00, 0x01, 0x30, 0x30, 0x00, 0x02, 0x30,
        0x30, 0x00, 0x03, 0x30, 0x30, 0x00, 0x04, 0x30, // entry into the supervisory program
        0x10, 0x00, 0xFF, 0x12, // run
    };
    ASSERT_EQ(bench.pod.sequences.size(), 1u);
    EXPECT_EQ(bench.pod.sequences[0], expected);

    Bytes sequence;
    // Shows how one record is built: 0x00FB is split into its high and low byte, and the record is
    // appended to the sequence.
    bench.engine.QueueWrite(sequence, 0x20, 0x00FB, 0x10);
    EXPECT_EQ(sequence, (Bytes{0x20, 0x00, 0xFB, 0x10}));
}

// The wait has two limits and the later one counts. Small budgets still get 1000 reads, while the
// erase, whose budget is longer, goes on to 1412.
TEST_F(DeviceOpsTraffic, ThePollLastsAThousandReadsAndTheCallsBudget)
{
    struct Case {
        const char* name;
        // Reads are counted from 1 within a call, so 1000 means that 999 reads are busy and the
        // thousandth is clear.
        int finishesAt; // 0: never
        std::function<HRESULT(Bench&, long&)> run;
        int reads;
        HRESULT answer;
    };
    // The budget of 20 and the checksum's 600 ms both end at 1000 reads. The erase that finishes
    // at read 1300 proves that the engine does not give up at 1000 when the budget is longer.
    const Case cases[] = {
        {"never: a thousand reads, then the halt", 0,
         [](Bench& b, long&) {
             return b.engine.RunSupervisoryCall({1, 3, 0, 0x60, 0}, {}, 20);
         },
         1000, E_FAIL},
        {"the thousandth read is the first clear", 1000,
         [](Bench& b, long&) {
             return b.engine.RunSupervisoryCall({1, 3, 0, 0x60, 0}, {}, 20);
         },
         1000, S_OK},
        {"an erase gets its 1416 ms", 0, [](Bench& b, long& s) { return b.engine.EraseAll(&s); },
         1412, DEVOPS_E_ERASEALL},
        {"an erase finishing after 1300 reads is done", 1300,
         [](Bench& b, long& s) { return b.engine.EraseAll(&s); }, 1300, S_OK},
        {"a checksum gets 1000 reads, more than its 600 ms", 0,
         [](Bench& b, long& s) { return b.engine.BankChecksum(1, 0, &s); }, 1000, E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        // Copied into a local so that the status function, which the link keeps, holds its own
        // value.
        const int at = c.finishesAt;
        bench.pod.status = [at](int, int read) {
            // A finish at 0 stands for a call that stays busy, so it has to be tested before the
            // comparison; otherwise each read would satisfy `read >= at`.
            return at != 0 && read >= at ? 0x00 : kBusy;
        };
        long status = kUnset;
        EXPECT_EQ(c.run(bench, status), c.answer);
        const auto& t = bench.pod.transfers;
        const auto reads = std::count(t.begin(), t.end(), "R 00:0100");
        EXPECT_EQ(reads, c.reads);
        // The halt is looked for from the sequence onward, so transfers made before the call do
        // not disturb the distance measured below.
        const auto sequence = std::find(t.begin(), t.end(), "SEQ 92");
        ASSERT_NE(sequence, t.end());
        const auto halt = std::find(sequence, t.end(), "W 10:00FF=13");
        ASSERT_NE(halt, t.end());
        // With the sequence at position i the reads fill i + 1 to i + reads, and the halt must
        // follow at i + reads + 1. After 1412 reads the distance is 1413.
        EXPECT_EQ(halt - sequence, 1 + c.reads) << "the halt follows the last poll";
    }
}

// One case per operation and outcome: the answer, the status, the transfers
// and the parameter block of each call.
struct TrafficCase {
    const char* name;
    // Family and id go to SetDevice and decide how many banks the engine assumes. Here 0x10 has
    // one bank, 0x17 has two and 0x11 has four.
    long family;
    long id;
    // Returns void because the ASSERT macros need that. A failed ASSERT leaves only its own case,
    // and the loop goes on with the next.
    std::function<void(Bench&)> check;
};

// Two ways of counting calls meet in these cases. `resultOf` and the status function number them
// from 1, while Parameters, Registers and `sequences` start at 0, so resultOf[2] is the answer to
// the call that Parameters(1) describes.
const TrafficCase kTrafficCases[] = {
    {"ReadBlock of block 200 on two banks reads block 72 of bank 1", 0x17, 0,
     [](Bench& b) {
         // With two banks of 128 blocks, block 200 lies in bank 1 at 200 - 128 = 72. The eight
         // result bytes appear in RAM from 0xF8, so the zero in front gives status 0.
         b.pod.resultOf[1] = {0, 0, 0, 0, 0, 0, 0, 0};
         Bytes data(64);
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadBlock(data, 200, &status), S_OK);
         EXPECT_EQ(status, 0);
         EXPECT_EQ(b.pod.transfers, SetBankTraffic(1) + CallTraffic() + ReadBackTraffic() +
                                        ReadRamTraffic(0x10, 64));
         // The parameter 0x10 is the RAM address of the block buffer, the same address from which
         // the 64 bytes are then read.
         EXPECT_EQ(b.Parameters(0), Parameters(72, 0x10, 3, 0, 0));
         EXPECT_EQ(b.Registers(0), RegistersFor(1));
     }},
    {"ReadBlock of block 200 on one bank reads block 200 of bank 0", 0x10, 0,
     [](Bench& b) {
         Bytes data(64);
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadBlock(data, 200, &status), S_OK);
         EXPECT_EQ(b.pod.transfers, SetBankTraffic(0) + CallTraffic() + ReadBackTraffic() +
                                        ReadRamTraffic(0x10, 64));
         // One bank of 256 blocks needs no split, and 200 still fits the single parameter byte.
         EXPECT_EQ(b.Parameters(0)[2], 200);
     }},
    {"ReadBlock reports the error byte and still reads the data", 0x10, 0,
     [](Bench& b) {
         // An error byte does not make ReadBlock fail: it answers S_OK and fetches the data
         // anyway. A caller learns of the error only through the status.
         b.pod.result = {0xEA, 0, 0, 0, 0, 0, 0, 0};
         for (std::size_t i = 0; i < 64; ++i) {
             b.pod.ram[0x10 + i] = static_cast<std::uint8_t>(i);
         }
         Bytes data(64);
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadBlock(data, 3, &status), S_OK);
         EXPECT_EQ(status, 0xEA);
         EXPECT_EQ(data, Block(0));
     }},
    {"family 0 reports status 1 when RAM 0xFE reads 0", 0x00, 1,
     [](Bench& b) {
         // This family takes its outcome from the seventh result byte, RAM 0xFE, and ignores the
         // 0x33 in 0xF8. A 0 there becomes status 1, and a 1 becomes status 0.
         b.pod.result = {0x33, 0, 0, 0, 0, 0, 0x00, 0};
         Bytes data(64, 0x55);
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadBlock(data, 3, &status), S_OK);
         EXPECT_EQ(status, 1);
         EXPECT_EQ(data, Bytes(64, 0x00)) << "read all the same";
         b.pod.result = {0x33, 0, 0, 0, 0, 0, 0x01, 0};
         EXPECT_EQ(b.engine.ReadBlock(data, 3, &status), S_OK);
         EXPECT_EQ(status, 0);
     }},
    {"ReadBlock that times out answers at once", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         Bytes data(64, 0x55);
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadBlock(data, 3, &status), E_FAIL);
         EXPECT_EQ(status, kUnset);
         EXPECT_EQ(data, Bytes(64, 0x55));
         // No read-back and no data read follow a call that did not finish, which is why both the
         // status and the buffer keep their old contents.
         EXPECT_EQ(b.pod.transfers, SetBankTraffic(0) + CallTraffic(1000));
     }},
    {"WriteBlock puts one block into RAM and leaves the status alone", 0x10, 0,
     [](Bench& b) {
         // Sets the calibration values from which the two timing bytes 43 and 86 in the parameter
         // block come.
         b.engine.SetParameters(32, 100, 64);
         long status = kUnset;
         EXPECT_EQ(b.engine.WriteBlock(Block(9), 3, &status), S_OK);
         // On success WriteBlock does not write the status, unlike EraseAll, which sets it to 0.
         // The answer is what tells success here.
         EXPECT_EQ(status, kUnset);
         // The bank is selected and the data put into RAM before the call, because the call takes
         // the block from the buffer at 0x10.
         EXPECT_EQ(b.pod.transfers, SetBankTraffic(0) + Lines{"WR 20:0010 " + Hex(Block(9))} +
                                        CallTraffic() + ReadBackTraffic());
         EXPECT_EQ(b.Parameters(0), Parameters(3, 0x10, 43, 86, 0));
         EXPECT_EQ(b.Registers(0), RegistersFor(2));
     }},
    {"WriteBlock with an error byte", 0x11, 0,
     [](Bench& b) {
         b.pod.result = {0x42, 0, 0, 0, 0, 0, 0, 0};
         long status = kUnset;
         EXPECT_EQ(b.engine.WriteBlock(Block(1), 300, &status), DEVOPS_E_WRITEBLOCK);
         EXPECT_EQ(status, 0x42);
         // Block 300 on four banks of 128 is block 300 - 256 = 44 of bank 2. The fourth transfer
         // confirms the bank.
         EXPECT_EQ(b.Parameters(0)[2], 300 - 256);
         EXPECT_EQ(b.pod.transfers.front(), "R 00:0130");
         EXPECT_EQ(b.pod.transfers.at(3), "WR 10:00FA 02");
     }},
    {"WriteBlock that times out answers E_FAIL", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         long status = kUnset;
         EXPECT_EQ(b.engine.WriteBlock(Block(1), 0, &status), E_FAIL);
         EXPECT_EQ(status, kUnset);
     }},
    {"EraseAll succeeds with status 0", 0x10, 0,
     [](Bench& b) {
         b.engine.SetParameters(32, 100, 64);
         long status = kUnset;
         EXPECT_EQ(b.engine.EraseAll(&status), S_OK);
         EXPECT_EQ(status, 0);
         EXPECT_EQ(b.pod.transfers, CallTraffic() + ReadBackTraffic());
         // The same calibration values as for WriteBlock give the same two timing bytes; 0x2B is
         // 43.
         EXPECT_EQ(b.Parameters(0), Parameters(0, 0x10, 0x2B, 86, 0));
         EXPECT_EQ(b.Registers(0), RegistersFor(5));
     }},
    {"EraseAll with an error byte", 0x10, 0,
     [](Bench& b) {
         b.pod.result = {0xE6, 0, 0, 0, 0, 0, 0, 0};
         long status = kUnset;
         EXPECT_EQ(b.engine.EraseAll(&status), DEVOPS_E_ERASEALL);
         EXPECT_EQ(status, 0xE6);
     }},
    {"EraseAll that times out fails although RAM 0xF8 is not 0", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         long status = kUnset;
         // The first key byte was written to RAM 0xF8 as part of the call. Since the call did not
         // finish, that byte is no result, and the engine reports 0xFF without reading it.
         EXPECT_EQ(b.engine.EraseAll(&status), DEVOPS_E_ERASEALL);
         EXPECT_EQ(status, 0xFF) << "never the key that RAM 0xF8 still holds";
         EXPECT_EQ(b.pod.transfers, CallTraffic(1412));
     }},
    {"ProtectBlocks of 64 bytes on four banks protects banks 0 and 1", 0x11, 0,
     [](Bench& b) {
         // On this chip a bank takes 32 protection bytes, so 64 bytes reach banks 0 and 1 and
         // cause no call for banks 2 and 3. Rising values show that each bank gets its own half.
         Bytes bytes(64);
         for (std::size_t i = 0; i < bytes.size(); ++i) {
             bytes[i] = static_cast<unsigned char>(i);
         }
         long status = kUnset;
         EXPECT_EQ(b.engine.ProtectBlocks(bytes, &status), S_OK);
         EXPECT_EQ(status, kUnset);
         const Bytes first(bytes.begin(), bytes.begin() + 32);
         const Bytes second(bytes.begin() + 32, bytes.end());
         EXPECT_EQ(b.pod.transfers,
                   SetBankTraffic(0) + Lines{"WR 20:0080 " + Hex(first)} + CallTraffic() +
                       ReadBackTraffic() + SetBankTraffic(1) + Lines{"WR 20:0080 " + Hex(second)} +
                       CallTraffic() + ReadBackTraffic());
         // The second call still names block 0, as the bank was chosen by the bank write before
         // it. 0x80 is the RAM address that received the 32 bytes, and the second key byte is the
         // protect key.
         EXPECT_EQ(b.Parameters(1), Parameters(0, 0x80, 0, 86, 0, true));
         EXPECT_EQ(b.Registers(1), RegistersFor(4));
     }},
    {"ProtectBlocks of 10 bytes on 16K pads the bank with 0xFF", 0x10, 0,
     [](Bench& b) {
         long status = kUnset;
         // The single bank of this chip takes 64 bytes. The 54 that were not given are filled with
         // 0xFF, so the whole buffer is sent rather than leaving old RAM contents in it.
         EXPECT_EQ(b.engine.ProtectBlocks(Bytes(10, 0x00), &status), S_OK);
         Bytes padded(64, 0xFF);
         std::fill_n(padded.begin(), 10, 0x00);
         EXPECT_EQ(b.pod.transfers, SetBankTraffic(0) + Lines{"WR 20:0080 " + Hex(padded)} +
                                        CallTraffic() + ReadBackTraffic());
     }},
    {"ProtectBlocks without bytes", 0x10, 0,
     [](Bench& b) {
         long status = kUnset;
         // An empty list is answered with an error instead of counting as a success with nothing
         // to do.
         EXPECT_EQ(b.engine.ProtectBlocks(Bytes{}, &status), DEVOPS_E_PROTECT);
         EXPECT_TRUE(b.pod.transfers.empty());
     }},
    {"ProtectBlocks failing at bank 1 of 4 stops there", 0x11, 0,
     [](Bench& b) {
         // The second call is the one for bank 1. The 128 bytes would serve all four banks, so two
         // sequences in the log mean that banks 2 and 3 were skipped.
         b.pod.resultOf[2] = {0xE8, 0, 0, 0, 0, 0, 0, 0};
         long status = kUnset;
         EXPECT_EQ(b.engine.ProtectBlocks(Bytes(128, 0x00), &status), DEVOPS_E_PROTECT);
         // The bank sits above the error byte: 1 << 8 | 0xE8 = 0x1E8.
         EXPECT_EQ(status, 0x1E8) << "the failing bank and its error byte";
         EXPECT_EQ(b.pod.sequences.size(), 2u);
     }},
    {"ProtectBlocks that times out", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         long status = kUnset;
         // This form names the bank itself. For bank 0 the combined status is 0 << 8 | 0xFF, which
         // is plain 0xFF.
         EXPECT_EQ(b.engine.ProtectBlocks(Bytes(64, 0xFF), 0, &status), DEVOPS_E_PROTECT);
         EXPECT_EQ(status, 0xFF);
     }},
    {"Checksum of 512 blocks on 32K adds four bank sums", 0x11, 0,
     [](Bench& b) {
         // A bank sum arrives low byte first, so 0x34, 0x12 is 0x1234.
         b.pod.resultOf[1] = {0x34, 0x12, 0, 0, 0, 0, 0, 0};
         b.pod.resultOf[2] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
         b.pod.resultOf[3] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
         b.pod.resultOf[4] = {0x00, 0x80, 0, 0, 0, 0, 0, 0};
         long sum = 0;
         EXPECT_EQ(b.engine.Checksum(512, &sum), S_OK);
         // The total keeps 16 bits: 0x1234 + 0xFFFF + 0x0001 + 0x8000 = 0x19234, which leaves
         // 0x9234.
         EXPECT_EQ(sum, (0x1234 + 0xFFFF + 0x0001 + 0x8000) & 0xFFFF);
         Lines expected;
         for (int bank = 0; bank < 4; ++bank) {
             expected = expected + SetBankTraffic(bank) + CallTraffic() + ReadBackTraffic();
             // The 512 blocks are shared out as 128 for each of the four banks, and each count
             // travels in the first free parameter byte.
             EXPECT_EQ(b.Parameters(static_cast<std::size_t>(bank)), Parameters(128, 0x10, 6, 0, 0));
         }
         EXPECT_EQ(b.pod.transfers, expected);
         EXPECT_EQ(b.Registers(0), RegistersFor(7));
     }},
    {"Checksum of 256 blocks on 16K sends the count as 0", 0x10, 0,
     [](Bench& b) {
         long sum = 0;
         EXPECT_EQ(b.engine.Checksum(256, &sum), S_OK);
         ASSERT_EQ(b.pod.sequences.size(), 1u);
         // A count of 256 does not fit one byte and is sent as its low byte, 0.
         EXPECT_EQ(b.Parameters(0)[2], 0);
     }},
    {"Checksum of 100 blocks on two banks makes one call", 0x17, 0,
     [](Bench& b) {
         long sum = 0;
         EXPECT_EQ(b.engine.Checksum(100, &sum), S_OK);
         // The 100 blocks all lie in bank 0, which holds 128, so bank 1 is neither selected nor
         // called.
         ASSERT_EQ(b.pod.sequences.size(), 1u);
         EXPECT_EQ(b.Parameters(0)[2], 100);
     }},
    {"Checksum of 0 blocks sends nothing", 0x10, 0,
     [](Bench& b) {
         long sum = kUnset;
         EXPECT_EQ(b.engine.Checksum(0, &sum), S_OK);
         // The sum is still written, replacing the marker, so a caller does not go on with an old
         // value.
         EXPECT_EQ(sum, 0);
         EXPECT_TRUE(b.pod.transfers.empty());
     }},
    {"a checksum that times out is no checksum", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         long sum = 0;
         EXPECT_EQ(b.engine.BankChecksum(4, 0, &sum), E_FAIL);
         // Every bit is set, a value that no 16-bit sum can have. The cast compares it as
         // unsigned, since as a signed long it would be negative.
         EXPECT_EQ(static_cast<unsigned long>(sum), 0xFFFFFFFFul);
         EXPECT_EQ(b.engine.Checksum(4, &sum), E_FAIL);
         EXPECT_EQ(static_cast<unsigned long>(sum), 0xFFFFFFFFul);
         EXPECT_EQ(std::count(b.pod.transfers.begin(), b.pod.transfers.end(), "RR 20:00F8 8"), 0)
             << "no read-back of a call that did not finish";
     }},
    {"a sum that reads as Key2 and an error byte is told from a refusal by another count's sum, "
     "and a refusal also by the blocks read",
     0x10, 0,
     [](Bench& b) {
         // The answer 0xE5, Key2 has two readings: a true sum of Key2 << 8 | 0xE5, or a refusal
         // with error byte 0xE5 that left Key2 untouched in RAM 0xF9. One answer alone cannot
         // decide, so the engine asks again with another block count.
         const std::uint8_t key2 = kTestSupervisoryKeys.key2;
         b.pod.resultOf[1] = {0xE5, key2, 0, 0, 0, 0, 0, 0};
         b.pod.resultOf[2] = {0xC0, 0x3F, 0, 0, 0, 0, 0, 0};
         b.pod.resultOf[3] = {0xE5, key2, 0, 0, 0, 0, 0, 0};
         b.pod.resultOf[4] = {0xE5, key2, 0, 0, 0, 0, 0, 0};
         long sum = 0;
         // The second call, for 1 block, gives 0x3FC0, which does not look like a refusal. The
         // chip is therefore answering, and the first result stands as a real sum.
         EXPECT_EQ(b.engine.BankChecksum(4, 0, &sum), S_OK);
         EXPECT_EQ(sum, key2 << 8 | 0xE5);
         ASSERT_EQ(b.pod.sequences.size(), 2u);
         EXPECT_EQ(b.Parameters(1), Parameters(1, 0x10, 6, 0, 0));
         // Calls 3 and 4, for 1 and then 2 blocks, both look refused. Two different counts with
         // the same suspicious answer still need proof, so a fifth call reads block 0 to add up
         // its bytes.
         EXPECT_EQ(b.engine.BankChecksum(1, 0, &sum), DEVOPS_E_CHECKSUM) << "refused twice";
         // Once refused, the output holds the error byte alone, so it means a checksum only when
         // the answer is S_OK.
         EXPECT_EQ(sum, 0xE5);
         ASSERT_EQ(b.pod.sequences.size(), 5u);
         EXPECT_EQ(b.Parameters(3), Parameters(2, 0x10, 6, 0, 0));
         // Block 0 reads as 64 zero bytes, whose sum is not the answer.
         EXPECT_EQ(b.Registers(4), RegistersFor(0x01));
         EXPECT_EQ(b.Parameters(4), Parameters(0, 0x10, 3, 0, 0));
     }},
    {"TableRead the chip refused gives no table", 0x10, 0,
     [](Bench& b) {
         // Besides the error byte, the rest of the block is as it was sent: Key2, table 7, 0x10
         // and 3. The caller gets eight 0xFF bytes rather than these leftovers posing as a table.
         b.pod.result = {0xE2, kTestSupervisoryKeys.key2, 7, 0x10, 3, 0, 0, 0};
         long xa = 0;
         long status = kUnset;
         Bytes table;
         EXPECT_EQ(b.engine.TableRead(&xa, table, 7, &status), DEVOPS_E_TABLEREAD);
         EXPECT_EQ(status, 0xE2);
         EXPECT_EQ(xa, 0xFF);
         EXPECT_EQ(table, Bytes(8, 0xFF));
         // Here even the first key byte is unchanged, so there is no error byte at all and the
         // status becomes 0xFF.
         b.pod.result = {kTestSupervisoryKeys.key1, kTestSupervisoryKeys.key2, 7, 0x10, 3, 0, 0, 0};
         EXPECT_EQ(b.engine.TableRead(&xa, table, 7, &status), DEVOPS_E_TABLEREAD);
         EXPECT_EQ(status, 0xFF) << "Key1 left in place is no error byte to show";
     }},
    {"TableRead gives the table and XA", 0x10, 0,
     [](Bench& b) {
         // On success these eight bytes are the table itself. The 0x51 in front is data, although
         // in other calls a non-zero byte at this place is an error.
         b.pod.result = {0x51, 0x01, 2, 3, 4, 5, 6, 7};
         b.pod.registersOnFinish = {{0xF0, 0x04}, {0xF3, 0x11}}; // A and X
         long xa = 0;
         long status = kUnset;
         Bytes table;
         EXPECT_EQ(b.engine.TableRead(&xa, table, 7, &status), S_OK);
         // The value from 0xF3 goes above the one from 0xF0: 0x11 << 8 | 0x04 = 0x1104. One read
         // of six bytes from 0xF0 fetches both.
         EXPECT_EQ(xa, 0x1104);
         EXPECT_EQ(table, (Bytes{0x51, 0x01, 2, 3, 4, 5, 6, 7}));
         EXPECT_EQ(status, kUnset);
         EXPECT_EQ(b.pod.transfers,
                   CallTraffic() + ReadIoTraffic(0xF0, 6) + ReadRamTraffic(0xF8, 8));
         EXPECT_EQ(b.Parameters(0), Parameters(7, 0x10, 3, 0, 0));
         EXPECT_EQ(b.Registers(0), RegistersFor(6));
     }},
    {"TableRead that times out gives 0xFF", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         long xa = 0;
         Bytes table{1, 2};
         // The old two-byte table is replaced by eight 0xFF bytes even on failure, so a caller
         // always finds the full length. The null status pointer is accepted.
         EXPECT_EQ(b.engine.TableRead(&xa, table, 0, nullptr), E_FAIL);
         EXPECT_EQ(xa, 0xFF);
         EXPECT_EQ(table, Bytes(8, 0xFF));
     }},
    {"Calibrate0 takes table 3's calibration bytes", 0x10, 0,
     [](Bench& b) {
         // The second call is the table read. Its bytes 3, 4 and 5 are 32, 100 and 64, the same
         // values that other cases pass to SetParameters.
         b.pod.resultOf[2] = {3, 0, 0, 32, 100, 64, 0, 0};
         long status = kUnset;
         EXPECT_EQ(b.engine.Calibrate0(&status), S_OK);
         EXPECT_EQ(status, kUnset);
         // The order is the calibration call with its read-back, then the table call with its
         // registers and table, and last one byte from IO 0x1E0.
         EXPECT_EQ(b.pod.transfers, CallTraffic() + ReadBackTraffic() + CallTraffic() +
                                        ReadIoTraffic(0xF0, 6) + ReadRamTraffic(0xF8, 8) +
                                        ReadIoTraffic(0x1E0, 1));
         EXPECT_EQ(b.Parameters(0), Parameters(0, 0x10, 6, 0, 0));
         EXPECT_EQ(b.Registers(0), RegistersFor(8));
         EXPECT_EQ(b.Parameters(1)[2], 3) << "table 3";
         // 299 is 0x12B. Its low byte, 0x2B, is what EraseAll sends for the same three calibration
         // values.
         EXPECT_EQ(b.engine.Chip().EraseTiming(), 299);
     }},
    {"Calibrate0 whose table read fails keeps the timings", 0x10, 0,
     [](Bench& b) {
         // Values unlike those in the other cases, so that timings overwritten by a failed table
         // read would be noticed.
         b.engine.SetParameters(16, 46, 64);
         // Only the second call stays busy. The calibration itself succeeds, and the failure falls
         // on the table read after it.
         b.pod.status = [](int call, int) { return call == 2 ? kBusy : 0x00; };
         long status = kUnset;
         EXPECT_EQ(b.engine.Calibrate0(&status), E_FAIL);
         EXPECT_EQ(status, 0xFF) << "the table read did not finish";
         EXPECT_EQ(b.engine.Chip().a, 16);
         EXPECT_EQ(b.engine.Chip().b, 46);
         EXPECT_EQ(b.engine.Chip().c, 64);
     }},
    {"Calibrate0 with an error byte reads no table", 0x10, 0,
     [](Bench& b) {
         b.pod.result = {0x01, 0, 0, 0, 0, 0, 0, 0};
         long status = kUnset;
         EXPECT_EQ(b.engine.Calibrate0(&status), DEVOPS_E_CALIBRATE0);
         EXPECT_EQ(status, 0x01) << "the error byte";
         // An error byte ends the operation after the first call, so no table is read and the
         // timings have no new source.
         EXPECT_EQ(b.pod.transfers, CallTraffic() + ReadBackTraffic());
     }},
    {"Calibrate0 that times out", 0x10, 0,
     [](Bench& b) {
         b.NeverFinishing();
         long status = kUnset;
         EXPECT_EQ(b.engine.Calibrate0(&status), DEVOPS_E_CALIBRATE0);
         EXPECT_EQ(status, 0xFF) << "the call did not finish";
         EXPECT_EQ(b.pod.transfers, CallTraffic(1000));
     }},
    {"Calibrate1 with an error byte, and timed out", 0x10, 0,
     [](Bench& b) {
         b.pod.result = {0x09, 0, 0, 0, 0, 0, 0, 0};
         long status = kUnset;
         EXPECT_EQ(b.engine.Calibrate1(&status), DEVOPS_E_CALIBRATE1);
         EXPECT_EQ(status, 0x09);
         EXPECT_EQ(b.Registers(0), RegistersFor(9));
         // The same bench serves both outcomes: the first call finishes with an error byte, and
         // the second stays busy.
         b.NeverFinishing();
         EXPECT_EQ(b.engine.Calibrate1(&status), DEVOPS_E_CALIBRATE1);
         EXPECT_EQ(status, 0xFF);
     }},
    {"ReadSupervisory of block 2 with stride 32", 0x30, 0,
     [](Bench& b) {
         // RAM 0x80 is the buffer named in the parameter block, so a marked byte there must come
         // back as the first byte of the data.
         b.pod.ram[0x80] = 0xAB;
         Bytes data;
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadSupervisory(data, 2, &status), S_OK);
         EXPECT_EQ(status, 0);
         EXPECT_EQ(data.size(), 64u);
         EXPECT_EQ(data[0], 0xAB);
         EXPECT_EQ(b.pod.transfers, CallTraffic() + ReadBackTraffic() + ReadRamTraffic(0x80, 64));
         // The last parameter is the offset of the block: 2 * 32 = 64.
         EXPECT_EQ(b.Parameters(0), Parameters(2, 0x80, 0, 0xC0, 64));
         EXPECT_EQ(b.Registers(0), RegistersFor(0x10));
     }},
    {"ReadSupervisory of block 5 with stride 64", 0x10, 0,
     [](Bench& b) {
         Bytes data;
         EXPECT_EQ(b.engine.ReadSupervisory(data, 5, nullptr), S_OK);
         // With a stride of 64 the offset is 5 * 64 = 320, or 0x140, of which the single byte
         // keeps 0x40. The block number is sent as well, in the first free byte.
         EXPECT_EQ(b.Parameters(0)[7], 0x40) << "320 modulo 256";
     }},
    {"ReadSupervisory on family 0 is call 0x09", 0x00, 2,
     [](Bench& b) {
         Bytes data;
         EXPECT_EQ(b.engine.ReadSupervisory(data, 0, nullptr), S_OK);
         // Other families use function 0x10 for this read. On family 0x10 the number 0x09 belongs
         // to Calibrate1, so the function has to follow the family.
         EXPECT_EQ(b.Registers(0), RegistersFor(0x09));
     }},
    {"ReadSupervisory with an error byte leaves the data", 0x10, 0,
     [](Bench& b) {
         b.pod.result = {0xE4, 0, 0, 0, 0, 0, 0, 0};
         Bytes data{1, 2, 3};
         long status = kUnset;
         EXPECT_EQ(b.engine.ReadSupervisory(data, 0, &status), DEVOPS_E_READSUPERVISORY);
         EXPECT_EQ(status, 0xE4);
         // The buffer is filled only after a clear error byte, so a failed read keeps what the
         // caller had in it.
         EXPECT_EQ(data, (Bytes{1, 2, 3}));
         b.NeverFinishing();
         EXPECT_EQ(b.engine.ReadSupervisory(data, 0, &status), DEVOPS_E_READSUPERVISORY);
         EXPECT_EQ(status, 0xFF);
     }},
    {"SWBoot", 0x10, 0,
     [](Bench& b) {
         // SWBoot has no status output. An error byte and a time-out can be told apart only by the
         // answer, DEVOPS_E_SWBOOT or E_FAIL.
         EXPECT_EQ(b.engine.SWBoot(0), S_OK);
         EXPECT_EQ(b.Parameters(0), Parameters(0, 0x10, 0, 0, 0));
         b.pod.result = {0x05, 0, 0, 0, 0, 0, 0, 0};
         EXPECT_EQ(b.engine.SWBoot(0), DEVOPS_E_SWBOOT);
         b.NeverFinishing();
         EXPECT_EQ(b.engine.SWBoot(0), E_FAIL);
     }},
    {"ReadIO above 0x100 selects the upper IO bank", 0x10, 0,
     [](Bench& b) {
         Bytes data;
         EXPECT_EQ(b.engine.ReadIO(0x1E0, 1, data), S_OK);
         EXPECT_EQ(data.size(), 1u);
         EXPECT_EQ(b.pod.transfers, ReadIoTraffic(0x1E0, 1));
         b.pod.transfers.clear();
         EXPECT_EQ(b.engine.ReadIO(0xF0, 6, data), S_OK);
         EXPECT_EQ(b.pod.transfers, ReadIoTraffic(0xF0, 6));
     }},
    {"SetBank 3 on four banks", 0x11, 0,
     [](Bench& b) {
         EXPECT_EQ(b.engine.SetBank(3), S_OK);
         EXPECT_EQ(b.pod.transfers, SetBankTraffic(3));
     }},
    {"WriteRam and WriteIO pad and cut to the size", 0x10, 0,
     [](Bench& b) {
         // The size decides how much is sent: 10 bytes are filled up with zeros to 64, where
         // ProtectBlocks would fill with 0xFF.
         EXPECT_EQ(b.engine.WriteRam(0x10, 64, Bytes(10, 0x11)), S_OK);
         Bytes padded(64, 0x00);
         std::fill_n(padded.begin(), 10, 0x11);
         // Only the first of the three bytes goes out, because the size is 1. Address 0x1FA
         // becomes 00FA in the upper IO bank, the same traffic as selecting bank 3.
         EXPECT_EQ(b.engine.WriteIO(0x1FA, 1, Bytes{3, 4, 5}), S_OK);
         EXPECT_EQ(b.pod.transfers,
                   (Lines{"WR 20:0010 " + Hex(padded), "R 00:0130", "W 00:0130=01", "W 10:00F7=10",
                          "WR 10:00FA 03", "W 10:00F7=00"}));
     }},
    {"Stop and Run", 0x10, 0,
     [](Bench& b) {
         EXPECT_EQ(b.engine.Stop(), S_OK);
         EXPECT_EQ(b.engine.Run(), S_OK);
         EXPECT_EQ(b.pod.transfers, (Lines{"W 10:00FF=13", "W 10:00FF=12"}));
     }},
};

TEST_F(DeviceOpsTraffic, EveryOperationMakesExactlyItsTransfers)
{
    for (const auto& c : kTrafficCases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case, so that results, calibration values and the transfer log do
        // not carry over to the next one.
        Bench bench(c.family, c.id);
        c.check(bench);
    }
}

// Each case sits at or just past a limit. Values are refused rather than cut to a byte or wrapped,
// because a cut value could name a valid but different block, bank or table.
TEST_F(DeviceOpsTraffic, InputOutsideTheChipIsRefusedBeforeAnythingIsSent)
{
    struct Case {
        const char* name;
        long family;
        std::function<HRESULT(IceDeviceOpsEngine&, long*)> run;
        HRESULT answer;
    };
    // The limits follow from 64-byte blocks: 16K is 256 blocks, 32K is 512 and 4K is 64, and the
    // highest valid number is one less.
    const Case cases[] = {
        {"WriteBlock of 10 bytes", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Bytes(10), 0, s); },
         E_INVALIDARG},
        {"WriteBlock of 100 bytes", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Bytes(100), 0, s); },
         E_INVALIDARG},
        {"WriteBlock of block 256 on 16K", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Block(0), 256, s); },
         E_INVALIDARG},
        {"WriteBlock of block 512 on 32K", 0x11,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Block(0), 512, s); },
         E_INVALIDARG},
        {"WriteBlock of block -1", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Block(0), -1, s); },
         E_INVALIDARG},
        {"WriteBlock in bank 1 of one", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Block(0), 1, 0, s); },
         E_INVALIDARG},
        {"WriteBlock of block 128 within a bank of 128", 0x11,
         [](IceDeviceOpsEngine& e, long* s) { return e.WriteBlock(Block(0), 0, 128, s); },
         E_INVALIDARG},
        {"ReadBlock of block 64 on 4K", 0x14,
         [](IceDeviceOpsEngine& e, long* s) {
             Bytes data(64);
             return e.ReadBlock(data, 64, s);
         },
         E_INVALIDARG},
        {"ProtectBlocks of bank 4 of four", 0x11,
         [](IceDeviceOpsEngine& e, long* s) { return e.ProtectBlocks(Bytes(32), 4, s); },
         E_INVALIDARG},
        {"BankChecksum of bank 2 of two", 0x17,
         [](IceDeviceOpsEngine& e, long* s) { return e.BankChecksum(1, 2, s); }, E_INVALIDARG},
        {"ReadIO of -1 bytes", 0x10,
         [](IceDeviceOpsEngine& e, long*) {
             Bytes data;
             return e.ReadIO(0xF0, -1, data);
         },
         E_INVALIDARG},
        {"ReadRam of 40000 bytes", 0x10,
         [](IceDeviceOpsEngine& e, long*) {
             Bytes data;
             return e.ReadRam(0x10, 40000, data);
         },
         E_INVALIDARG},
        {"TableRead of table 0x107", 0x10,
         [](IceDeviceOpsEngine& e, long* s) {
             long xa = 0;
             Bytes table;
             // The low byte of 0x107 is 7, a table that exists. Sending only that byte would
             // quietly return the wrong table.
             return e.TableRead(&xa, table, 0x107, s);
         },
         E_INVALIDARG},
        {"SetBank 2 of two", 0x17, [](IceDeviceOpsEngine& e, long*) { return e.SetBank(2); },
         E_INVALIDARG},
        {"PEFun0 on bank 256 of one", 0x10,
         [](IceDeviceOpsEngine& e, long* s) {
             Bytes data;
             // The low byte of 256 is 0, so a bank number cut to one byte would pass as the only
             // bank there is.
             return e.PEFun0(data, 256, s);
         },
         E_INVALIDARG},
        {"WriteRam at 0xFFFF", 0x10,
         [](IceDeviceOpsEngine& e, long*) { return e.WriteRam(0xFFFF, 1, Bytes(1)); },
         E_INVALIDARG},
        {"WriteIO at 0x200", 0x10,
         [](IceDeviceOpsEngine& e, long*) { return e.WriteIO(0x200, 1, Bytes(1)); }, E_INVALIDARG},
        // Function 0x05 is the device erase (with block 0 it is the very
        // EraseAll call): no block number makes it erase one block.
        {"EraseBlock: no single-block erase", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.EraseBlock(3, s); }, DEVOPS_E_NOTSUPPORTED},
        {"EraseBlock, bank form", 0x10,
         [](IceDeviceOpsEngine& e, long* s) { return e.EraseBlock(3, 0, s); },
         DEVOPS_E_NOTSUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.family);
        long status = kUnset;
        EXPECT_EQ(c.run(bench.engine, &status), c.answer);
        EXPECT_TRUE(bench.pod.transfers.empty());
        // Two outcomes are allowed: most operations leave the status alone, while a checksum sets
        // its output to all ones. Neither can be taken for a result.
        EXPECT_TRUE(status == kUnset || static_cast<unsigned long>(status) == 0xFFFFFFFFul);
    }
}

// The status pointer is optional throughout. Each operation runs through its error path without
// one, and the answer has to stay the same as with it.
TEST_F(DeviceOpsTraffic, NullStatusPointersAreNotWritten)
{
    Bench bench(0x11);
    Bytes data(64);
    // Applies to each call below, so the operations that check the error byte fail. ReadBlock
    // still answers S_OK, as it reports the error through the status alone.
    bench.pod.result = {0x42, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bench.engine.ReadBlock(data, 0, nullptr), S_OK);
    EXPECT_EQ(bench.engine.WriteBlock(Block(0), 0, nullptr), DEVOPS_E_WRITEBLOCK);
    EXPECT_EQ(bench.engine.EraseAll(nullptr), DEVOPS_E_ERASEALL);
    EXPECT_EQ(bench.engine.ProtectBlocks(Bytes(32), 0, nullptr), DEVOPS_E_PROTECT);
    EXPECT_EQ(bench.engine.Calibrate1(nullptr), DEVOPS_E_CALIBRATE1);
    EXPECT_EQ(bench.engine.ReadSupervisory(data, 0, nullptr), DEVOPS_E_READSUPERVISORY);
    EXPECT_EQ(bench.engine.WriteSupervisory(data, 0, 0, nullptr), DEVOPS_E_WRITESUPERVISORY);
    EXPECT_EQ(bench.engine.ExtendedCall12(0), DEVOPS_E_EXTENDED12);
    EXPECT_EQ(bench.engine.WriteGeneral(data, 0, 3, nullptr), DEVOPS_E_WRITEGENERAL);
    EXPECT_EQ(bench.engine.PEFun0(data, 0, nullptr), DEVOPS_E_PEFUN0);
    EXPECT_EQ(bench.engine.PEFun1(data, 0, nullptr), DEVOPS_E_PEFUN1);
    EXPECT_EQ(bench.engine.ReadSupervisory(data, 0, 0, nullptr), DEVOPS_E_READSUPERVISORY);
    // For a checksum the same bytes are the sum 0x0042 and not an error, so these two succeed.
    EXPECT_EQ(bench.engine.BankChecksum(1, 0, nullptr), S_OK);
    EXPECT_EQ(bench.engine.Checksum(512, nullptr), S_OK);
    // The time-out path writes status values of its own, so it needs the null check too.
    bench.NeverFinishing();
    EXPECT_EQ(bench.engine.EraseAll(nullptr), DEVOPS_E_ERASEALL);
    EXPECT_EQ(bench.engine.TableRead(nullptr, data, 0, nullptr), E_FAIL);
}

TEST_F(DeviceOpsTraffic, WithoutALinkOrKeysNothingIsSent)
{
    {
        SCOPED_TRACE("no link");
        IceDeviceOpsEngine engine;
        IceHighWayProxy none(nullptr);
        // Attaching a proxy without a link is accepted. The lack of a link is reported by each
        // operation that needs one.
        EXPECT_EQ(engine.Attach(nullptr, nullptr, &none), S_OK);
        Bytes data(64);
        long status = kUnset;
        long xa = 0;
        EXPECT_EQ(engine.Stop(), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.Run(), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.ReadIO(0xF0, 1, data), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.WriteIO(0xF0, 1, data), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.ReadRam(0x10, 1, data), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.WriteRam(0x10, 1, data), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.SetBank(0), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.RunSupervisoryCall({}, {}, 0), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.EraseAll(&status), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.ReadBlock(data, 0, &status), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.WriteBlock(data, 0, &status), DEVOPS_E_NOTRANSPORT);
        EXPECT_EQ(engine.TableRead(&xa, data, 0, &status), DEVOPS_E_NOTRANSPORT);
        // Even without a link TableRead replaces the 64-byte buffer with eight 0xFF bytes, as it
        // does after a time-out.
        EXPECT_EQ(data, Bytes(8, 0xFF));
    }
    // No setting at all and two malformed ones must end alike, with the engine refusing the call
    // instead of sending it with other key bytes.
    const std::optional<std::vector<std::uint8_t>> settings[] = {
        std::nullopt, std::vector<std::uint8_t>{0x00, 0xC3, 0x3C}, std::vector<std::uint8_t>{0x5A, 0xC3}};
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting ? "a malformed key setting" : "no key setting");
        // Overrides the fixture's keys for one round of the loop. It has to exist before the
        // engine is used.
        simtest::SupervisoryKeyScope keys(setting);
        Bench bench;
        long status = kUnset;
        long xa = 0;
        Bytes table;
        EXPECT_EQ(bench.engine.EraseAll(&status), DEVOPS_E_NOKEYS);
        EXPECT_EQ(bench.engine.TableRead(&xa, table, 0, &status), DEVOPS_E_NOKEYS);
        EXPECT_EQ(bench.engine.Calibrate0(0), DEVOPS_E_NOKEYS);
        // The keys are checked before the first transfer, so a refused call leaves the target as
        // it was.
        EXPECT_TRUE(bench.pod.transfers.empty());
    }
}

TEST_F(DeviceOpsTraffic, AttachKeepsItsOwnReferenceAndSwitchesTheCacheOffEachTime)
{
    // Declared outside the inner block so that it outlives the engine and its reference count can
    // still be read afterwards.
    RecordingPodLink pod;
    {
        IceDeviceOpsEngine engine;
        {
            IceHighWayProxy transport(pod.Interface());
            EXPECT_EQ(engine.Attach(nullptr, nullptr, &transport), S_OK);
            // Attaching the same link again must let go of the reference taken the first time, or
            // the count below would be 2.
            EXPECT_EQ(engine.Attach(nullptr, nullptr, &transport), S_OK);
        }
        // The proxy is gone by now, so the one reference left is the engine's own.
        EXPECT_EQ(pod.References(), 1);
        EXPECT_EQ(pod.transfers, (Lines{"DISABLE_CACHE", "DISABLE_CACHE"}));
    }
    // The engine gives its reference back when it is destroyed.
    EXPECT_EQ(pod.References(), 0);
}

// After a failed transfer the engine still tries two writes, the halt and the return to the lower
// IO bank, and then lets the exception through. Without them the target could keep running, or
// later IO accesses could reach the wrong bank.
TEST_F(DeviceOpsTraffic, ALinkExceptionLeavesTheTargetHaltedAndPassesUnchanged)
{
    struct Case {
        const char* name;
        // Each entry pairs the opening text of a transfer with the code that the link throws for
        // it. A failing transfer is logged all the same, so it appears in the expected list.
        std::vector<std::pair<std::string, HRESULT>> failures;
        std::function<void(IceDeviceOpsEngine&)> run;
        HRESULT code;
        Lines transfers;
    };
    // In the poll case the halt fails as well, with a different code. The first code must reach
    // the caller, and the bank write must still be tried after the failed halt. In the last two
    // cases the upper IO bank is selected when the link throws, so the final 10:00F7=00 really
    // switches it back.
    const Case cases[] = {
        {"the call's sequence", {{"SEQ", static_cast<HRESULT>(0xC0045A03)}},
         [](IceDeviceOpsEngine& e) { e.EraseAll(nullptr); }, static_cast<HRESULT>(0xC0045A03),
         {"SEQ 92", "W 10:00FF=13", "W 10:00F7=00"}},
        {"a poll, with the halt failing too",
         {{"R 00:0100", static_cast<HRESULT>(0xC0045A02)},
          {"W 10:00FF", static_cast<HRESULT>(0xC0045A03)}},
         [](IceDeviceOpsEngine& e) { e.SWBoot(0); }, static_cast<HRESULT>(0xC0045A02),
         {"SEQ 92", "R 00:0100", "W 10:00FF=13", "W 10:00F7=00"}},
        {"a range read in the upper IO bank", {{"RR", static_cast<HRESULT>(0xC0045A02)}},
         [](IceDeviceOpsEngine& e) {
             Bytes data;
             e.ReadIO(0x1E0, 1, data);
         },
         static_cast<HRESULT>(0xC0045A02),
         {"R 00:0130", "W 00:0130=01", "W 10:00F7=10", "RR 10:01E0 1", "W 10:00FF=13",
          "W 10:00F7=00"}},
        {"the bank write", {{"WR 10", static_cast<HRESULT>(0xC0045A03)}},
         [](IceDeviceOpsEngine& e) { e.WriteBlock(Block(0), 0, nullptr); },
         static_cast<HRESULT>(0xC0045A03),
         {"R 00:0130", "W 00:0130=01", "W 10:00F7=10", "WR 10:00FA 00", "W 10:00FF=13",
          "W 10:00F7=00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.pod.failOn = c.failures;
        // Stays S_OK if nothing is thrown, which then fails the comparison with the expected code.
        HRESULT thrown = S_OK;
        try {
            c.run(bench.engine);
        } catch (const CZelmException& e) {
            thrown = e.Code();
        }
        EXPECT_EQ(thrown, c.code);
        EXPECT_EQ(bench.pod.transfers, c.transfers);
    }
}

} // namespace
