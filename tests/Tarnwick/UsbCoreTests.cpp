// The USB core on test pods behind the scripted table: exchanges on the wire
// checked against the pod model, failures that end within the time-out with
// the pod link's codes, missing endpoints, reopening, and two pods in one
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "PodLinkErrors.h"
#include "TarnwickTestSupport.h"
#include "UsbTestBench.h"
#include "ZelmException.h"
#include "usb/UsbCore.h"
#include "usb/UsbCoreCommands.h"

namespace {

using usbtest::PodKind;
using usbtest::UsbTestPod;
using Clock = std::chrono::steady_clock;
using tarnwick_test::Thrown;

// Each test puts simulated pods on a bench, opens a USB core through the bench's driver table,
// runs one or more core operations and then compares three views of the result: what the core
// returned or threw, which driver calls were logged, and what the pod's register model now holds.
// Faults are set through the pod's knobs, usually after the open, so that the open itself meets a
// healthy pod. The fixture clears the call log after opening, so counts and indexes into the log
// start at the operation under test. Tables of cases build their own bench per row and repeat the
// fixture's closing checks on it.
constexpr std::uint32_t kShortTimeoutMs = 200;

// Pipe transfers on one endpoint address, in order.
std::vector<scripted::IoCall> PipeCalls(const scripted::ScriptedDeviceAccess& access,
                                        std::uint8_t address)
{
    // The matching calls are copied out, so the result stays usable after the log is cleared.
    std::vector<scripted::IoCall> calls;
    for (const auto& call : access.CallsOf(IOCTL_USBDRV_PIPE_TRANSFER)) {
        if (call.Header().EndpointAddress == address) {
            calls.push_back(call);
        }
    }
    return calls;
}

// The bench is a member and the cores are locals of the test bodies, so a core is destroyed before
// TearDown runs and before the bench goes away. The closing checks therefore also cover what the
// core's destructor did.
class UsbCoreTest : public ::testing::Test {
protected:
    template <typename Core = CUSBCore> std::unique_ptr<Core> Open(PodKind kind, int index = 0)
    {
        auto core = std::make_unique<Core>(bench.Table());
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
        // failed open is reported, but the test goes on with the core it got.
        EXPECT_EQ(core->Open(static_cast<std::uint8_t>(index), usbtest::UsbTestBench::GuidOf(kind),
                             "", ""),
                  S_OK);
        // Drops the traffic of the open. Without this, tests that take the first transfer or count
        // resets would see the open's own calls.
        bench.access.ClearCalls();
        return core;
    }
    void TearDown() override
    {
        EXPECT_EQ(bench.access.PendingRequests(), 0);
        // The streamed text is evaluated when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(bench.access.Violations().empty()) << bench.access.Violations().front();
    }

    usbtest::UsbTestBench bench;
};

// A record is four bytes: space, address high, address low, value. Read sets 0x40 in the space
// byte, so 00 01 22 00 leaves as 40 01 22 00, and the reply's 0x5C lands in the fourth byte of the
// caller's buffer. That buffer keeps the mark afterwards.
TEST_F(UsbCoreTest, ReadMarksRecordsAsReadsAndReturnsTheValue)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    pod.Model().Write(0x00, 0x0122, 0x5C);
    auto core = Open(PodKind::Older);
    ByteVector records{0x00, 0x01, 0x22, 0x00};
    std::uint32_t length = 4;
    EXPECT_TRUE(core->Read(records, length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(records, (ByteVector{0x40, 0x01, 0x22, 0x5C}));
    const auto sent = PipeCalls(bench.access, 0x04);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Data(), (ByteVector{0x40, 0x01, 0x22, 0x00}));
    EXPECT_EQ(PipeCalls(bench.access, 0x86).size(), 1u);
}

// Unlike Read, RunCommand takes records whose read marks are already set, so reads and writes can
// be mixed. Here 0x77 is written to 0x1234 in space 0x01, read back by the second record, and 0x05
// is written to 0x01FA in space 0x10.
TEST_F(UsbCoreTest, RunCommandSendsRecordsUnchanged)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    auto core = Open(PodKind::Older);
    ByteVector records{0x01, 0x12, 0x34, 0x77, 0x41, 0x12, 0x34, 0x00, 0x10, 0x01, 0xFA, 0x05};
    // Copied first, because RunCommand writes the reply into the same buffer and byte 7 no longer
    // matches what was sent.
    const ByteVector sent = records;
    EXPECT_EQ(core->RunCommand(records), S_OK);
    EXPECT_EQ(PipeCalls(bench.access, 0x04)[0].Data(), sent);
    EXPECT_EQ(records[7], 0x77) << "the read's byte filled in";
    EXPECT_EQ(pod.Model().Read(0x10, 0x01FA), 0x05);
    ByteVector none;
    // S_FALSE counts as success for the SUCCEEDED macro, so a caller that must know whether
    // anything was sent has to compare the value.
    EXPECT_EQ(core->RunCommand(none), S_FALSE) << "nothing sent for no records";
}

TEST_F(UsbCoreTest, ReadRangeWrapsPast0xFFFF)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    pod.Model().Write(0x01, 0xFFFF, 0xA1);
    pod.Model().Write(0x01, 0x0000, 0xA2);
    auto core = Open(PodKind::Older);
    ByteVector out(2);
    // Starts at 0 to show that the size of the output vector sets how much is read; count is
    // filled in by the call.
    std::uint32_t count = 0;
    EXPECT_TRUE(core->ReadRange(0x01, 0xFFFF, out, count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out, (ByteVector{0xA1, 0xA2}));
    // The range becomes one read record per byte, sent in a single transfer. After 0xFFFF the
    // address returns to 0x0000 while the space byte stays 0x41, so the carry does not spill into
    // the space.
    EXPECT_EQ(PipeCalls(bench.access, 0x04)[0].Data(),
              (ByteVector{0x41, 0xFF, 0xFF, 0, 0x41, 0x00, 0x00, 0}));
}

// A block read sends a short set-up on endpoint 4 and takes the data in one piece from 0x88,
// instead of one record per byte. The choice depends on the space: 0xA0 takes this path and 0x20
// does not.
TEST_F(UsbCoreTest, VornBlockReadOnEndpoint8)
{
    UsbTestPod& pod = bench.Add(PodKind::Vorn, "V");
    // 300 bytes need both bytes of the length field. Multiplying by the odd number 7 gives 256
    // different byte values before repeating, so a shifted or swapped block shows up in the
    // comparison.
    for (int i = 0; i < 300; ++i) {
        pod.Model().Write(0x20, static_cast<std::uint16_t>(0x0100 + i),
                          static_cast<std::uint8_t>(i * 7));
    }
    auto core = Open<CVornUSBCore>(PodKind::Vorn);
    ByteVector out(300);
    std::uint32_t count = 300;
    EXPECT_TRUE(core->ReadRange(0xA0, 0x0100, out, count));
    EXPECT_EQ(count, 300u);
    // The length 300 is 0x012C: the first record puts the low byte 0x2C at 0x8000 in space 0x80,
    // the second puts the high byte 0x01 at 0x8001. The third names space 0xA0 and start address
    // 0x0100.
    EXPECT_EQ(PipeCalls(bench.access, 0x04)[0].Data(),
              (ByteVector{0x80, 0x80, 0x00, 0x2C, 0x80, 0x80, 0x01, 0x01, 0xA0, 0x01, 0x00, 0x00}));
    ASSERT_EQ(PipeCalls(bench.access, 0x88).size(), 1u);
    EXPECT_EQ(PipeCalls(bench.access, 0x88)[0].Header().DataLength, 300u);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(out[i], static_cast<std::uint8_t>(i * 7)) << i;
    }

    // Cleared so that the block read above does not count in the check that endpoint 8 stays
    // unused.
    bench.access.ClearCalls();
    ByteVector ram(2);
    EXPECT_TRUE(core->ReadRange(0x20, 0x0100, ram, count));
    EXPECT_EQ(ram, (ByteVector{0, 7}));
    EXPECT_TRUE(PipeCalls(bench.access, 0x88).empty()) << "space 0x20 goes by records";
    EXPECT_EQ(PipeCalls(bench.access, 0x86).size(), 1u);
}

TEST(UsbCoreSpaces, WhichSpacesUseTheBlockRead)
{
    for (int space = 0; space < 256; ++space) {
        // Bit 7 is required. Then either bits 3 to 5 are all clear and one of bits 0 to 2 is set,
        // or bits 3 to 5 hold exactly 0x20. So 0x81 and 0xA0 qualify, while 0x80, 0x88 and 0x20 do
        // not. Bit 6 has no influence: 0xC1 qualifies like 0x81.
        const bool expected =
            (space & 0x80) && (((space & 0x38) == 0 && (space & 7)) || (space & 0x38) == 0x20);
        EXPECT_EQ(CVornUSBCore::UsesBlockRead(static_cast<std::uint8_t>(space)), expected) << space;
    }
}

// WriteBuffer sends the records without waiting for a reply record to compare, so the proof that
// they arrived is the pod's register 0x0010 in space 0x02.
TEST_F(UsbCoreTest, WriteBufferOnEndpoint2)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    auto core = Open(PodKind::Older);
    ByteVector records{0x02, 0x00, 0x10, 0x99};
    std::uint32_t length = 4;
    EXPECT_TRUE(core->WriteBuffer(records, length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(pod.Model().Read(0x02, 0x0010), 0x99);
    EXPECT_TRUE(core->WriteBytes(records, length));
}

TEST_F(UsbCoreTest, TheLaterOf0x02And0x82TakesSlot2)
{
    // The slot number is the address without its direction bit, so 0x02 and 0x82 compete for slot
    // 2. The order of this list decides: 0x82 comes last and wins. Swapping the two would turn the
    // expected address into 0x02.
    bench.Add(PodKind::Older, "A", std::vector<std::uint8_t>{0x01, 0x81, 0x02, 0x04, 0x86, 0x82});
    auto core = Open(PodKind::Older);
    ASSERT_NE(core->NumberedEndpoint(2), nullptr);
    EXPECT_EQ(core->NumberedEndpoint(2)->Address(), 0x82);
    EXPECT_EQ(core->NumberedEndpoint(4)->Address(), 0x04);
    EXPECT_EQ(core->NumberedEndpoint(6)->Address(), 0x86);
    EXPECT_EQ(core->NumberedEndpoint(8), nullptr);
}

// With overlapped I/O the driver may use the buffers and request blocks until a request completes.
// The core must therefore abort and collect both requests before the exception unwinds the frame
// that holds them.
TEST_F(UsbCoreTest, SilentPodFailsOnlyAfterTheRequestsCameBack)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    pod.knobs.silentEndpoints = {0x86};
    auto core = Open(PodKind::Older);
    core->SetTimeout(kShortTimeoutMs);
    ByteVector records{0x40, 0x01, 0x22, 0x00};
    const auto start = Clock::now();
    EXPECT_EQ(Thrown([&] { core->RunCommand(records); }), ICE_E_READFAILED);
    const auto elapsed = Clock::now() - start;
    // The 20 ms are tolerance for timer granularity: a failure after 180 ms still passes, an
    // immediate one does not.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kShortTimeoutMs - 20))
        << "the failure came before the time-out";
    EXPECT_EQ(bench.access.PendingRequests(), 0);
    const auto aborts = bench.access.CallsOf(IOCTL_USBDRV_ABORT_PIPE);
    // Both pipes are aborted and reset, OUT before IN, although just the IN side was silent.
    ASSERT_EQ(aborts.size(), 2u);
    EXPECT_EQ(aborts[0].input[0], 0x04);
    EXPECT_EQ(aborts[1].input[0], 0x86);
    EXPECT_EQ(bench.access.CallsOf(IOCTL_USBDRV_RESET_PIPE).size(), 2u);
}

// Two kinds of failure are kept apart. A transfer that could not be started makes RunCommand
// return E_FAIL; one that started and then failed or came back short makes it throw
// ICE_E_READFAILED.
TEST_F(UsbCoreTest, FailuresOfAnExchange)
{
    const struct {
        const char* name;
        std::function<void(usbtest::PodKnobs&)> arrange;
        std::optional<HRESULT> thrown; // else the answer
        // Ignored in rows that expect an exception; their S_OK is a filler.
        HRESULT answer;
    } cases[] = {
        {"3 of 4 bytes", [](usbtest::PodKnobs& k) { k.shortReply = 3; }, ICE_E_READFAILED, S_OK},
        {"IN fails to start", [](usbtest::PodKnobs& k) { k.failToStart = {0x86}; }, std::nullopt,
         E_FAIL},
        {"both fail to start",
         [](usbtest::PodKnobs& k) {
             k.failToStart = {0x04, 0x86};
         },
         std::nullopt, E_FAIL},
        {"OUT failed at once", [](usbtest::PodKnobs& k) { k.failAtOnce = {0x04}; },
         ICE_E_READFAILED, S_OK},
        {"IN failed at once, OUT pends",
         [](usbtest::PodKnobs& k) {
             // The IN failure must end the exchange even though the OUT request would stay
             // pending, so the core has to cancel OUT instead of waiting for it.
             k.failAtOnce = {0x86};
             k.silentEndpoints = {0x04};
         },
         ICE_E_READFAILED, S_OK},
        {"both complete later", [](usbtest::PodKnobs& k) { k.completionDelayMs = 20; },
         std::nullopt, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bench per row keeps the knobs, register contents and call log of one case out of
        // the next.
        usbtest::UsbTestBench local;
        usbtest::UsbTestPod& pod = local.Add(PodKind::Older, "A");
        CUSBCore core(local.Table());
        ASSERT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        core.SetTimeout(60000); // none of these may wait it out
        // Set after the open, so the fault hits the exchange and not the opening.
        c.arrange(pod.knobs);
        ByteVector records{0x40, 0x01, 0x22, 0x00};
        const auto start = Clock::now();
        if (c.thrown) {
            EXPECT_EQ(Thrown([&] { core.RunCommand(records); }), *c.thrown);
        } else {
            EXPECT_EQ(core.RunCommand(records), c.answer);
        }
        // Half of the 60 s time-out: a loaded machine still passes, but a wait that runs to the
        // time-out fails.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the time-out was waited out";
        EXPECT_EQ(local.access.PendingRequests(), 0);
        EXPECT_TRUE(local.access.Violations().empty()) << local.access.Violations().front();
    }
}

TEST_F(UsbCoreTest, UnplugDuringAnExchangeEndsItWithinTheTimeOut)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    pod.knobs.silentEndpoints = {0x86};
    auto core = Open(PodKind::Older);
    core->SetTimeout(60000); // far beyond the bound below: a slow machine is no time-out
    // Armed before the exchange starts, because RunCommand blocks this thread until the removal
    // ends it.
    bench.access.UnplugAfter(0, 50);
    ByteVector records{0x40, 0x01, 0x22, 0x00};
    const auto start = Clock::now();
    EXPECT_EQ(Thrown([&] { core->RunCommand(records); }), ICE_E_READFAILED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the removal ended the wait";

    // Gone: the driver fails every new request at once, so nothing waits.
    core->SetTimeout(60000);
    const auto again = Clock::now();
    EXPECT_EQ(Thrown([&] { core->RunCommand(records); }), ICE_E_READFAILED);
    ByteVector stream{0x02, 0x00, 0x10, 0x99};
    std::uint32_t length = 4;
    // The same lost device gives a different code here: a failed stream on endpoint 2 is reported
    // as a write failure, a failed exchange as a read failure.
    EXPECT_EQ(Thrown([&] { core->WriteBuffer(stream, length); }), ICE_E_WRITEFAILED);
    EXPECT_LT(Clock::now() - again, std::chrono::seconds(30)) << "the time-out was waited out";
}

// A link that a fault left behind works again once the fault is gone: a
// stalled pipe is reset before it is used again, and a reply the pod gave
// after the host stopped waiting is dropped, so that each exchange reads its
// own reply; on the same core, and on a new core opened on the pod.
TEST_F(UsbCoreTest, LinkRecoversOnceTheFaultIsGone)
{
    // Each row breaks one pipe, lets the link fail, removes the fault and then runs two full
    // rounds of exchange, write and status read.
    const struct {
        const char* name;
        std::function<void(usbtest::PodKnobs&)> fault;
        bool reopen; // a new core after the failure, as a new link would
    } cases[] = {
        {"silent 0x86", [](usbtest::PodKnobs& k) { k.silentEndpoints = {0x86}; }, false},
        {"silent 0x86, new core", [](usbtest::PodKnobs& k) { k.silentEndpoints = {0x86}; }, true},
        {"0x86 stalls", [](usbtest::PodKnobs& k) { k.stalledEndpoints = {0x86}; }, false},
        {"0x86 stalls, new core", [](usbtest::PodKnobs& k) { k.stalledEndpoints = {0x86}; }, true},
        {"0x04 stalls", [](usbtest::PodKnobs& k) { k.stalledEndpoints = {0x04}; }, false},
        {"0x02 stalls", [](usbtest::PodKnobs& k) { k.stalledEndpoints = {0x02}; }, false},
        {"0x02 stalls, new core", [](usbtest::PodKnobs& k) { k.stalledEndpoints = {0x02}; }, true},
        {"0x81 stalls", [](usbtest::PodKnobs& k) { k.stalledEndpoints = {0x81}; }, false},
        {"silent 0x81", [](usbtest::PodKnobs& k) { k.silentEndpoints = {0x81}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbtest::UsbTestBench local;
        UsbTestPod& pod = local.Add(PodKind::Older, "A");
        pod.SetVersion(UsbTestPod::kLoadedVersion);
        // The two registers hold different values so that a leftover reply can be recognised. The
        // failed exchange asks for 0x0122 and later rounds ask for 0x0123: a late answer would
        // show 0x5C where 0xA7 is expected.
        pod.Model().Write(0x00, 0x0122, 0x5C);
        pod.Model().Write(0x00, 0x0123, 0xA7);
        auto core = std::make_unique<CUSBCore>(local.Table());
        ASSERT_EQ(core->Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        core->SetTimeout(kShortTimeoutMs);

        c.fault(pod.knobs);
        ByteVector first{0x40, 0x01, 0x22, 0x00};
        ByteVector stream{0x00, 0x01, 0x24, 0x11};
        std::uint32_t length = 4;
        bool failed = false;
        // The three operations together touch all the endpoints in the table. The first one that
        // meets the fault throws and skips the rest: 0x04 and 0x86 stop the exchange, 0x02 the
        // write, 0x81 the status read. The two exception types are caught separately because
        // status failures have their own.
        try {
            core->RunCommand(first);
            core->WriteBuffer(stream, length);
            core->ReadPodStatus();
        } catch (const CZelmException&) {
            failed = true;
        } catch (const CUSBCoreException&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << "the fault fails the link";
        // Replacing the whole set of knobs removes the fault, whichever row set it.
        pod.knobs = {};
        pod.Model().Write(0x00, 0x0103, 0x3C); // a status the failed read never saw
        if (c.reopen) {
            // The assignment destroys the old core before the new one is opened, so the two do not
            // hold the pod at the same time. The new core runs with its initial time-out.
            core = std::make_unique<CUSBCore>(local.Table());
            ASSERT_EQ(core->Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
        }

        // The second round shows that the first one left nothing behind: a reply shifted by one
        // exchange would surface here.
        for (int round = 0; round < 2; ++round) {
            try {
                ByteVector records{0x40, 0x01, 0x23, 0x00};
                ASSERT_EQ(core->RunCommand(records), S_OK);
                EXPECT_EQ(records, (ByteVector{0x40, 0x01, 0x23, 0xA7})) << "its own reply";
                // Set again because the call writes to it, and a failed write can leave it at 0.
                length = 4;
                EXPECT_TRUE(core->WriteBuffer(stream, length));
                const CPodStatus::Bytes& status = core->ReadPodStatus();
                EXPECT_EQ(status[17], UsbTestPod::kLoadedVersion);
                EXPECT_EQ(status[18], 0x3C) << "the status of now";
            } catch (const CZelmException& failure) {
                // Caught here so that a failing row is reported with its round and the remaining
                // rows still run.
                ADD_FAILURE() << "round " << round << ": " << failure.Text();
            } catch (const CUSBCoreException& failure) {
                ADD_FAILURE() << "round " << round << ": status read failed, " << failure.Code();
            }
        }
        EXPECT_EQ(pod.Model().Read(0x00, 0x0124), 0x11);
        EXPECT_EQ(local.access.PendingRequests(), 0);
        EXPECT_TRUE(local.access.Violations().empty()) << local.access.Violations().front();
    }
}

// A pod that answers nothing late costs a healthy link no reads: nothing is
// drained, and no pipe is reset, between exchanges that succeed.
TEST_F(UsbCoreTest, HealthyExchangesNeitherDrainNorReset)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    auto core = Open(PodKind::Older);
    for (int i = 0; i < 3; ++i) {
        ByteVector records{0x40, 0x01, 0x22, 0x00};
        ASSERT_EQ(core->RunCommand(records), S_OK);
    }
    // One read per exchange: a drain would appear as an extra transfer on 0x86.
    EXPECT_EQ(PipeCalls(bench.access, 0x86).size(), 3u);
    EXPECT_TRUE(bench.access.CallsOf(IOCTL_USBDRV_RESET_PIPE).empty());
    // The pod keeps this count itself, so it still includes the resets of the open that were
    // cleared from the call log.
    EXPECT_EQ(pod.resetsSeen, 5) << "the open reset each of the pod's five pipes";
}

TEST_F(UsbCoreTest, RequestDoneAtOnceSucceedsWhateverTheLastError)
{
    bench.Add(PodKind::Older, "A").SetVersion(0x37);
    auto core = Open(PodKind::Older);
    for (const DWORD stale : {DWORD{ERROR_NO_MORE_ITEMS}, DWORD{ERROR_IO_PENDING}}) {
        // The last error has no meaning after a call that succeeded. A core that looked at it
        // anyway would, with ERROR_IO_PENDING left over, wait for a request that is already done.
        bench.access.lastErrorOnSuccess = stale;
        ByteVector records{0x40, 0x01, 0x22, 0x00};
        EXPECT_EQ(core->RunCommand(records), S_OK);
        ByteVector stream{0x02, 0x00, 0x10, 0x99};
        std::uint32_t length = 4;
        EXPECT_TRUE(core->WriteBuffer(stream, length));
        EXPECT_EQ(core->ReadPodStatus()[17], 0x37);
        EXPECT_EQ(core->Commands().ReadStatusByRequest(0)[17], 0x37) << "a vendor request too";
    }
}

// On endpoint 2 even a transfer that cannot be started throws, whereas the same fault on 0x86
// makes RunCommand return E_FAIL.
TEST_F(UsbCoreTest, Endpoint2FailureIsAWriteFailure)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    pod.knobs.failToStart = {0x02};
    auto core = Open(PodKind::Older);
    ByteVector stream{0x02, 0x00, 0x10, 0x99};
    std::uint32_t length = 4;
    EXPECT_EQ(Thrown([&] { core->WriteBuffer(stream, length); }), ICE_E_WRITEFAILED);
    EXPECT_FALSE(core->LastWriteResult());
}

TEST_F(UsbCoreTest, MissingEndpointsFailTheOperation)
{
    bench.Add(PodKind::Older, "A", std::vector<std::uint8_t>{0x02});
    auto core = Open(PodKind::Older);
    ByteVector records{0x00, 0x01, 0x22, 0x00};
    std::uint32_t length = 4;
    EXPECT_EQ(Thrown([&] { core->Read(records, length); }), ICE_E_READFAILED);
    // A failed read reports zero bytes, so a caller must set the length again before retrying.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(Thrown([&] { core->ReadPodStatus(); }), ICE_E_READFAILED);
    // The endpoints are looked up before the first transfer, so a missing one does not leave half
    // an exchange on the wire.
    EXPECT_TRUE(bench.access.CallsOf(IOCTL_USBDRV_PIPE_TRANSFER).empty()) << "nothing sent";

    usbtest::UsbTestBench vornBench;
    // This pod can take the set-up of a block read on 0x04 but has neither 0x88 for the data nor
    // 0x02 for the stream.
    vornBench.Add(PodKind::Vorn, "V", std::vector<std::uint8_t>{0x01, 0x81, 0x04, 0x86});
    CVornUSBCore vorn(vornBench.Table());
    ASSERT_EQ(vorn.Open(0, kVornPodInterfaceGuid, "", ""), S_OK);
    ByteVector out(4);
    std::uint32_t count = 4;
    EXPECT_EQ(Thrown([&] { vorn.ReadRange(0xA0, 0, out, count); }), ICE_E_READFAILED);
    ByteVector stream{0x02, 0x00, 0x10, 0x99};
    EXPECT_EQ(Thrown([&] { vorn.WriteBuffer(stream, count); }), ICE_E_WRITEFAILED);
    EXPECT_EQ(count, 0u);
}

// The second open happens without a Close in between. Pod B has no endpoint 2, so a slot left over
// from A would send the write to a device the core no longer has open.
TEST_F(UsbCoreTest, ReopenForgetsTheEndpointsOfTheOldDevice)
{
    bench.Add(PodKind::Older, "A");
    bench.Add(PodKind::Older, "B", std::vector<std::uint8_t>{0x01, 0x81, 0x04, 0x86});
    CUSBCore core(bench.Table());
    ASSERT_EQ(core.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
    ASSERT_NE(core.NumberedEndpoint(2), nullptr);
    ASSERT_EQ(core.Open(1, kOlderPodInterfaceGuid, "", ""), S_OK);
    EXPECT_EQ(core.SerialNumber(), "B");
    EXPECT_EQ(core.NumberedEndpoint(2), nullptr);
    ByteVector stream{0x02, 0x00, 0x10, 0x99};
    std::uint32_t length = 4;
    EXPECT_EQ(Thrown([&] { core.WriteBuffer(stream, length); }), ICE_E_WRITEFAILED);
    // Two pods are present, so index 2 finds none. The failed open leaves the core empty rather
    // than still attached to B.
    EXPECT_EQ(core.Open(2, kOlderPodInterfaceGuid, "", ""), E_FAIL);
    EXPECT_EQ(core.NumberedEndpoint(4), nullptr);
    EXPECT_EQ(core.SerialNumber(), "");
}

TEST_F(UsbCoreTest, StatusReadAndItsFailure)
{
    UsbTestPod& pod = bench.Add(PodKind::Older, "A");
    pod.SetVersion(0x37);
    pod.Model().Write(0x00, 0x0130, 0x21);
    auto core = Open(PodKind::Older);
    const auto& status = core->ReadPodStatus();
    EXPECT_EQ(status[17], 0x37);
    EXPECT_EQ(status[29], 0x21) << "register 0x130 mirrored";
    EXPECT_EQ(PipeCalls(bench.access, 0x01)[0].Data(),
              (ByteVector{0x40, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(core->InterruptPending());
    const std::int64_t goodTime = core->CurrentStatus().Time();
    EXPECT_NE(goodTime, 0);

    // This makes the read fail after the bytes have arrived: the core stores them in both copies,
    // throws, and leaves the time alone. Code using the status must not take fresh bytes as a sign
    // of a good read.
    pod.knobs.logicVersion = 0xFF;
    pod.Model().Write(0x00, 0x0130, 0x22);
    try {
        core->ReadPodStatus();
        ADD_FAILURE() << "no exception";
    } catch (const CUSBCoreException& failure) {
        EXPECT_EQ(failure.Code(), CUSBCore::kStatusReadFailed);
    }
    EXPECT_EQ(core->CurrentStatus()[29], 0x22) << "both copies updated";
    EXPECT_EQ(core->CheckedStatus()[29], 0x22);
    EXPECT_EQ(core->CurrentStatus().Time(), goodTime) << "the old time kept";
}

TEST_F(UsbCoreTest, TwoPodsKeepTheirOwnStatus)
{
    UsbTestPod& a = bench.Add(PodKind::Older, "A");
    UsbTestPod& b = bench.Add(PodKind::Older, "B");
    CUSBCore coreA(bench.Table());
    CUSBCore coreB(bench.Table());
    ASSERT_EQ(coreA.Open(0, kOlderPodInterfaceGuid, "", ""), S_OK);
    ASSERT_EQ(coreB.Open(1, kOlderPodInterfaceGuid, "", ""), S_OK);
    const ByteVector bitstream(40, 0x3C);
    a.acceptedBitstream = bitstream;
    b.acceptedBitstream = bitstream;
    a.SetVersion(0x37);
    b.SetVersion(0x37);
    // Register 0x0131 appears as status byte 30. B holds 0xB0 and A gets 0xA0, so a buffer shared
    // between the cores would show the wrong pod's value.
    b.Model().Write(0x00, 0x0131, 0xB0);
    coreB.ReadPodStatus();
    // A copy, not a reference, since the comparison below needs the state before A's requests.
    const CPodStatus before = coreB.CurrentStatus();

    // Pod A's status request fails; what B read must stay B's.
    a.knobs.stalledRequests = {0xB7};
    a.Model().Write(0x00, 0x0131, 0xA0);
    // The failing request does not throw here; it hands back a status, which must not contain B's
    // byte.
    const CPodStatus& statusA = coreA.Commands().ReadStatusByRequest(0);
    EXPECT_NE(statusA[30], 0xB0);
    EXPECT_EQ(coreA.ProgramFPGA(bitstream), E_FAIL);
    EXPECT_EQ(coreB.CurrentStatus().GetBytes(), before.GetBytes());
    EXPECT_EQ(coreB.ProgramFPGA(bitstream), S_OK);
}

// A destructor that throws would end the process, so a close failure has to be swallowed there. An
// explicit Close reports it by throwing instead.
TEST_F(UsbCoreTest, CloseFailureLeavesTheProcessRunning)
{
    bench.Add(PodKind::Older, "A");
    {
        auto core = Open(PodKind::Older);
        bench.access.closeFails = true;
    }
    EXPECT_EQ(bench.access.OpenHandles(), 0);
    bench.access.closeFails = false;
    auto core = Open(PodKind::Older);
    bench.access.closeFails = true;
    EXPECT_THROW(core->Close(), std::runtime_error);
    // The endpoints are dropped even when Close throws, so the core does not keep pointers into a
    // device it gave up. The close failure stays switched on, so the destructor meets it too at
    // the end of the test.
    EXPECT_EQ(core->NumberedEndpoint(4), nullptr);
    EXPECT_EQ(core->ControlEndpoint(), nullptr);
}

// A core that was not opened must answer with empty values instead of reaching for a device.
// SetTimeout returns the previous value, which is why the second check expects the initial
// time-out and not 200.
TEST(UsbCoreWithoutDevice, AccessorsAnswerEmpty)
{
    CUSBCore core;
    EXPECT_EQ(core.SerialNumber(), "");
    EXPECT_EQ(core.DriverVersion(), 0u);
    EXPECT_EQ(core.ControlEndpoint(), nullptr);
    EXPECT_EQ(core.GetTimeout(), CUSBCore::kInitialTimeoutMs);
    EXPECT_EQ(core.SetTimeout(200), CUSBCore::kInitialTimeoutMs);
    EXPECT_NO_THROW(core.Close());
}

} // namespace
