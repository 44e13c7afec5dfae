// The USB links on test pods behind the scripted table: the factory's
// lookup, lock and load with each failure path leaving the port free, every
// link operation checked against the pod model with the cache on and off,
// the link tests and failures, removal while the link is idle or busy, two
// links in one process, and the pod link object opening "USB/<serial>".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "FpgaBitstream.h"
#include "IceHighWay.h"
#include "PodLinkErrors.h"
#include "PodLinkProcessState.h"
#include "PortLock.h"
#include "SimulatedPodTest.h"
#include "TarnwickTestSupport.h"
#include "UsbClientNotifications.h"
#include "UsbTestBench.h"
#include "ZelmException.h"
#include "usb/FirmwareDownload.h"
#include "usb/UsbTransport.h"
#include "usb/UsbTransportFactory.h"

namespace {

using tarnwick_test::Thrown;
using usbtest::PodKind;
using usbtest::UsbTestPod;
using Clock = std::chrono::steady_clock;

// Space numbers as the first byte of a command record carries them; with 0x40 added the record is
// a read.
constexpr std::uint8_t kMemory = 0x01;
constexpr std::uint8_t kRegisters = 0x00;

// A bitstream file as the reader takes it with descrambling off, and the
// bytes the reader makes of it (from the synchronisation pair on, each byte
// bit-reversed).
std::vector<std::uint8_t> BitstreamFile(std::uint8_t seed)
{
    // The file is 100 bytes long: two bytes ahead of the pair 0xFF 0xFF, the pair, and 96 bytes in
    // steps of 7, which never form a second such pair.
    std::vector<std::uint8_t> file{0x12, 0x34, 0xFF, 0xFF};
    for (int i = 0; i < 96; ++i) {
        file.push_back(static_cast<std::uint8_t>(seed + i * 7));
    }
    return file;
}

std::vector<std::uint8_t> LoadedBytes(const std::vector<std::uint8_t>& file)
{
    std::vector<std::uint8_t> bytes;
    // Starting at index 2 drops 0x12 and 0x34, so 98 of the 100 bytes remain. Reversing the bits
    // turns 0x10 into 0x08.
    for (std::size_t i = 2; i < file.size(); ++i) {
        bytes.push_back(ReverseBits(file[i]));
    }
    return bytes;
}

// Counts pipe and control transfers only, so other driver requests made while a port is looked up
// do not show here.
std::size_t TransfersOf(const scripted::ScriptedDeviceAccess& access)
{
    return access.CallsOf(IOCTL_USBDRV_PIPE_TRANSFER).size() +
           access.CallsOf(IOCTL_USBDRV_CONTROL_TRANSFER).size();
}

// The lock is taken into a temporary that ends with this statement, so asking does not keep the
// port.
bool PortFree(const std::string& name)
{
    return static_cast<bool>(PortLock::Acquire(name));
}

// Puts test pods on a scripted table and opens links to them through the factory, with bitstream
// and firmware files in a temporary folder. The notify thread starts with the first Create unless
// a test starts it earlier, and every test ends with the check that no request is pending and no
// rule of the table was broken.
class UsbTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder.Write("trowel.vxd", kOlderFile);
        folder.Write("linden.vxd", kVornFile);
        // The two images lie at different addresses and have different fill bytes, so a test can
        // tell from controllerMemory which of them arrived.
        SaveFirmwareRecords(folder.Path() + "/icekeel.fwm", {{0x0000, ByteVector(16, 0xB0)}});
        SaveFirmwareRecords(folder.Path() + "/icevornfirmware.fwm",
                            {{0x0100, ByteVector(32, 0xF0)}});
    }

    // The order matters: the links go first, while the notify thread and the table they use still
    // exist, then the thread stops. Only after that must no request be left pending.
    void TearDown() override
    {
        transports.clear();
        if (thread) {
            EXPECT_TRUE(thread->Stop(2000));
        }
        EXPECT_EQ(bench.access.PendingRequests(), 0);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(bench.access.Violations().empty()) << bench.access.Violations().front();
    }

    // The reference stays valid while more pods are added, because the bench holds each pod
    // through a pointer.
    UsbTestPod& AddPod(PodKind kind, const std::string& serial)
    {
        UsbTestPod& pod = bench.Add(kind, serial);
        pod.acceptedBitstream = LoadedBytes(kind == PodKind::Vorn ? kVornFile : kOlderFile);
        return pod;
    }

    // Returns void because ASSERT_TRUE needs that. A failed start therefore ends only this helper,
    // not the test that called it.
    void StartThread()
    {
        thread = std::make_shared<CUsbNotifyThread>(nullptr,
                                                    UsbNotifyEnvironment::OverTable(bench.Table()));
        ASSERT_TRUE(thread->Start());
    }

    HRESULT Create(const std::string& name, std::unique_ptr<CIceTransport>& out,
                   std::string* why = nullptr)
    {
        // Tests that count registrations or clear the call record start the thread themselves
        // beforehand, so that its start does not mix with what they measure.
        if (!thread) {
            StartThread();
        }
        return CUsbTransportFactory(bench.Table()).Create(name, out, thread, folder.Path(), why);
    }

    // An open link on the named pod, kept until the test ends.
    CUsbTransport& Open(const std::string& name)
    {
        std::unique_ptr<CIceTransport> out;
        EXPECT_EQ(Create(name, out), S_OK);
        auto* link = dynamic_cast<CUsbTransport*>(out.get());
        // The fixture owns the link from here on. The reference survives growth of the list but
        // not clear() or erase(), and a link that has closed stays in the list as an object.
        transports.push_back(std::move(out));
        return *link;
    }

    // Different seeds make the two files differ, so a pod given the other kind's file reports
    // version 0xFF and its link does not open.
    const std::vector<std::uint8_t> kOlderFile = BitstreamFile(0x10);
    const std::vector<std::uint8_t> kVornFile = BitstreamFile(0x80);
    simtest::EnvironmentScope plainFiles{"ZELMNODECRYPT", "n"};
    simtest::EnvironmentScope noFirmware{"ZELMUSBNOFWLOAD", nullptr};
    simtest::TempFolder folder;
    // Members are destroyed in reverse order, so links and thread go before the bench whose table
    // they use, also when a test leaves early.
    usbtest::UsbTestBench bench;
    std::shared_ptr<CUsbNotifyThread> thread;
    std::vector<std::unique_ptr<CIceTransport>> transports;
};

TEST_F(UsbTransportTest, OpensEachPodKindWithItsOwnBitstreamAndGuid)
{
    UsbTestPod& older = AddPod(PodKind::Older, "AB12");
    UsbTestPod& vorn = AddPod(PodKind::Vorn, "X1");

    struct Case {
        const char* name;
        UsbTestPod& pod;
        const GUID& guid;
        const std::vector<std::uint8_t>& file;
        bool vornLink;
    };
    for (const Case& c : {Case{"USB/AB12", older, kOlderPodInterfaceGuid, kOlderFile, false},
                          Case{"USB/X1", vorn, kVornPodInterfaceGuid, kVornFile, true}}) {
        SCOPED_TRACE(c.name);
        CUsbTransport& link = Open(c.name);
        EXPECT_TRUE(link.IsLinkOpen());
        EXPECT_TRUE(link.IsFPGAProgrammed());
        // The last 20 bytes come with the finishing control request and not on the bulk pipe: of
        // 98 loaded bytes, 78 are seen here.
        EXPECT_EQ(c.pod.bitstreamReceived.size() + 20, LoadedBytes(c.file).size());
        EXPECT_EQ(dynamic_cast<CVornUsbTransport*>(&link) != nullptr, c.vornLink);
        GUID guid{};
        EXPECT_EQ(link.GetGuid(guid), S_OK);
        EXPECT_TRUE(IsEqualGUID(guid, c.guid));
        EXPECT_EQ(link.TransportIntegrity(), S_OK);
        EXPECT_EQ(link.IsIceAlive(), S_OK);
        EXPECT_FALSE(PortFree(c.name)) << "the link holds its port";
        // Only the Vorn pod gets the firmware, base image first.
        EXPECT_EQ(c.pod.controllerMemory[0x0000], c.vornLink ? 0xB0 : 0x00);
        EXPECT_EQ(c.pod.controllerMemory[0x0100], c.vornLink ? 0xF0 : 0x00);
    }
    // Both links are still open at this point, and each has its own removal watch.
    EXPECT_EQ(thread->WatchCount(), 2u);
}

// The index the factory opens counts every present interface of the GUID,
// so a booting pod listed first does not shift it onto another pod.
TEST_F(UsbTransportTest, BootingPodListedFirstDoesNotShiftTheOpenedPod)
{
    scripted::Device booting;
    booting.guid = kOlderPodInterfaceGuid;
    booting.productId = 0xF104;
    booting.serial = "5&77&0&2";
    bench.access.Add(booting);
    AddPod(PodKind::Older, "CD34");
    UsbTestPod& named = AddPod(PodKind::Older, "AB12");

    // The table holds the booting pod at 0, CD34 at 1 and AB12 at 2. An index counted without the
    // booting pod would be 1 and would open CD34.
    CUsbTransport& link = Open("USB/AB12");
    EXPECT_TRUE(link.IsLinkOpen());
    EXPECT_FALSE(named.bitstreamReceived.empty());
    // The booting device was added to the table only, so pods[0] is CD34.
    EXPECT_TRUE(bench.pods[0]->bitstreamReceived.empty());
}

// An interface entry that cannot be read is left out of the port list; the
// pod listed after it opens.
TEST_F(UsbTransportTest, PodListedAfterAnUnreadableEntryOpens)
{
    AddPod(PodKind::Older, "AB12");
    UsbTestPod& listed = AddPod(PodKind::Older, "CD34");
    bench.access.failingEntries = {0};
    StartThread();
    std::vector<std::string> names;
    EXPECT_EQ(thread->GetDeviceNames(kOlderPodInterfaceGuid, names), S_OK);
    EXPECT_EQ(names, std::vector<std::string>{"USB/CD34"});
    // CD34 is the first name in the list but still entry 1 of the table, so the unreadable entry
    // has to be counted when the device is opened.
    CUsbTransport& link = Open("USB/CD34");
    EXPECT_TRUE(link.IsLinkOpen());
    EXPECT_FALSE(listed.bitstreamReceived.empty());
    EXPECT_TRUE(bench.pods[0]->bitstreamReceived.empty());
}

TEST_F(UsbTransportTest, EveryFailedCreateAnswersItsCodeAndLeavesThePortFree)
{
    UsbTestPod& pod = AddPod(PodKind::Older, "AB12");
    std::unique_ptr<CIceTransport> out;

    EXPECT_EQ(Create("USB/ZZ99", out), ICE_E_BADPORT);
    EXPECT_EQ(Create("USB/ab12", out), ICE_E_BADPORT) << "names match exactly";

    // The device behind the interface shows another serial: not opened on.
    bench.access.At(0).strings[3] = scripted::descriptors::String(L"OTHER");
    // The interface still leads to the device as AB12, but its serial string now disagrees. The
    // refusal must come before any bitstream byte is sent.
    EXPECT_EQ(Create("USB/AB12", out), ICE_E_BADPORT);
    EXPECT_TRUE(pod.bitstreamReceived.empty());
    EXPECT_TRUE(PortFree("USB/AB12"));
    bench.access.At(0).strings[3] = scripted::descriptors::String(L"AB12");

    std::filesystem::remove(folder.Path() + "\\trowel.vxd");
    std::string why;
    EXPECT_EQ(Create("USB/AB12", out, &why), ICE_E_NOTOPEN);
    EXPECT_EQ(why, "the FPGA bitstream file " + folder.Path() + "/trowel.vxd cannot be read");
    EXPECT_TRUE(PortFree("USB/AB12"));
    // The file is put back so that the next failure can come only from the pod's answer to the
    // load.
    folder.Write("trowel.vxd", kOlderFile);

    // The pod compares what it received with these three bytes, finds a difference and reports
    // version 0xFF.
    pod.acceptedBitstream = {1, 2, 3}; // the load does not take
    EXPECT_EQ(Create("USB/AB12", out, &why), ICE_E_NOTOPEN);
    EXPECT_EQ(why, "the pod's FPGA did not take its bitstream");
    EXPECT_TRUE(PortFree("USB/AB12"));

    // One pointer was passed to each failing call and must still be empty; no handle or removal
    // watch may remain either.
    EXPECT_FALSE(out);
    EXPECT_EQ(bench.access.OpenHandles(), 0);
    EXPECT_EQ(thread->WatchCount(), 0u);
}

TEST_F(UsbTransportTest, HeldPortIsBusyWithoutTrafficToThePod)
{
    AddPod(PodKind::Older, "AB12");
    // The test itself holds the lock, so the port has to count as busy within one process too.
    const PortLock held = PortLock::Acquire("USB/AB12");
    ASSERT_TRUE(held);
    std::unique_ptr<CIceTransport> out;
    StartThread();
    // Cleared after the thread has started, so the count below covers the refused Create alone.
    bench.access.ClearCalls();
    EXPECT_EQ(Create("USB/AB12", out), ICE_E_PORTBUSY);
    EXPECT_EQ(TransfersOf(bench.access), 0u);
    EXPECT_EQ(bench.access.OpenHandles(), 0);
}

// The port lock is the process's: a close on another thread gives it back,
// and a thread that opened the link and ended leaves nothing to take.
TEST_F(UsbTransportTest, PortLockOutlivesTheThreadThatTookItAndAnyThreadReleasesIt)
{
    PortLock lock;
    // The thread has ended before the lock is checked. A Windows mutex would be abandoned at that
    // point, and a thread that does not own it could not release it.
    std::thread([&] { lock = PortLock::Acquire("USB/LOCKTEST"); }).join();
    ASSERT_TRUE(lock);
    EXPECT_FALSE(PortFree("USB/LOCKTEST"));
    std::thread([&] { lock.Release(); }).join();
    EXPECT_TRUE(PortFree("USB/LOCKTEST"));
}

TEST_F(UsbTransportTest, WriteRangeWrapsAndReadRangeWrapsWithTheCacheOnAndOff)
{
    UsbTestPod& pod = AddPod(PodKind::Older, "AB12");
    CUsbTransport& link = Open("USB/AB12");
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cache on" : "cache off");
        cached ? link.Enable_Cache() : link.Disable_Cache();
        // Each round writes its own values, so bytes left in the pod by the cached round cannot
        // satisfy the uncached one.
        const std::uint8_t base = cached ? 0x40 : 0x80;
        link.WriteRange(
            kMemory, 0xFFFF,
            {base, static_cast<std::uint8_t>(base + 1), static_cast<std::uint8_t>(base + 2)});
        EXPECT_EQ(pod.Model().Read(kMemory, 0xFFFF), base);
        EXPECT_EQ(pod.Model().Read(kMemory, 0x0000), base + 1);
        EXPECT_EQ(pod.Model().Read(kMemory, 0x0001), base + 2);

        // 32 bytes from 0xFFF0 run past the end of the space and on to 0x000F; those from 0x1FF0
        // cross 0x2000 without wrapping.
        for (const std::uint16_t start : {std::uint16_t{0xFFF0}, std::uint16_t{0x1FF0}}) {
            ByteVector data(32);
            link.ReadRange(kMemory, start, data);
            for (std::size_t i = 0; i < data.size(); ++i) {
                ASSERT_EQ(data[i], pod.Model().Read(kMemory, static_cast<std::uint16_t>(start + i)))
                    << "position " << i << " from " << start;
            }
        }
    }
}

// Two pods, one link with the cache on and one with it off, given the same
// random operations: every answer agrees, and with the pod model.
TEST_F(UsbTransportTest, RandomOperationsAnswerAlikeWithTheCacheOnAndOff)
{
    for (const PodKind kind : {PodKind::Older, PodKind::Vorn}) {
        SCOPED_TRACE(kind == PodKind::Vorn ? "Vorn" : "older");
        const std::string a = kind == PodKind::Vorn ? "VA" : "OA";
        const std::string b = kind == PodKind::Vorn ? "VB" : "OB";
        UsbTestPod& podOn = AddPod(kind, a);
        UsbTestPod& podOff = AddPod(kind, b);
        CUsbTransport& on = Open("USB/" + a);
        CUsbTransport& off = Open("USB/" + b);
        off.Disable_Cache();

        // The fixed seeds give the same sequence in every run, so a step number from a failure can
        // be replayed.
        std::mt19937 random(kind == PodKind::Vorn ? 7 : 11);
        const auto pick = [&](int n) { return static_cast<int>(random() % n); };
        // Addresses in a few pages and registers, so that copies get reused.
        const auto address = [&]() -> std::uint16_t {
            // With an offset of 0 to 23, 0x01F0 crosses into the next page and 0xFFF8 wraps:
            // 0xFFF8 + 23 is 0x000F, an address the first base also reaches.
            static constexpr std::uint16_t bases[] = {0x0000, 0x01F0, 0x7FF8, 0xFFF8};
            return static_cast<std::uint16_t>(bases[pick(4)] + pick(24));
        };
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE(step);
            // Address and value are drawn once per step and given to both links; drawing them for
            // each link would make the two sequences drift apart.
            const std::uint16_t at = address();
            const auto value = static_cast<std::uint8_t>(random());
            switch (pick(6)) {
            case 0:
                on.Write(kMemory, at, value);
                off.Write(kMemory, at, value);
                break;
            case 1:
                ASSERT_EQ(on.Read(kMemory, at), off.Read(kMemory, at));
                break;
            case 2: {
                ByteVector x(static_cast<std::size_t>(1 + pick(40)));
                ByteVector y(x.size());
                on.ReadRange(kMemory, at, x);
                off.ReadRange(kMemory, at, y);
                ASSERT_EQ(x, y);
                break;
            }
            case 3: {
                // The second byte always differs from the first, so swapped or repeated bytes
                // would be noticed.
                const ByteVector bytes{value, static_cast<std::uint8_t>(value ^ 0x5A)};
                on.WriteRange(kMemory, at, bytes);
                off.WriteRange(kMemory, at, bytes);
                break;
            }
            case 4: {
                // The list is unsorted and may hold an address twice; the answers must still come
                // back in its order.
                AddressVector list{at, address(), 0x0122};
                ByteVector x(list.size());
                ByteVector y(list.size());
                on.ReadIndirect(kMemory, list, x);
                off.ReadIndirect(kMemory, list, y);
                ASSERT_EQ(x, y);
                break;
            }
            default: {
                // Two records in one command: a write of the value to register 0x0122, then a read
                // of memory at the drawn address.
                ByteVector x{kRegisters,
                             0x01,
                             0x22,
                             value,
                             0x40 | kMemory,
                             static_cast<std::uint8_t>(at >> 8),
                             static_cast<std::uint8_t>(at),
                             0};
                // The answer overwrites the command's buffer, so the second link needs its copy
                // before the first one runs.
                ByteVector y = x;
                ASSERT_EQ(on.RunCommand(x), off.RunCommand(y));
                ASSERT_EQ(x, y);
                // The read's value is the fourth byte of the second record, index 7. The buffers
                // are already known to be equal, so one model is enough here.
                ASSERT_EQ(x[7], podOn.Model().Read(kMemory, at));
            }
            }
        }
        // A sample of 676 addresses through the whole space looks for a write that reached only
        // one pod. The counter is 32 bits wide because a 16-bit one could never reach 0x10000.
        for (std::uint32_t at = 0; at < 0x10000; at += 97) {
            const auto address16 = static_cast<std::uint16_t>(at);
            ASSERT_EQ(podOn.Model().Read(kMemory, address16),
                      podOff.Model().Read(kMemory, address16));
        }
        // Closes both links before the next pod kind is set up; the references above are dead from
        // here on.
        transports.clear();
    }
}

TEST_F(UsbTransportTest, SmallOperationsOfTheLink)
{
    UsbTestPod& pod = AddPod(PodKind::Older, "AB12");
    CUsbTransport& link = Open("USB/AB12");

    EXPECT_EQ(link.SetTimeout(1500), 0) << "0 at first";
    EXPECT_EQ(link.SetTimeout(2000), 1500);

    EXPECT_EQ(link.SetRamPage(3), S_OK);
    std::uint8_t page = 0;
    EXPECT_EQ(link.GetRamPage(page), S_OK);
    EXPECT_EQ(page, 3);

    link.Disable_Cache(); // every poll reads the status afresh
    EXPECT_FALSE(link.TestInterruptFlag());
    // The pod shows this by clearing bit 3 of status byte 9, so the link has to report true when
    // the bit is low.
    pod.knobs.interruptPending = true;
    EXPECT_TRUE(link.TestInterruptFlag());
    pod.knobs.interruptPending = false;
    EXPECT_FALSE(link.TestInterruptFlag());

    // The parameter block is passed as bytes and begins with a 32-bit size. Zero, 257 and the
    // largest value must be refused; 16 is accepted below.
    for (const std::uint32_t refused : {0u, 257u, 0xFFFFFFFFu}) {
        EXPECT_EQ(link.SetCacheParameters(reinterpret_cast<const std::uint8_t*>(&refused)),
                  E_INVALIDARG)
            << refused;
    }
    const std::uint32_t size = 16;
    EXPECT_EQ(link.SetCacheParameters(reinterpret_cast<const std::uint8_t*>(&size)), S_OK);

    EXPECT_EQ(link.ReadModifyWrite(kMemory, 0x10, 0x0F, 0x05), 0);
    EXPECT_EQ(pod.Model().Read(kMemory, 0x10), 0x05);
}

TEST_F(UsbTransportTest, LinkTestsFindABadLinkAndAStuckBit)
{
    UsbTestPod& pod = AddPod(PodKind::Older, "AB12");
    CUsbTransport& link = Open("USB/AB12");
    zelmsim::PodFaults faults;
    faults.linkTestReads22 = true;
    pod.Model().SetFaults(faults);
    EXPECT_EQ(link.TransportIntegrity(), ICE_E_INTEGRITY);

    // The first fault is cleared so that the second result can come only from the stuck bit.
    faults = {};
    faults.linkTestStuckBit = 5;
    pod.Model().SetFaults(faults);
    EXPECT_EQ(link.TransportIntegrity(), ICE_E_INTEGRITYMISMATCH);
    // Bit 5 is 0x20; with that bit lost, the register holds 0x00. Had the test gone on to another
    // bit after the mismatch, that bit's value would be found here.
    EXPECT_EQ(pod.Model().Read(kRegisters, 0x122), 0x00) << "the last value tried was 0x20";
    EXPECT_TRUE(link.IsLinkOpen());
}

TEST_F(UsbTransportTest, FailuresCloseTheLinkWhereTheyShould)
{
    UsbTestPod& pod = AddPod(PodKind::Older, "AB12");
    CUsbTransport& link = Open("USB/AB12");
    // Keeps the waits on a silent endpoint short.
    link.SetTimeout(200);

    // The cache's status read fails: the caller gets the pod link's type.
    pod.knobs.failToStart = {0x81};
    ByteVector range(8);
    EXPECT_EQ(Thrown([&] { link.ReadRange(kMemory, 0x100, range); }), ICE_E_READFAILED);
    // This sequence only writes register 0x0122, yet it reports a read failure, because it is the
    // status read on 0x81 that fails.
    EXPECT_EQ(Thrown([&] { link.WriteCmdSequence({0, 1, 0x22, 5}); }), ICE_E_READFAILED);
    EXPECT_TRUE(link.IsLinkOpen());
    link.Disable_Cache();

    // A pipe transfer that never started: never filler, the link stays open
    // for the range operations.
    pod.knobs.failToStart = {0x86};
    ByteVector data(8);
    // The pod's failed answer claims the full length, so this passes only if the link goes by the
    // status and not by the count.
    EXPECT_EQ(Thrown([&] { link.ReadRange(kMemory, 0x100, data); }), ICE_E_READFAILED);
    AddressVector list{1, 2};
    EXPECT_EQ(Thrown([&] { link.ReadIndirect(kMemory, list, data); }), ICE_E_READFAILED);
    EXPECT_TRUE(link.IsLinkOpen());
    EXPECT_EQ(Thrown([&] { link.Read(kMemory, 0x100); }), ICE_E_READFAILED);
    EXPECT_FALSE(link.IsLinkOpen()) << "a failed Read closes the link";
    // The failing call itself gives the port back; the link object still exists in the fixture's
    // list.
    EXPECT_TRUE(PortFree("USB/AB12"));
    // Every later call says why the link closed.
    std::string text;
    EXPECT_EQ(Thrown([&] { link.Read(kMemory, 0x100); }, &text), ICE_E_NOTOPEN);
    EXPECT_EQ(text, "The USB link is not open: the pod stopped answering (a read got no reply).");
    // ProgramFPGA and IsIceAlive answer a closed link with a code, where Read and Write throw.
    EXPECT_EQ(link.ProgramFPGA(nullptr, 0), ICE_E_NOTOPEN);
    EXPECT_EQ(link.IsIceAlive(), E_FAIL);
    // A transfer that failed to start leaves no halt on the pipe, so clearing the knobs is enough
    // for the port to open again.
    pod.knobs = {};

    CUsbTransport& second = Open("USB/AB12");
    pod.knobs.failAtOnce = {0x02};
    // Write goes out on 0x02, which has no reply, so the failure has to be seen on the outgoing
    // transfer itself.
    EXPECT_EQ(Thrown([&] { second.Write(kMemory, 1, 2); }), ICE_E_WRITEFAILED);
    EXPECT_FALSE(second.IsLinkOpen());
    EXPECT_EQ(Thrown([&] { second.Write(kMemory, 1, 2); }, &text), ICE_E_NOTOPEN);
    EXPECT_EQ(text,
              "The USB link is not open: the pod stopped answering (a write was not taken).");
    pod.knobs = {};

    CUsbTransport& third = Open("USB/AB12");
    third.SetTimeout(200);
    pod.knobs.silentEndpoints = {0x86};
    // The silent pipe ends in a time-out after 200 ms. The liveness test answers with a code and
    // closes the link all the same.
    EXPECT_EQ(third.IsIceAlive(), E_FAIL);
    EXPECT_FALSE(third.IsLinkOpen());
    EXPECT_EQ(Thrown([&] { third.Read(kMemory, 0); }, &text), ICE_E_NOTOPEN);
    EXPECT_EQ(text, "The USB link is not open: the pod stopped answering (a read got no reply).")
        << "the liveness test's read";
    EXPECT_EQ(thread->WatchCount(), 0u) << "every closed link is unwatched";
}

TEST_F(UsbTransportTest, RemovalClosesOnlyTheLinkOfTheRemovedPod)
{
    AddPod(PodKind::Older, "AB12");
    AddPod(PodKind::Vorn, "X1");
    AddPod(PodKind::Older, "CD34");
    CUsbTransport& older = Open("USB/AB12");
    CUsbTransport& vorn = Open("USB/X1");

    // Device numbers follow the order of adding: 0 is AB12, 1 is X1 and 2 is CD34.
    bench.access.Unplug(2); // not linked
    EXPECT_TRUE(older.IsLinkOpen());
    EXPECT_TRUE(vorn.IsLinkOpen());

    bench.access.Unplug(0);
    // Checked without waiting, so the removal has to be dealt with by the time Unplug returns.
    EXPECT_FALSE(older.IsLinkOpen());
    std::string text;
    EXPECT_EQ(Thrown([&] { older.Read(kMemory, 0); }, &text), ICE_E_NOTOPEN);
    EXPECT_EQ(text, "The USB link is not open: the pod was removed.");
    EXPECT_TRUE(vorn.IsLinkOpen());
    EXPECT_TRUE(PortFree("USB/AB12"));

    // The first link's release leaves the second one's removal handling.
    transports.erase(transports.begin());
    bench.access.Unplug(1);
    EXPECT_FALSE(vorn.IsLinkOpen());
    EXPECT_EQ(thread->WatchCount(), 0u);

    bench.access.Replug(0);
    EXPECT_TRUE(Open("USB/AB12").IsLinkOpen()) << "the port is free again after re-plugging";
}

// The notices come through the table: the thread registers for both pod
// GUIDs from its start, so a booting pod's arrival holds pod lists back until
// the pod returns with its firmware, which is then listed at once. Each open
// link adds one handle notice, gone with its close; none is left at the end.
TEST_F(UsbTransportTest, NoticesThroughTheTableFollowABootingPodAndEachLink)
{
    StartThread();
    EXPECT_EQ(bench.access.Registrations(), 2) << "one per pod GUID";
    std::vector<std::string> names;
    EXPECT_EQ(thread->Refresh(names), S_OK);
    EXPECT_TRUE(names.empty());

    scripted::Device booting;
    booting.guid = kOlderPodInterfaceGuid;
    booting.productId = 0xF104;
    booting.serial = "B007";
    // Plug announces the arrival to the running thread, which is why the next Refresh already
    // knows of the booting pod.
    const int bootingIndex = bench.access.Plug(booting);
    EXPECT_EQ(thread->Refresh(names), ICE_E_DEVICEBOOTING);
    std::unique_ptr<CIceTransport> out;
    EXPECT_EQ(Create("USB/B007", out), ICE_E_BADPORT) << "no list while a pod boots";

    bench.access.Unplug(bootingIndex);
    // The pod comes back with the same serial but as a new device with product id 0xF105. It is
    // put in by hand because the bench's Add would not go through Plug.
    bench.pods.push_back(std::make_unique<UsbTestPod>(PodKind::Older, "B007"));
    bench.pods.back()->acceptedBitstream = LoadedBytes(kOlderFile);
    bench.access.Plug(bench.pods.back()->MakeDevice(kOlderPodInterfaceGuid));
    EXPECT_EQ(thread->Refresh(names), S_OK);
    EXPECT_EQ(names, std::vector<std::string>{"USB/B007"});

    CUsbTransport& link = Open("USB/B007");
    EXPECT_EQ(bench.access.Registrations(), 3);
    // The link is closed by hand and its object kept, so the drop from 3 registrations to 2 is the
    // work of Close and not of a destructor.
    link.Close();
    EXPECT_EQ(bench.access.Registrations(), 2) << "the close unregistered its notice";
    EXPECT_EQ(bench.access.OpenHandles(), 0);
    EXPECT_TRUE(thread->Stop(2000));
    // With the pointer empty, TearDown does not stop the thread a second time.
    thread.reset();
    EXPECT_EQ(bench.access.Registrations(), 0);
}

// Unplugged in the middle of a long range read on the caller's thread: the
// call ends with a pod link code well within its time-out, the notify
// thread's close waits for it, and nothing is left pending.
TEST_F(UsbTransportTest, RemovalDuringALongReadEndsItWithoutHangOrCrash)
{
    // The delays move the removal from before or at the start of the read to well inside it.
    const std::pair<DWORD, const char*> delays[] = {{0, "R0"}, {5, "R5"}, {20, "R20"}, {40, "R40"}};
    for (const auto& [delayMs, serial] : delays) {
        SCOPED_TRACE(serial);
        // Taken before the pod is added: pods and devices are added in step here, so the present
        // count is the new device's number.
        const int index = static_cast<int>(bench.pods.size());
        UsbTestPod& pod = AddPod(PodKind::Older, serial);
        const std::string name = std::string("USB/") + serial;
        CUsbTransport& link = Open(name);
        link.Disable_Cache();
        // The 60 seconds lie above the 30 allowed below, so a call that only its time-out ends
        // fails the test.
        link.SetTimeout(60000); // far beyond the bound below
        pod.knobs.silentEndpoints = {0x86}; // the reply comes only with the removal

        bench.access.UnplugAfter(index, delayMs);
        const auto start = Clock::now();
        ByteVector data(4096);
        const HRESULT code = Thrown([&] { link.ReadRange(kMemory, 0, data); });
        // Both codes are right: the read fails if the removal catches it waiting, and finds no
        // open link if the removal came first.
        EXPECT_TRUE(code == ICE_E_READFAILED || code == ICE_E_NOTOPEN) << std::hex << code;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30))
            << "the time-out, not the removal, ended the call";
        // The close happens on another thread and may come after the call's end, so it gets up to
        // a second.
        for (int wait = 0; wait < 100 && link.IsLinkOpen(); ++wait) {
            ::Sleep(10);
        }
        EXPECT_FALSE(link.IsLinkOpen());
        EXPECT_EQ(Thrown([&] { link.Read(kMemory, 0); }), ICE_E_NOTOPEN);
        EXPECT_TRUE(PortFree(name));
    }
}

// The pod link object on the scripted table: the port list with both pods,
// opening by a lower-case name, operations through the vtable, and the
// notify thread's registrations gone with CloseHighway.
TEST_F(UsbTransportTest, PodLinkObjectListsAndOpensUsbPorts)
{
    UsbTestPod& pod = AddPod(PodKind::Older, "AB12");
    AddPod(PodKind::Vorn, "X1");
    PodLinkProcessState& process = PodLinkProcessState::Instance();
    // A notify thread that is already running would keep its old environment, so it is stopped
    // before the table is put in.
    process.StopNotifyThread();
    process.SetNotifyEnvironmentForTesting(UsbNotifyEnvironment::OverTable(bench.Table()));
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        // The inner scope releases the object before CoUninitialize, and lets the checks after it
        // see what the final release leaves behind.
        winsupport::ComPtr<IIceHighWay> object;
        ASSERT_EQ(CIceHighWay::CreateInstance(__uuidof(IIceHighWay), object.PutVoid()), S_OK);
        HRESULT listed = E_FAIL;
        const std::vector<std::string> names = tarnwick_test::Ports(object.Get(), listed);
        EXPECT_EQ(listed, S_OK);
        EXPECT_NE(std::find(names.begin(), names.end(), "USB/AB12"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "USB/X1"), names.end());

        const winsupport::Bstr folderText(std::string(folder.Path()));
        const winsupport::Bstr unknown(std::string("usb/nope"));
        EXPECT_EQ(object->SetIceInterface(unknown.Get(), folderText.Get()), ICE_E_BADPORT);
        // The factory matches names exactly, so it is the pod link object that has to bring the
        // lower-case name to the listed one.
        const winsupport::Bstr name(std::string("usb/ab12"));
        ASSERT_EQ(object->SetIceInterface(name.Get(), folderText.Get()), S_OK);
        EXPECT_EQ(object->IsLinkOpen(), S_OK);
        EXPECT_EQ(object->TransportIntegrity(), S_OK);
        EXPECT_EQ(object->IsIceAlive(), S_OK);
        EXPECT_EQ(object->Write(kMemory, 0x20, 0x5C), S_OK);
        unsigned char value = 0;
        EXPECT_EQ(object->Read(kMemory, 0x20, &value), S_OK);
        EXPECT_EQ(value, 0x5C);
        EXPECT_EQ(pod.Model().Read(kMemory, 0x20), 0x5C);
        EXPECT_FALSE(PortFree("USB/AB12"));

        bench.access.Unplug(0);
        // IsLinkOpen reports the removal as a code, while the Read after it throws.
        EXPECT_EQ(object->IsLinkOpen(), E_FAIL);
        EXPECT_EQ(Thrown([&] { object->Read(kMemory, 0x20, &value); }), ICE_E_NOTOPEN)
            << "the transport's exception passes to an in-process caller";

        EXPECT_EQ(object->CloseHighway(), S_OK);
        EXPECT_FALSE(process.NotifyThread());
        EXPECT_EQ(bench.access.Registrations(), 0) << "the thread's notices went with it";
        EXPECT_TRUE(PortFree("USB/AB12"));

        // Left open at the final release: closed, its port and notices gone.
        bench.access.Replug(0);
        // CloseHighway ended the notify thread, so this open has to work without one already
        // running.
        ASSERT_EQ(object->SetIceInterface(name.Get(), folderText.Get()), S_OK);
        EXPECT_FALSE(PortFree("USB/AB12"));
    }
    EXPECT_TRUE(PortFree("USB/AB12"));
    EXPECT_FALSE(process.NotifyThread());
    EXPECT_EQ(bench.access.Registrations(), 0);
    EXPECT_EQ(bench.access.OpenHandles(), 0);
    ::CoUninitialize();
    process.StopNotifyThread();
    // The process state outlives the test but the scripted table does not, so the system's
    // environment is put back.
    process.SetNotifyEnvironmentForTesting(UsbNotifyEnvironment::System());
}

// Two pod link objects, each on its own pod: CloseHighway on one leaves the
// notify thread to the other's link, and removing either pod closes only its
// own link; the thread ends with the last object.
TEST_F(UsbTransportTest, TwoPodLinkObjectsKeepTheirOwnRemovalHandling)
{
    AddPod(PodKind::Older, "AB12");
    AddPod(PodKind::Vorn, "X1");
    PodLinkProcessState& process = PodLinkProcessState::Instance();
    process.StopNotifyThread();
    process.SetNotifyEnvironmentForTesting(UsbNotifyEnvironment::OverTable(bench.Table()));
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        const winsupport::Bstr folderText(folder.Path());
        winsupport::ComPtr<IIceHighWay> first;
        winsupport::ComPtr<IIceHighWay> second;
        ASSERT_EQ(CIceHighWay::CreateInstance(__uuidof(IIceHighWay), first.PutVoid()), S_OK);
        ASSERT_EQ(CIceHighWay::CreateInstance(__uuidof(IIceHighWay), second.PutVoid()), S_OK);
        ASSERT_EQ(first->SetIceInterface(winsupport::Bstr(std::string("USB/AB12")).Get(),
                                         folderText.Get()),
                  S_OK);
        ASSERT_EQ(second->SetIceInterface(winsupport::Bstr(std::string("USB/X1")).Get(),
                                          folderText.Get()),
                  S_OK);
        EXPECT_EQ(second->SetIceInterface(winsupport::Bstr(std::string("USB/AB12")).Get(),
                                          folderText.Get()),
                  ICE_E_PORTBUSY)
            << "one link per pod, also within the process";
        // X1 is selected again after the refused change, so the rest of the test runs on an open
        // link whatever the refusal did to the earlier one.
        ASSERT_EQ(second->SetIceInterface(winsupport::Bstr(std::string("USB/X1")).Get(),
                                          folderText.Get()),
                  S_OK);

        EXPECT_EQ(first->CloseHighway(), S_OK);
        EXPECT_TRUE(process.NotifyThread()) << "the other object's link still needs it";
        EXPECT_TRUE(PortFree("USB/AB12"));
        bench.access.Unplug(0);
        // AB12 no longer has a link when it is unplugged, so its removal must leave the other link
        // alone.
        EXPECT_EQ(second->IsLinkOpen(), S_OK);

        first.Reset();
        bench.access.Unplug(1);
        // The close on removal still works after the first object is gone, which shows that the
        // notify thread outlived it.
        EXPECT_EQ(second->IsLinkOpen(), E_FAIL);
        EXPECT_TRUE(PortFree("USB/X1"));
    }
    // The last object went at the end of the scope, and the thread and its two GUID registrations
    // must have gone with it.
    EXPECT_FALSE(process.NotifyThread());
    EXPECT_EQ(bench.access.Registrations(), 0);
    ::CoUninitialize();
    process.SetNotifyEnvironmentForTesting(UsbNotifyEnvironment::System());
}

// A client window registered for pod notices hears a pod arrive and go
// through the table the pods are found through, until it unregisters.
TEST_F(UsbTransportTest, ClientWindowHearsPodsComeAndGoUntilItUnregisters)
{
    struct Heard {
        static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
        {
            if (message == WM_DEVICECHANGE) {
                events().push_back(wParam);
                return TRUE;
            }
            return ::DefWindowProcA(window, message, wParam, lParam);
        }
        // A local class cannot have static data members, so the list lives in a static function,
        // where the window procedure can reach it without an object.
        static std::vector<WPARAM>& events()
        {
            static std::vector<WPARAM> heard;
            return heard;
        }
    };
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &Heard::Proc;
    windowClass.lpszClassName = "ZelmUsbClientWindowTest";
    ::RegisterClassA(&windowClass);
    // A message-only window receives no broadcasts, so device messages can reach it only through
    // the registration under test.
    const winsupport::UniqueWindow window(::CreateWindowExA(
        0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
    ASSERT_TRUE(window);

    std::uint32_t cookie = 0;
    ASSERT_EQ(RegisterClientDeviceNotification(bench.access.Table(), window.Get(), cookie), S_OK);
    EXPECT_EQ(bench.access.Registrations(), 2) << "one per pod GUID";
    bench.pods.push_back(std::make_unique<UsbTestPod>(PodKind::Vorn, "X1"));
    const int index = bench.access.Plug(bench.pods.back()->MakeDevice(kVornPodInterfaceGuid));
    bench.access.Unplug(index);
    // No message loop runs in this test, so both notices must have reached the window procedure
    // before Unplug returns. The order is checked along with the count.
    EXPECT_EQ(Heard::events(), (std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));

    UnregisterClientDeviceNotification(cookie);
    EXPECT_EQ(bench.access.Registrations(), 0);
    // The pod arrives once more after the registration has ended, and the count must stay at 2.
    bench.access.Replug(index);
    EXPECT_EQ(Heard::events().size(), 2u);
}

} // namespace
