// The parallel-port transport on an open link: the wire traffic of every
// operation, failures after opening, a failed FPGA reload, the interrupt
// flag, two threads on one link, and closing.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "LptTestSupport.h"
#include "PodLinkErrors.h"
#include "ZelmException.h"

namespace {

using namespace lpttest;
using simtest::ReadRecordText;
using simtest::Records;
using simtest::WriteRecordText;

// Runs the transport's operations on an already open LPT1 link and compares what reached the
// simulated pod, byte for byte and routine by routine. The base fixture opens the link and then
// clears the log, so a test's log starts with its own traffic. Knobs changed in the middle of a
// test act on the open link and provoke silence, failing routines or an interrupt. The link's
// polling thread keeps reading the port meanwhile, which is why counts of port reads are given
// some slack.
class LptTransportTest : public OpenLinkTest {};

// The code of the CZelmException an operation throws, or S_OK.
HRESULT ThrownCode(const std::function<void()>& operation)
{
    // Any other exception type passes through and fails the test. An operation that returns
    // normally gives S_OK, so a missing exception shows up as a wrong code.
    try {
        operation();
    } catch (const CZelmException& failure) {
        return failure.Code();
    }
    return S_OK;
}

TEST_F(LptTransportTest, EveryOperationSendsExactlyItsRecords)
{
    const std::uint8_t spaces[] = {0x00, 0x01, 0x02, 0x10, 0x20, 0x30};
    for (const auto space : spaces) {
        SCOPED_TRACE(::testing::Message() << "space 0x" << std::hex << int(space));
        // A read record carries bit 0x40 in its space byte: space 0x10 is read as 0x50.
        const auto read = static_cast<std::uint8_t>(space | 0x40);
        struct Operation {
            const char* name;
            std::function<void()> run;
            std::vector<std::string> records;
            std::vector<RoutineCall> calls;
        };
        // Routine 4 sends a block and routine 3 fetches one byte without input. A write record is
        // four bytes: space, high address, low address, data. A read sends the first three and
        // then fetches its byte.
        const RoutineCall record4{4, 4}, record3{4, 3}, byteRead{3, 0};
        // These values go straight into the pod's memory without crossing the wire, so the reads
        // below have known answers.
        Poke(space, 0x8456, 0xC3);
        Poke(space, 0xFFFE, 0xA1);
        Poke(space, 0xFFFF, 0xA2);
        Poke(space, 0x0000, 0xA3);
        Poke(space, 0x9100, 0xB0);
        Poke(space, 0x8001, 0xB1);
        // The order matters: WriteRange overwrites 0xFFFF and 0x0000 after ReadRange has read
        // them, and ReadModifyWrite changes 0x8456 after Read. The latter returns the old 0xC3 and
        // takes the bits under the mask 0xF0 from the new value: 0x03 from 0xC3 and 0x50 from 0x5A
        // give 0x53.
        const Operation operations[] = {
            {"Write",
             [&] { link_->Write(space, 0x8123, 0x9A); },
             {WriteRecordText(space, 0x8123, 0x9A)},
             {record4}},
            {"Read",
             [&] { EXPECT_EQ(link_->Read(space, 0x8456), 0xC3); },
             {ReadRecordText(space, 0x8456, 0xC3)},
             {record3, byteRead}},
            {"ReadRange",
             [&] {
                 // The size of the vector sets the number of bytes read. The address wraps at 16
                 // bits, so the third byte comes from 0x0000.
                 Bytes data(3);
                 link_->ReadRange(space, 0xFFFE, data);
                 EXPECT_EQ(data, (Bytes{0xA1, 0xA2, 0xA3}));
             },
             {ReadRecordText(space, 0xFFFE, 0xA1), ReadRecordText(space, 0xFFFF, 0xA2),
              ReadRecordText(space, 0x0000, 0xA3)},
             {record3, byteRead, record3, byteRead, record3, byteRead}},
            {"ReadIndirect",
             [&] {
                 // The result starts empty and is sized by the call. The repeated address is read
                 // again and not answered from the first read.
                 Bytes data;
                 link_->ReadIndirect(space, {0x9100, 0x8001, 0x9100}, data);
                 EXPECT_EQ(data, (Bytes{0xB0, 0xB1, 0xB0}));
             },
             {ReadRecordText(space, 0x9100, 0xB0), ReadRecordText(space, 0x8001, 0xB1),
              ReadRecordText(space, 0x9100, 0xB0)},
             {record3, byteRead, record3, byteRead, record3, byteRead}},
            {"WriteRange",
             [&] {
                 // Three records travel in one block of 12 bytes, unlike the reads, which need two
                 // routine calls for each byte. The address wraps here too, from 0xFFFF to 0x0000.
                 link_->WriteRange(space, 0xFFFF, {0x81, 0x82, 0x83});
             },
             {WriteRecordText(space, 0xFFFF, 0x81), WriteRecordText(space, 0x0000, 0x82),
              WriteRecordText(space, 0x0001, 0x83)},
             {{4, 12}}},
            {"WriteCmdSequence",
             [&] {
                 link_->WriteCmdSequence({space, 0x88, 0x00, 0xE1, space, 0x88, 0x01, 0xE2});
             },
             {WriteRecordText(space, 0x8800, 0xE1), WriteRecordText(space, 0x8801, 0xE2)},
             {{4, 8}}},
            {"RunCommand",
             [&] {
                 // A write, a read and two bytes of an unfinished record. The read's last byte is
                 // a placeholder that receives the value just written, 0xF5; the two trailing
                 // bytes are neither sent nor changed.
                 Bytes sequence{space, 0x81, 0x23, 0xF5, read, 0x81, 0x23, 0x00, space, 0x70};
                 EXPECT_EQ(link_->RunCommand(sequence), S_OK);
                 EXPECT_EQ(sequence,
                           (Bytes{space, 0x81, 0x23, 0xF5, read, 0x81, 0x23, 0xF5, space, 0x70}))
                     << "the read filled in, the partial record left alone";
             },
             {WriteRecordText(space, 0x8123, 0xF5), ReadRecordText(space, 0x8123, 0xF5)},
             {record4, record3, byteRead}},
            {"ReadModifyWrite",
             [&] { EXPECT_EQ(link_->ReadModifyWrite(space, 0x8456, 0xF0, 0x5A), 0xC3); },
             {ReadRecordText(space, 0x8456, 0xC3), WriteRecordText(space, 0x8456, 0x53)},
             {record3, byteRead, record4}},
        };
        for (const auto& op : operations) {
            SCOPED_TRACE(op.name);
            // Cleared for each operation, because the comparison below expects its records and
            // calls and no others.
            portkit::ClearSimulationLog();
            op.run();
            const auto log = portkit::SimulationLog();
            EXPECT_EQ(Records(log), op.records) << simtest::Dump(log);
            EXPECT_EQ(RoutineCalls(log), op.calls);
            ExpectControlAtRest(log);
            EXPECT_EQ(simtest::Violations(log), std::vector<std::string>{});
        }
    }
}

TEST_F(LptTransportTest, RunCommandOfTheThreeRecordExample)
{
    // The second record is a read, marked by 0x40, and its 0x99 is a placeholder. It sits at index
    // 7, the last byte of the second group of four, and must become the 0x55 written by the first
    // record.
    Bytes sequence{0x00, 0x01, 0x22, 0x55, 0x40, 0x01, 0x22, 0x99, 0x10, 0x00, 0xF7, 0x00};
    ASSERT_EQ(link_->RunCommand(sequence), S_OK);
    EXPECT_EQ(sequence[7], 0x55);
    EXPECT_EQ(Records(portkit::SimulationLog()),
              (std::vector<std::string>{WriteRecordText(0x00, 0x122, 0x55),
                                        ReadRecordText(0x00, 0x122, 0x55),
                                        WriteRecordText(0x10, 0x00F7, 0x00)}));
}

TEST_F(LptTransportTest, OperationsWithoutTrafficGiveTheBaseAnswers)
{
    // Filled with nonzero values so that the zeroing done by the call can be seen.
    GUID guid{1, 2, 3, {4}};
    EXPECT_EQ(link_->GetGuid(guid), S_OK);
    EXPECT_EQ(guid, GUID{});
    // Starts at a value other than 0xFF, because GetRamPage must set the page even though it
    // reports failure.
    std::uint8_t page = 0;
    EXPECT_EQ(link_->SetRamPage(1), E_FAIL);
    EXPECT_EQ(link_->GetRamPage(page), E_FAIL);
    EXPECT_EQ(page, 0xFF);
    EXPECT_EQ(link_->SetTimeout(100), E_FAIL);
    const std::uint8_t parameters[4] = {};
    EXPECT_EQ(link_->SetCacheParameters(parameters), S_OK);
    EXPECT_EQ(link_->Disable_Cache(), S_OK);
    EXPECT_EQ(link_->Enable_Cache(), S_OK);
    EXPECT_EQ(link_->SpareOperation(0), E_FAIL);
    EXPECT_FALSE(link_->WriteFlashImage({1}));
    EXPECT_FALSE(link_->WriteFlashProtection({1}));
    link_->PollIceMessages();
    // The log was cleared after the link opened, so an empty log proves that none of these calls
    // touched the wire.
    EXPECT_TRUE(portkit::SimulationLog().empty());
}

TEST_F(LptTransportTest, ASilentPodMakesTransfersThrowWithTheControlRegisterAtRest)
{
    auto settings = settings_;
    settings.pod.silentAfterBytes = 0;
    SetKnobs(settings);
    // The counter has been running since before this point, so the test works with the difference.
    const auto statusReads = portkit::SimulatedPortCounters(0).statusReads;
    EXPECT_EQ(ThrownCode([&] { link_->Write(0x10, 0x00F7, 0); }), ICE_E_WRITEFAILED);
    // The failing wait gives up after 10000 status reads (the polling thread
    // may have read a few more in the meantime).
    const auto reads = portkit::SimulatedPortCounters(0).statusReads - statusReads;
    EXPECT_GE(reads, 10000u);
    // The upper bound also shows that the write is not retried: a second wait would bring the
    // count to about 20000.
    EXPECT_LE(reads, 10000u + 20u);
    EXPECT_EQ(ThrownCode([&] { link_->Read(0x00, 0x100); }), ICE_E_WRITEFAILED)
        << "the read's record is refused first";
    // The two checks report the silence as a result code, while Write and Read throw.
    EXPECT_EQ(link_->IsIceAlive(), E_FAIL);
    EXPECT_NE(link_->TransportIntegrity(), S_OK);
    const auto log = portkit::SimulationLog();
    ExpectControlAtRest(log);
    EXPECT_TRUE(Records(log).empty());

    // Once the pod answers again, a new link opens.
    link_.reset();
    // The old link is closed by now, so the new one finds the port free.
    SetKnobs(settings_);
    EXPECT_EQ(CLptTransportFactory().Create("LPT1", simtest::ProgramFolder(), link_), S_OK);
    EXPECT_EQ(link_->IsIceAlive(), S_OK);
}

TEST_F(LptTransportTest, APodUnpluggedMidOperationFailsThatOperation)
{
    auto settings = settings_;
    // The block is 12 bytes long. Six of them cover the four bytes of the first record and two of
    // the second, so one record reaches the log.
    settings.pod.silentAfterBytes = 6; // one record and half of the next
    SetKnobs(settings);
    EXPECT_EQ(ThrownCode([&] { link_->WriteRange(0x01, 0x2000, {1, 2, 3}); }), ICE_E_WRITEFAILED);
    const auto log = portkit::SimulationLog();
    EXPECT_EQ(Records(log), std::vector<std::string>{WriteRecordText(0x01, 0x2000, 1)});
    ExpectControlAtRest(log);
    std::uint8_t rest = 0;
    // Reads the register from the pod itself, in addition to the values logged when the routines
    // ended.
    portkit::WithSimulatedPod(0, [&](zelmsim::ParallelPortPod& pod) { rest = pod.Control(); });
    EXPECT_EQ(rest, 4);
}

TEST_F(LptTransportTest, AnUnansweredReadStrobeIsAReadFailure)
{
    auto settings = settings_;
    settings.pod.readStrobesUnanswered = true;
    SetKnobs(settings);
    const auto statusReads = portkit::SimulatedPortCounters(0).statusReads;
    EXPECT_EQ(ThrownCode([&] { link_->Read(0x01, 0x0010); }), ICE_E_READFAILED);
    // Leaves room for two waits of 10000 status reads and a few reads by the polling thread.
    EXPECT_LE(portkit::SimulatedPortCounters(0).statusReads - statusReads, 2u * 10000u + 20u);
    const auto log = portkit::SimulationLog();
    // The address bytes got through, so the failure lies in fetching the data. That is why the
    // code is ICE_E_READFAILED here and ICE_E_WRITEFAILED for a pod that is silent from the start.
    EXPECT_EQ(Records(log), std::vector<std::string>{ReadRecordText(0x01, 0x0010, 0)})
        << "the pod took the record";
    ExpectControlAtRest(log);
}

TEST_F(LptTransportTest, AKitFailureGivesTheTransfersCodes)
{
    auto settings = settings_;
    // A bit mask indexed by routine number, so bit 4 makes routine 4 fail.
    settings.kit.failingRoutines = 1u << 4; // block writes
    SetKnobs(settings);
    EXPECT_EQ(ThrownCode([&] { link_->Write(0x00, 0x130, 1); }), ICE_E_WRITEFAILED);
    // A read sends its record through the block routine first, so it fails with the write code
    // before any byte is fetched.
    EXPECT_EQ(ThrownCode([&] { link_->Read(0x00, 0x130); }), ICE_E_WRITEFAILED);
    EXPECT_EQ(ThrownCode([&] {
                  link_->WriteCmdSequence({0x00, 0x01, 0x30, 0x01});
              }),
              ICE_E_WRITEFAILED);
    // Replaces the mask, so block writes work again and the read gets as far as its byte.
    settings.kit.failingRoutines = 1u << 3; // the byte read
    SetKnobs(settings);
    EXPECT_EQ(ThrownCode([&] { link_->Read(0x00, 0x130); }), ICE_E_READFAILED);
    SetKnobs(settings_);
}

TEST_F(LptTransportTest, ASlowPodStillAnswersInTime)
{
    auto settings = settings_;
    // One less than the 10000 status reads after which a wait gives up, so this is the slowest
    // answer that must still succeed.
    settings.pod.ackDelayReads = 9999;
    SetKnobs(settings);
    link_->Write(0x02, 0x0042, 0x24);
    EXPECT_EQ(link_->Read(0x02, 0x0042), 0x24);
}

TEST_F(LptTransportTest, AFailedFpgaReloadClosesTheLinkUntilTheRightBitstreamLoads)
{
    const Bytes right = Prepared();
    Bytes neverDone = right;
    // One flipped bit in the middle keeps the length right, so the load runs to its end and fails
    // because done does not rise.
    neverDone[right.size() / 2] ^= 0x10;
    // The first is refused for its length, under 20 bytes; the second has to be clocked in before
    // it fails. The second load also starts on a link that the first has already closed.
    const std::pair<const char*, Bytes> failures[] = {{"10 bytes", Bytes(10, 0x55)},
                                                      {"bytes that never raise done", neverDone}};
    for (const auto& [name, bitstream] : failures) {
        SCOPED_TRACE(name);
        EXPECT_EQ(
            link_->ProgramFPGA(bitstream.data(), static_cast<std::uint32_t>(bitstream.size())),
            E_FAIL);
        EXPECT_FALSE(link_->IsFPGAProgrammed());
        // The failed load may leave its own routine calls in the log, and the check for an empty
        // wire below must not see them.
        portkit::ClearSimulationLog();
        EXPECT_EQ(ThrownCode([&] { link_->Write(0x00, 0x130, 1); }), ICE_E_NOTOPEN);
        EXPECT_EQ(ThrownCode([&] { link_->Read(0x00, 0x100); }), ICE_E_NOTOPEN);
        EXPECT_EQ(ThrownCode([&] { link_->WriteCmdSequence({0, 1, 0x30, 1}); }), ICE_E_NOTOPEN);
        Bytes range(2);
        EXPECT_EQ(ThrownCode([&] { link_->ReadRange(0x01, 0, range); }), ICE_E_NOTOPEN);
        EXPECT_EQ(link_->IsIceAlive(), E_FAIL);
        // Without a loaded FPGA the integrity test answers with the mismatch code and sends
        // nothing.
        EXPECT_EQ(link_->TransportIntegrity(), ICE_E_INTEGRITYMISMATCH);
        EXPECT_TRUE(RoutineCalls(portkit::SimulationLog()).empty()) << "nothing reached the wire";
    }
    // The same transport object becomes usable again through a good load, with no new link from
    // the factory.
    ASSERT_EQ(link_->ProgramFPGA(right.data(), static_cast<std::uint32_t>(right.size())), S_OK);
    EXPECT_TRUE(link_->IsFPGAProgrammed());
    link_->Write(0x01, 0x0100, 0x77);
    EXPECT_EQ(link_->Read(0x01, 0x0100), 0x77);
    EXPECT_EQ(link_->TransportIntegrity(), S_OK);
}

TEST_F(LptTransportTest, TheInterruptFlagLatchesTheLineUntilCleared)
{
    using namespace std::chrono;
    EXPECT_FALSE(link_->TestInterruptFlag());
    auto settings = settings_;
    settings.pod.interruptLow = true;
    // Written as another process would: the open link finds the change itself.
    portkit::WriteSimulationSettings(settings);
    // The polling thread latches it once the pod has taken the setting; the
    // bound only tells a flag never seen from a slow machine.
    const auto start = steady_clock::now();
    // Testing the flag does not clear it; the loop may consume the first sighting and the check
    // below still sees it.
    while (!link_->TestInterruptFlag() && steady_clock::now() - start < seconds(30)) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_TRUE(link_->TestInterruptFlag()) << "the polling thread never latched the line";
    SetKnobs(settings_);
    // Long enough for the polling thread, which looks every 2 ms, to see the high line several
    // times. The flag must survive that.
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(link_->TestInterruptFlag()) << "the flag stays set after the line goes high";
    // The line is high again by now. Were it still low, the polling thread would set the flag once
    // more and the last check would fail.
    link_->ClearInterruptFlag();
    std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(link_->TestInterruptFlag());
}

TEST_F(LptTransportTest, TwoThreadsShareOneLinkWithoutMixingRecords)
{
    // Sixteen different values, so a byte from a wrong address or from the other thread's traffic
    // shows up as a mismatch.
    const Bytes known{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                      0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    for (std::size_t i = 0; i < known.size(); ++i) {
        Poke(0x01, static_cast<std::uint16_t>(0x4000 + i), known[i]);
    }
    Poke(0x02, 0x1234, 0x5C);
    constexpr int kRounds = 150;
    // Both threads add to it, so it must be atomic. A comparison that finds a difference adds 1.
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        for (int round = 0; round < kRounds; ++round) {
            // The catch sits inside the thread, because an exception leaving a thread function
            // ends the process. A failed transfer is counted as one wrong result.
            try {
                Bytes data(known.size());
                link_->ReadRange(0x01, 0x4000, data);
                wrong += data != known;
                wrong += link_->Read(0x02, 0x1234) != 0x5C;
            } catch (const CZelmException&) {
                ++wrong;
            }
        }
    });
    // Works in space 0x00 while the reader stays in 0x01 and 0x02, so neither thread changes data
    // the other one expects.
    std::thread tester([&] {
        for (int round = 0; round < kRounds; ++round) {
            wrong += link_->TransportIntegrity() != S_OK;
            wrong += link_->IsIceAlive() != S_OK;
        }
    });
    // Both threads must have ended before the log is taken, or it could miss their last records.
    reader.join();
    tester.join();
    EXPECT_EQ(wrong, 0);
    const auto log = portkit::SimulationLog();
    EXPECT_EQ(simtest::Violations(log), std::vector<std::string>{});
    for (const auto& e : log) {
        if (!e.IsRecord()) {
            continue;
        }
        // Bytes of two records mixed on the wire would form a space and address outside these
        // sets. The reader's range ends at 0x400F, 16 bytes from 0x4000.
        const bool expected = (e.space == 0x01 && e.address >= 0x4000 && e.address < 0x4010) ||
                              (e.space == 0x02 && e.address == 0x1234) ||
                              (e.space == 0x00 && (e.address == 0x122 || e.address == 0x100));
        ASSERT_TRUE(expected) << "a record no thread sent: " << e.Describe();
    }
    ExpectControlAtRest(log);
}

TEST_F(LptTransportTest, ClosingEndsThePollingThreadBeforeTheDeviceGoes)
{
    using namespace std::chrono;
    // This count includes the polling thread of the open link, so one fewer is expected after
    // closing.
    const std::size_t threads = simtest::ThreadCount();
    link_.reset();
    EXPECT_EQ(simtest::ThreadCountSettled(threads - 1), threads - 1);
    // Taken once the thread has ended. Over the 20 ms that follow, a surviving poller would add
    // about ten accesses.
    const auto accesses = portkit::SimulatedPortCounters(0).accesses;
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(portkit::SimulatedPortCounters(0).accesses, accesses);
    const auto log = portkit::SimulationLog();
    // The use after free event is among the kinds, so a count of exactly three also proves that it
    // did not occur. The opening events are absent because the log was cleared after the open.
    const auto tail =
        simtest::EventsOf(log, {PodEventKind::KitDeviceStopped, PodEventKind::KitDeviceClosed,
                                PodEventKind::KitDeviceFreed, PodEventKind::DeviceUsedAfterFree});
    ASSERT_EQ(tail.size(), 3u) << simtest::Dump(log);
    EXPECT_EQ(tail[0].kind, PodEventKind::KitDeviceStopped);
    EXPECT_EQ(tail[1].kind, PodEventKind::KitDeviceClosed);
    EXPECT_EQ(tail[2].kind, PodEventKind::KitDeviceFreed);
    EXPECT_EQ(log.back().kind, PodEventKind::KitDeviceFreed) << "nothing after the device went";
}

} // namespace
